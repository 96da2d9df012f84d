// Deflate (Compression 8 and 32946) and ZSTD (50000) end to end: pictures
// compressed here by the libraries' own encoders, strip by strip, with and
// without horizontal differencing, in both byte orders, delivered row for
// row as stored; streams that hold more or fewer bytes than their strip,
// or broken ones, deliver defined rows and leave the other strips intact;
// positions restore in any order.  A build without a codec refuses its
// compression with a reason, and so does every build for a compression no
// codec decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecwrite.h"
#include "streamfix.h"

namespace {

using namespace sx;

constexpr uint16_t kDeflate = 8, kAdobeDeflate = 32946, kZstd = 50000;

bool Built(uint16_t c) {
    if (c == kZstd) return FLTIFF_WITH_ZSTD != 0;
    return FLTIFF_WITH_DEFLATE != 0;
}

// The encoders' levels: their defaults.
constexpr int kDeflateLevel = 6, kZstdLevel = 3;

Bytes Compress(uint16_t c, const Bytes &in) {
#if FLTIFF_WITH_DEFLATE
    if (c != kZstd) return enc::DeflateZlib(in, kDeflateLevel);
#endif
#if FLTIFF_WITH_ZSTD
    if (c == kZstd) return enc::ZstdFrame(in, kZstdLevel);
#endif
    (void)c;
    return in;  // a build without the codec: any bytes, it is refused
}

// Horizontal differencing of 8-bit samples, spp to a pixel.
Bytes Difference(const Bytes &row, uint16_t spp) {
    Bytes out = row;
    for (size_t i = row.size(); i-- > spp;) out[i] = static_cast<uint8_t>(row[i] - row[i - spp]);
    return out;
}

struct Picture {
    uint32_t width, length;
    uint16_t spp;
    Bytes pixels;
    uint32_t bpr() const { return width * spp; }
    Bytes row(uint32_t r) const { return Bytes(pixels.begin() + r * bpr(), pixels.begin() + (r + 1) * bpr()); }
};

Picture Smooth(uint32_t width, uint32_t length, uint16_t spp) {
    Picture p{width, length, spp, {}};
    p.pixels.resize(static_cast<size_t>(p.bpr()) * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t i = 0; i < p.bpr(); i++)
            p.pixels[y * p.bpr() + i] = static_cast<uint8_t>(i * 3 + y * 7 + (i * y) % 5);
    return p;
}

// The picture's strips of rps rows, each compressed by itself (rows
// differenced first with predictor 2); extraRows adds rows of noise to
// every strip's stream beyond the strip.
std::vector<Bytes> Strips(const Picture &p, uint16_t c, uint32_t rps, bool predictor, uint32_t extraRows = 0) {
    std::vector<Bytes> strips;
    for (uint32_t y = 0; y < p.length; y += rps) {
        Bytes raw;
        for (uint32_t r = y; r < std::min(p.length, y + rps); r++) {
            const Bytes row = p.row(r);
            const Bytes stored = predictor ? Difference(row, p.spp) : row;
            raw.insert(raw.end(), stored.begin(), stored.end());
        }
        for (uint32_t k = 0; k < extraRows * p.bpr(); k++) raw.push_back(static_cast<uint8_t>(k * 13));
        strips.push_back(Compress(c, raw));
    }
    return strips;
}

th::Dir Dir(const Picture &p, uint16_t c, uint32_t rps, bool predictor, std::vector<Bytes> strips) {
    const uint16_t photometric = p.spp >= 3 ? 2 : 1;
    th::Dir d = th::Image(p.width, p.length, 8, p.spp, photometric, c, rps, std::move(strips));
    if (predictor) d.entries.push_back(th::E(317, kShort, {2}));
    if (p.spp == 2 || p.spp == 4) d.entries.push_back(th::E(338, kShort, {2}));
    return d;
}

void ExpectPicture(const th::Section &s, const Picture &p, const std::string &what) {
    ASSERT_FALSE(s.bailedOut) << what;
    EXPECT_EQ(s.header.wBitsPerPixel, 8 * p.spp) << what;
    ASSERT_EQ(s.rows.size(), p.length) << what;
    for (uint32_t r = 0; r < p.length; r++) ASSERT_EQ(s.rows[r], p.row(r)) << what << ": row " << r;
}

TEST(DeflateZstd, StripsDecodeToThePicture) {
    struct Layout {
        uint16_t spp;
        uint32_t width, rps;
    };
    const Layout layouts[] = {{1, 37, 3}, {3, 21, 4}, {4, 13, 10}, {2, 9, 1}};
    for (uint16_t c : {kDeflate, kAdobeDeflate, kZstd}) {
        if (!Built(c)) continue;
        for (const Layout &l : layouts)
            for (bool predictor : {false, true})
                for (bool be : {false, true}) {
                    const std::string what = "Compression " + std::to_string(c) + ", " + std::to_string(l.spp) +
                                             " samples, rps " + std::to_string(l.rps) +
                                             (predictor ? ", predictor" : "") + (be ? ", MM" : ", II");
                    const Picture p = Smooth(l.width, 10, l.spp);
                    th::Tiff t;
                    t.bigEndian = be;
                    t.dirs.push_back(Dir(p, c, l.rps, predictor, Strips(p, c, l.rps, predictor)));
                    auto secs = th::DecodeAll(Lib(), th::Build(t));
                    ASSERT_EQ(secs.size(), 1u) << what;
                    ExpectPicture(secs[0], p, what);
                    EXPECT_EQ(secs[0].header.wTileLength, l.rps) << what;
                }
    }
}

// Output stops at the strip's decoded size whatever the stream holds: a
// stream of more rows than its strip gives the strip's rows, and the next
// strip is its own.
TEST(DeflateZstd, StreamLongerThanItsStripStopsAtTheStrip) {
    for (uint16_t c : {kDeflate, kZstd}) {
        if (!Built(c)) continue;
        SCOPED_TRACE(c);
        const Picture p = Smooth(30, 9, 1);
        auto secs = th::DecodeAll(Lib(), th::Build1(Dir(p, c, 4, true, Strips(p, c, 4, true, 3))));
        ASSERT_EQ(secs.size(), 1u);
        ExpectPicture(secs[0], p, "Compression " + std::to_string(c));
    }
}

// A stream cut short or broken spoils its own strip only: its rows are the
// rows it holds or zeros, never another strip's, and the section goes on.
TEST(DeflateZstd, CutOrBrokenStreamGivesDefinedRows) {
    struct Spoil {
        const char *name;
        void (*apply)(Bytes &);
    };
    const Spoil spoils[] = {
        {"cut to half", [](Bytes &b) { b.resize(b.size() / 2); }},
        {"cut to 3 bytes", [](Bytes &b) { b.resize(3); }},
        {"noise", [](Bytes &b) { for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 77 + 5); }},
        {"empty", [](Bytes &b) { b.clear(); }},
    };
    for (uint16_t c : {kDeflate, kZstd}) {
        if (!Built(c)) continue;
        for (const Spoil &sp : spoils) {
            const std::string what = "Compression " + std::to_string(c) + ", " + sp.name;
            const Picture p = Smooth(40, 12, 1);
            std::vector<Bytes> strips = Strips(p, c, 4, false);
            sp.apply(strips[1]);
            if (strips[1].empty()) strips[1].push_back(0);
            auto secs = th::DecodeAll(Lib(), th::Build1(Dir(p, c, 4, false, strips)));
            ASSERT_EQ(secs.size(), 1u) << what;
            ASSERT_FALSE(secs[0].bailedOut) << what;
            ASSERT_EQ(secs[0].rows.size(), 12u) << what;
            for (uint32_t r = 0; r < 12; r++) {
                if (r / 4 != 1) {
                    EXPECT_EQ(secs[0].rows[r], p.row(r)) << what << ": row " << r;
                }
            }
            // The spoilt strip: what its stream holds, then zeros.
            Bytes got, want;
            for (uint32_t r = 4; r < 8; r++) {
                got.insert(got.end(), secs[0].rows[r].begin(), secs[0].rows[r].end());
                const Bytes row = p.row(r);
                want.insert(want.end(), row.begin(), row.end());
            }
            size_t same = 0;
            while (same < got.size() && got[same] == want[same]) same++;
            EXPECT_EQ(Bytes(got.begin() + same, got.end()), Bytes(got.size() - same, 0)) << what;
        }
    }
}

