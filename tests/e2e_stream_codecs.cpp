// Compressed images end to end: the same pictures written by an independent
// encoder (libtiff's tiffcp) as LZW with and without differencing,
// PackBits, CCITT T.4 one- and two-dimensional and T.6, in both byte orders
// and bit fill orders, several strips and two pages.  Every row must come
// out as the picture's; positions saved before every call restore to the
// first pass in any order, across strips and pages; rows asked for out of
// sequence (the record changed without a seek) are still the right rows;
// damaged records are safe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

#include "streamfix.h"

namespace {

using namespace sx;

struct Picture {
    uint32_t width, length;
    uint16_t bps, spp, photometric;
    Bytes pixels;
    uint32_t bpr() const { return (width * bps * spp + 7) / 8; }
    std::vector<Bytes> rows() const {
        std::vector<Bytes> out;
        for (uint32_t r = 0; r < length; r++)
            out.emplace_back(pixels.begin() + r * bpr(), pixels.begin() + (r + 1) * bpr());
        return out;
    }
};

// Runs of changing length with a little noise: fax codes of every kind.
Picture Bilevel(uint32_t width, uint32_t length, unsigned seed) {
    Picture p{width, length, 1, 1, 0, {}};
    p.pixels.assign(static_cast<size_t>(p.bpr()) * length, 0);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++) {
            bool black = ((x / (2 + (y * 7 + seed) % 9)) + y / 4) % 2 != 0;
            if (rng() % 17 == 0) black = !black;
            if (y % 11 == 3) black = false;
            if (black) p.pixels[y * p.bpr() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return p;
}

// Smooth ramps, so that differencing has something to do.
Picture Smooth(uint32_t width, uint32_t length, uint16_t spp, unsigned seed) {
    Picture p{width, length, 8, spp, static_cast<uint16_t>(spp >= 3 ? 2 : 1), {}};
    p.pixels.resize(static_cast<size_t>(p.bpr()) * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t i = 0; i < p.bpr(); i++)
            p.pixels[y * p.bpr() + i] = static_cast<uint8_t>(i * 3 + y * 5 + seed + ((i * y) % 7));
    return p;
}

Bytes UncompressedFile(const std::vector<Picture> &pages) {
    th::Tiff t;
    for (const Picture &p : pages)
        t.dirs.push_back(th::Image(p.width, p.length, p.bps, p.spp, p.photometric, 1, p.length,
                                   th::SplitRows(p.pixels, p.bpr(), p.length)));
    return th::Build(t);
}

// The file rewritten by tiffcp with the given options; empty when the tool
// is missing or fails.
Bytes Tiffcp(const Bytes &in, const std::string &options) {
    char inName[] = "/tmp/fltiff_codecs_in_XXXXXX";
    char outName[] = "/tmp/fltiff_codecs_out_XXXXXX";
    int fi = mkstemp(inName), fo = mkstemp(outName);
    if (fi < 0 || fo < 0) return {};
    bool ok = write(fi, in.data(), in.size()) == static_cast<ssize_t>(in.size());
    close(fi);
    close(fo);
    Bytes out;
    if (ok) {
        std::string cmd = "tiffcp " + options + " " + inName + " " + outName + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) out = th::ReadFileBytes(outName);
    }
    unlink(inName);
    unlink(outName);
    return out;
}

struct CodecCase {
    const char *name;
    const char *options;
    bool bilevel;
    uint16_t spp;
};

const CodecCase kCodecs[] = {
    {"LZW", "-c lzw -r 5", false, 1},
    {"LZW, differencing", "-c lzw:2 -r 5", false, 1},
    {"LZW, differencing, RGB", "-c lzw:2 -r 4", false, 3},
    {"LZW, differencing, two samples", "-c lzw:2 -r 4", false, 2},
    {"LZW, differencing, four samples", "-c lzw:2 -r 3", false, 4},
    {"PackBits RGB", "-c packbits -r 4", false, 3},
    {"LZW, FillOrder 2", "-c lzw -f lsb2msb -r 6", false, 1},
    {"PackBits grey", "-c packbits -r 5", false, 1},
    {"PackBits bilevel", "-c packbits -r 3", true, 1},
    {"T.4 one-dimensional", "-c g3 -r 5", true, 1},
    {"T.4 two-dimensional", "-c g3:2d -r 5", true, 1},
    {"T.4 two-dimensional, byte-aligned EOLs", "-c g3:2d:fill -r 7", true, 1},
    {"T.6", "-c g4 -r 5", true, 1},
    {"T.6, one strip", "-c g4 -r 1000", true, 1},
    {"T.6, FillOrder 2", "-c g4 -f lsb2msb -r 4", true, 1},
};

std::vector<Picture> Pages(const CodecCase &c) {
    if (c.bilevel) return {Bilevel(37, 23, 1), Bilevel(64, 17, 2)};
    return {Smooth(13, 23, c.spp, 1), Smooth(7, 12, c.spp, 2)};
}

// Every case in both byte orders; the callback gets the file and pictures.
template <typename F>
void ForEachCodecFile(F check) {
    for (const CodecCase &c : kCodecs) {
        for (const char *order : {"-L", "-B"}) {
            SCOPED_TRACE(std::string(c.name) + " " + order);
            std::vector<Picture> pages = Pages(c);
            Bytes file = Tiffcp(UncompressedFile(pages), std::string(c.options) + " " + order);
            if (file.empty()) GTEST_SKIP() << "tiffcp is not available";
            check(file, pages);
        }
    }
}

TEST(StreamCodecs, EveryRowIsThePictures) {
    ForEachCodecFile([](const Bytes &file, const std::vector<Picture> &pages) {
        auto secs = th::DecodeAll(Lib(), file);
        ASSERT_EQ(secs.size(), pages.size());
        for (size_t k = 0; k < pages.size(); k++) {
            EXPECT_FALSE(secs[k].bailedOut) << k;
            EXPECT_EQ(secs[k].header.wImageWidth, pages[k].width);
            ASSERT_EQ(secs[k].rows.size(), pages[k].length) << k;
            const std::vector<Bytes> want = pages[k].rows();
            for (uint32_t r = 0; r < pages[k].length; r++) EXPECT_EQ(secs[k].rows[r], want[r]) << "page " << k << " row " << r;
        }
    });
}

// A host that delivers fewer bytes than asked for (a pipe, a file read in
// chunks) is asked again for the rest: the rows are the same.
TEST(StreamCodecs, HostsReadingInChunksGetTheSameRows) {
    ForEachCodecFile([](const Bytes &file, const std::vector<Picture> &pages) {
        for (uint32_t chunk : {1u, 7u, 1000u}) {
            SCOPED_TRACE(chunk);
            auto secs = th::DecodeWith(Lib(), file, [chunk](th::MemFile &m) { m.maxChunk = chunk; });
            ASSERT_EQ(secs.size(), pages.size());
            for (size_t k = 0; k < pages.size(); k++) EXPECT_EQ(secs[k].rows, pages[k].rows()) << "page " << k;
        }
    });
}

TEST(StreamCodecs, RestoresInAnyOrderDeliverTheFirstPass) {
    ForEachCodecFile([](const Bytes &file, const std::vector<Picture> &) {
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
        ASSERT_EQ(s.open(), 0);
        std::vector<Saved> points = FirstPass(s);
        const std::vector<Event> first = s.rec.events;
        ExpectRestoresInAnyOrder(s, points, first, static_cast<unsigned>(file.size()));
    });
}

// The host changes the row with VwSetData and reads on without a seek: the
// row asked for is the row delivered, before, after or in another strip
// than the one decoded last.
TEST(StreamCodecs, RowsAskedForOutOfSequence) {
    ForEachCodecFile([](const Bytes &file, const std::vector<Picture> &pages) {
        const std::vector<Bytes> want = pages[0].rows();
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
        ASSERT_EQ(s.open(), 0);
        s.section();
        for (int n = 0; n < 8; n++) s.read();
        for (uint32_t row : {7u, 6u, 9u, 2u, 0u, 22u, 12u, 12u, 11u, 13u}) {
            tiff_save_data sd{};
            s.lib.rtns.GetData(&sd, s.hProc);
            sd.CurRow = row;
            s.lib.rtns.SetData(&sd, s.hProc);
            s.rec.clear();
            s.read();
            ASSERT_FALSE(s.rec.events.empty());
            ASSERT_EQ(s.rec.events[0].kind, Event::Row);
            EXPECT_EQ(s.rec.events[0].row, want[row]) << "row " << row;
        }
    });
}

TEST(StreamCodecs, DamagedRecordsAreSafe) {
    ForEachCodecFile([](const Bytes &file, const std::vector<Picture> &) {
        for (bool seek : {true, false}) {
            th::Session s(Lib(), file);
            s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
            ASSERT_EQ(s.open(), 0);
            std::vector<Saved> points = FirstPass(s);
            std::mt19937 rng(seek ? 21 : 22);
            for (size_t k : {size_t(3), size_t(9), points.size() / 2, points.size() - 4}) {
                for (const Damage &dmg : kDamage) {
                    tiff_save_data rec = points[k].sd;
                    dmg.apply(rec);
                    DriveDamaged(s, rec, seek, dmg.name);
                }
                for (int n = 0; n < 8; n++) {
                    tiff_save_data rec = points[k].sd;
                    auto *bytes = reinterpret_cast<uint8_t *>(&rec);
                    const size_t span = n < 4 ? 100 : sizeof rec;
                    for (int j = 0; j < 6; j++) bytes[rng() % span] = static_cast<uint8_t>(rng());
                    DriveDamaged(s, rec, seek, "random " + std::to_string(n));
                }
            }
        }
    });
}

}  // namespace
