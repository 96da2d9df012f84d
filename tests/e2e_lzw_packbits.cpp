// LZW and PackBits images end to end, through the loaded library: pictures
// written uncompressed by the test builder are recompressed by an
// independent encoder (libtiff's tiffcp) and must decode to the very same
// rows: 8-bit grey, RGB and palette, 4-bit grey and palette, horizontal
// differencing, FillOrder 2, strips of more than 65,535 compressed bytes,
// LZW strings of more than 255 bytes.  Files of the shared corpus are
// compared with their uncompressed rewrite by the same tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;

using th::Lib;

struct Picture {
    uint32_t width, length;
    uint16_t bps, spp, photometric;
    Bytes pixels;
    uint32_t bpr() const { return (width * bps * spp + 7) / 8; }
};

enum class Content { Mixed, Noise, Flat };

// Mixed: flat bands (long LZW strings and PackBits replicate runs), ramps
// and noisy stretches (literal runs, short strings).  Noise: random bytes,
// which compress to more bytes than they hold.  Flat: one value with a few
// marks, for LZW strings of several hundred bytes.
Picture Make(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, uint16_t photometric, Content c,
             unsigned seed) {
    Picture p{width, length, bps, spp, photometric, {}};
    p.pixels.assign(static_cast<size_t>(p.bpr()) * length, 0);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < length; y++) {
        uint8_t *row = p.pixels.data() + static_cast<size_t>(y) * p.bpr();
        for (uint32_t i = 0; i < p.bpr(); i++) {
            uint8_t v;
            switch (c) {
                case Content::Noise: v = static_cast<uint8_t>(rng()); break;
                case Content::Flat: v = (y % 97 == 5 && i % 13 == 0) ? static_cast<uint8_t>(i) : 0x5A; break;
                default: {
                    const uint32_t band = (y / 8 + i / 50) % 4;
                    if (band == 0) v = static_cast<uint8_t>(0x11 * (y / 8 % 16));
                    else if (band == 1) v = static_cast<uint8_t>(i + y);
                    else if (band == 2) v = static_cast<uint8_t>(rng() % 6 + 100);
                    else v = static_cast<uint8_t>(rng());
                }
            }
            row[i] = v;
        }
        // The unused low bits of a row's last byte stay 0.
        const uint32_t bits = width * bps * spp;
        if (bits % 8) row[p.bpr() - 1] &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    }
    return p;
}

Bytes Uncompressed(const Picture &p) {
    th::Dir d = th::Image(p.width, p.length, p.bps, p.spp, p.photometric, 1, p.length,
                          th::SplitRows(p.pixels, p.bpr(), p.length));
    if (p.photometric == 3) {
        std::vector<uint32_t> map(3u << p.bps);
        for (uint32_t i = 0; i < map.size(); i++) map[i] = (i * 0x0F1Fu + 0x0100u) & 0xFFFFu;
        d.entries.push_back(th::E(320, 3, map));
    }
    return th::Build1(d);
}

std::string TempName(const char *stem) {
    std::string name = std::string("/tmp/fltiff_lzwpb_") + stem + "_XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return {};
    close(fd);
    return name;
}

// The file rewritten by tiffcp with the given options; empty when the tool
// is missing or fails.
Bytes Tiffcp(const Bytes &in, const std::string &options) {
    const std::string inName = TempName("in"), outName = TempName("out");
    Bytes out;
    if (!inName.empty() && !outName.empty()) {
        FILE *f = std::fopen(inName.c_str(), "wb");
        const bool ok = f && std::fwrite(in.data(), 1, in.size(), f) == in.size();
        if (f) std::fclose(f);
        const std::string cmd = "tiffcp " + options + " " + inName + " " + outName + " >/dev/null 2>&1";
        if (ok && std::system(cmd.c_str()) == 0) out = th::ReadFileBytes(outName);
    }
    if (!inName.empty()) unlink(inName.c_str());
    if (!outName.empty()) unlink(outName.c_str());
    return out;
}

bool TiffcpAvailable() { return std::system("command -v tiffcp >/dev/null 2>&1") == 0; }

// The largest StripByteCounts value of the first directory of a little- or
// big-endian file (LONG or SHORT counts).
uint32_t LargestStrip(const Bytes &f) {
    const bool mm = f[0] == 'M';
    auto u16 = [&](size_t at) { return mm ? uint32_t(f[at] << 8 | f[at + 1]) : uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return mm ? (u16(at) << 16 | u16(at + 2)) : (u16(at) | u16(at + 2) << 16); };
    const uint32_t ifd = u32(4);
    const uint32_t n = u16(ifd);
    for (uint32_t k = 0; k < n; k++) {
        const size_t e = ifd + 2 + 12 * k;
        if (u16(e) != 279) continue;
        const uint32_t type = u16(e + 2), count = u32(e + 4);
        const uint32_t size = type == 3 ? 2 : 4;
        const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
        uint32_t best = 0;
        for (uint32_t i = 0; i < count; i++) best = std::max(best, size == 2 ? u16(at + 2 * i) : u32(at + 4 * i));
        return best;
    }
    return 0;
}