TEST(DeflateZstd, PositionsRestoreInAnyOrder) {
    for (uint16_t c : {kAdobeDeflate, kZstd}) {
        if (!Built(c)) continue;
        SCOPED_TRACE(c);
        const Picture grey = Smooth(19, 11, 1), rgba = Smooth(7, 6, 4);
        th::Tiff t;
        t.dirs.push_back(Dir(grey, c, 3, true, Strips(grey, c, 3, true)));
        t.dirs.push_back(Dir(rgba, c, 2, false, Strips(rgba, c, 2, false)));
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        const std::vector<Saved> points = FirstPass(s);
        const std::vector<th::Event> first = s.rec.events;
        ASSERT_FALSE(HasBailOut(first));
        ExpectRestoresInAnyOrder(s, points, first, 5);
    }
}

FLSECTIONINFO SectionInfo(th::Session &s) { return s.sectionRecord(); }

// A compression nothing decodes is refused when its section starts: no
// header, a bail-out, and the reason with the value; the next page is
// delivered.  A codec left out of the build is refused the same way.
TEST(DeflateZstd, CompressionNobodyDecodesIsRefusedAtTheSection) {
    struct Case {
        uint16_t compression;
        const char *detail;
    };
    std::vector<Case> cases = {{34712, "JPEG 2000"}, {34925, "LZMA"}, {65000, ""}};
    if (!Built(kDeflate)) cases.push_back({kDeflate, "Deflate"});
    if (!Built(kZstd)) cases.push_back({kZstd, "ZSTD"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compression);
        const Picture p = Smooth(8, 4, 1);
        th::Tiff t;
        t.dirs.push_back(Dir(p, c.compression, 4, false, {Bytes(20, 0x11)}));
        t.dirs.push_back(th::Image(8, 4, 8, 1, 1, 1, 4, {p.pixels}));
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_EQ(s.rec.count(th::Event::BailOut), 1);
        EXPECT_EQ(s.rec.count(th::Event::Header), 0);
        const FLSECTIONINFO info = SectionInfo(s);
        EXPECT_NE(info.wStatus, 0);
        EXPECT_EQ(info.wReason, FLREASON_COMPRESSION);
        EXPECT_EQ(info.wReasonTag, 259);
        EXPECT_EQ(info.dwReasonValue, c.compression);
        EXPECT_EQ(info.wCompression, c.compression);
        EXPECT_STREQ(info.szDetail, c.detail);
        ASSERT_TRUE(MovePastFailedSection(s));
        s.rec.clear();
        s.section();
        s.read();
        EXPECT_EQ(s.rec.count(th::Event::BailOut), 0);
        EXPECT_EQ(s.rec.recordedRows().size(), 4u);
    }
}

}  // namespace