void ExpectRows(const Bytes &file, const Picture &p, const std::string &what) {
    auto secs = th::DecodeAll(Lib(), file);
    ASSERT_EQ(secs.size(), 1u) << what;
    EXPECT_FALSE(secs[0].bailedOut) << what;
    EXPECT_EQ(secs[0].header.wImageWidth, p.width) << what;
    ASSERT_EQ(secs[0].rows.size(), p.length) << what;
    int bad = 0;
    for (uint32_t r = 0; r < p.length && bad < 3; r++) {
        const Bytes want(p.pixels.begin() + static_cast<size_t>(r) * p.bpr(),
                         p.pixels.begin() + static_cast<size_t>(r + 1) * p.bpr());
        if (secs[0].rows[r] != want) {
            ADD_FAILURE() << what << ": row " << r << " differs";
            bad++;
        }
    }
}

struct Case {
    const char *name;
    const char *options;  // tiffcp's
    uint32_t width, length;
    uint16_t bps, spp, photometric;
    Content content;
    uint32_t minLargestStrip;  // a check that the file is what the case says
};

const Case kCases[] = {
    {"LzwGrey8", "-c lzw -r 23", 301, 120, 8, 1, 1, Content::Mixed, 0},
    {"LzwRgb8", "-c lzw -r 16", 150, 70, 8, 3, 2, Content::Mixed, 0},
    {"LzwPalette8", "-c lzw -r 40", 257, 90, 8, 1, 3, Content::Mixed, 0},
    {"LzwPalette4", "-c lzw -r 33", 199, 80, 4, 1, 3, Content::Mixed, 0},
    {"LzwGrey4", "-c lzw -r 9", 64, 50, 4, 1, 1, Content::Mixed, 0},
    {"LzwPredictorGrey8", "-c lzw:2 -r 23", 301, 120, 8, 1, 1, Content::Mixed, 0},
    {"LzwPredictorRgb8", "-c lzw:2 -r 16", 150, 70, 8, 3, 2, Content::Mixed, 0},
    {"LzwFillOrder2", "-c lzw -f lsb2msb -r 20", 120, 64, 8, 1, 1, Content::Mixed, 0},
    {"LzwPredictorFillOrder2Rgb", "-c lzw:2 -f lsb2msb -r 20", 50, 40, 8, 3, 2, Content::Mixed, 0},
    {"LzwBigStrip", "-c lzw -r 400", 400, 400, 8, 1, 1, Content::Noise, 65536},
    {"LzwBigStripRgb", "-c lzw -r 200", 300, 200, 8, 3, 2, Content::Mixed, 65536},
    {"LzwLongStrings", "-c lzw -r 300", 2000, 300, 8, 1, 1, Content::Flat, 0},
    {"PackBitsGrey8", "-c packbits -r 23", 301, 120, 8, 1, 1, Content::Mixed, 0},
    {"PackBitsRgb8", "-c packbits -r 16", 150, 70, 8, 3, 2, Content::Mixed, 0},
    {"PackBitsPalette8", "-c packbits -r 40", 257, 90, 8, 1, 3, Content::Mixed, 0},
    {"PackBitsPalette4", "-c packbits -r 33", 199, 80, 4, 1, 3, Content::Mixed, 0},
    {"PackBitsFillOrder2", "-c packbits -f lsb2msb -r 20", 120, 64, 8, 1, 1, Content::Mixed, 0},
    {"PackBitsBigStrip", "-c packbits -r 400", 400, 400, 8, 1, 1, Content::Noise, 65536},
    {"PackBitsWideRow", "-c packbits -r 2", 40000, 5, 8, 1, 1, Content::Mixed, 0},
};

class LzwPackBitsFiles : public ::testing::TestWithParam<Case> {};

TEST_P(LzwPackBitsFiles, RowsAreTheSource) {
    const Case &c = GetParam();
    if (!TiffcpAvailable()) GTEST_SKIP() << "tiffcp is not available";
    const Picture p = Make(c.width, c.length, c.bps, c.spp, c.photometric, c.content, c.width * 7 + c.length);
    for (const char *order : {"-L", "-B"}) {
        const Bytes file = Tiffcp(Uncompressed(p), std::string(c.options) + " " + order);
        ASSERT_FALSE(file.empty()) << "tiffcp failed";
        if (c.minLargestStrip) {
            ASSERT_GE(LargestStrip(file), c.minLargestStrip) << order;
        }
        ExpectRows(file, p, order);
    }
}

INSTANTIATE_TEST_SUITE_P(Tiffcp, LzwPackBitsFiles, ::testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A damaged LZW strip: the rows it does not reach are delivered as zeros,
// never as the rows of the strip decoded before.
TEST(LzwPackBitsDamage, RowsNotReachedAreZero) {
    if (!TiffcpAvailable()) GTEST_SKIP() << "tiffcp is not available";
    const Picture p = Make(100, 40, 8, 1, 1, Content::Mixed, 3);
    for (const char *codec : {"lzw", "packbits"}) {
        Bytes file = Tiffcp(Uncompressed(p), std::string("-c ") + codec + " -r 20 -L");
        ASSERT_FALSE(file.empty());
        // Cut the second strip's byte count to a few bytes: StripByteCounts
        // are LONGs written out of line by tiffcp, or in line for two strips.
        const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
        const uint32_t n = file[ifd] | file[ifd + 1] << 8;
        bool cut = false;
        for (uint32_t k = 0; k < n; k++) {
            const size_t e = ifd + 2 + 12 * k;
            if ((file[e] | file[e + 1] << 8) != 279) continue;
            const uint32_t type = file[e + 2] | file[e + 3] << 8;
            ASSERT_EQ(file[e + 4], 2);
            if (type == 3) {
                file[e + 10] = 5;
                file[e + 11] = 0;
            } else {
                const uint32_t at = file[e + 8] | file[e + 9] << 8 | file[e + 10] << 16 | file[e + 11] << 24;
                file[at + 4] = 5;
                file[at + 5] = file[at + 6] = file[at + 7] = 0;
            }
            cut = true;
        }
        ASSERT_TRUE(cut);
        auto secs = th::DecodeAll(Lib(), file);
        ASSERT_EQ(secs.size(), 1u);
        ASSERT_EQ(secs[0].rows.size(), 40u);
        for (uint32_t r = 0; r < 20; r++)
            EXPECT_EQ(secs[0].rows[r], Bytes(p.pixels.begin() + r * 100, p.pixels.begin() + (r + 1) * 100)) << codec;
        // Five bytes reach at most the start of row 20; the rest is zeros.
        for (uint32_t r = 21; r < 40; r++) EXPECT_EQ(secs[0].rows[r], Bytes(100, 0)) << codec << " row " << r;
    }
}

// Strips whose string table fills up decode to their rows, in both byte
// orders and for every strip.
TEST(LzwFullTable, StripsGoOnPastAFullTable) {
    const Picture p = Make(100, 90, 8, 1, 1, Content::Noise, 17);
    std::vector<Bytes> strips;
    for (const Bytes &rows : th::SplitRows(p.pixels, p.bpr(), 45)) strips.push_back(th::LzwLiterals(rows, 0));
    for (bool bigEndian : {false, true}) {
        const th::Dir d = th::Image(p.width, p.length, 8, 1, 1, 5, 45, strips);
        ExpectRows(th::Build1(d, bigEndian), p, bigEndian ? "MM" : "II");
    }
}

// ---- the shared corpus -----------------------------------------------------

struct CorpusCase {
    const char *file;
    bool matchesOracle;  // false: only safe decoding is expected
};

class LzwCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(LzwCorpus, DecodesAsTheUncompressedRewrite) {
    const CorpusCase &c = GetParam();
    if (!th::CorpusAvailable()) GTEST_SKIP() << "no corpus";
    if (!TiffcpAvailable()) GTEST_SKIP() << "tiffcp is not available";
    const Bytes file = th::ReadFileBytes(th::CorpusPath(c.file));
    if (file.empty()) GTEST_SKIP() << c.file << " is not in the corpus";
    auto got = th::DecodeAll(Lib(), file);
    ASSERT_FALSE(got.empty());
    if (!c.matchesOracle) return;
    const Bytes plain = Tiffcp(file, "-c none");
    ASSERT_FALSE(plain.empty());
    auto want = th::DecodeAll(Lib(), plain);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_FALSE(got[k].bailedOut) << k;
        ASSERT_EQ(got[k].rows.size(), want[k].rows.size()) << k;
        for (size_t r = 0; r < got[k].rows.size(); r++) {
            ASSERT_EQ(got[k].rows[r], want[k].rows[r]) << c.file << " section " << k << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, LzwCorpus,
                         ::testing::Values(CorpusCase{"libtiff/test/images/lzw-single-strip.tiff", true},
                                           CorpusCase{"pillow/Tests/images/hopper_lzw.tif", true},
                                           CorpusCase{"libtiff/test/images/quad-lzw-compat.tiff", true}),
                         [](const auto &tp) {
                             std::string n = tp.param.file;
                             n = n.substr(n.rfind('/') + 1);
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
