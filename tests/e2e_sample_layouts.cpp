// Sample layouts beyond 1, 4, 6 and 8 bits in one plane, end to end from
// small hand-built files: each case's stored row and the header kind,
// depth and row the host must get, and what the section record says of the
// extra samples.  Refused layouts say why.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamfix.h"

namespace {

using namespace sx;

struct LayoutCase {
    const char *name;
    uint32_t width;
    uint16_t bits, spp, photometric;
    bool bigEndian;
    std::vector<th::Entry> extra;   // further entries
    std::vector<Bytes> strips;      // one row; one strip per plane when separate
    uint16_t wantFlags, wantBits;
    Bytes wantRow;
    uint16_t extras = 0, dropped = 0;
    bool alpha = false;
};

FLSECTIONINFO Record(th::Session &s) { return s.sectionRecord(); }

TEST(SampleLayouts, RowsAsTheHostGetsThem) {
    const std::vector<th::Entry> unassoc = {th::E(338, kShort, {2})};
    const LayoutCase cases[] = {
        {"2-bit grey to 4-bit, v x 5", 4, 2, 1, 1, false, {}, {{0x1B}}, SO_GRAYSCALE, 4, {0x05, 0xAF}},
        {"2-bit WhiteIsZero keeps its flag", 4, 2, 1, 0, false, {}, {{0xE4}}, SO_GRAYSCALE | SO_WHITEZERO, 4,
         {0xFA, 0x50}},
        {"12-bit grey to 8-bit, rounded", 3, 12, 1, 1, false, {}, {{0x00, 0x0F, 0xFF, 0x80, 0x00}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"5-bit grey across byte edges", 3, 5, 1, 1, false, {}, {{0x07, 0xFF}}, SO_GRAYSCALE, 8, {0, 255, 255}},
        {"16-bit grey, II", 3, 16, 1, 1, false, {}, {{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"16-bit grey, MM", 3, 16, 1, 1, true, {}, {{0x00, 0x00, 0xFF, 0xFF, 0x80, 0x7F}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"32-bit integer grey", 2, 32, 1, 1, false, {}, {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}},
         SO_GRAYSCALE, 8, {255, 128}},
        {"16-bit RGBA, unassociated alpha", 1, 16, 4, 2, false, unassoc,
         {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x40}}, SO_RGBCOLOR, 32, {255, 0, 128, 64}, 1, 0, true},
        {"16-bit RGB with two extra samples: the first kept", 1, 16, 5, 2, false,
         {th::E(338, kShort, {2, 0})}, {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}}, SO_RGBCOLOR, 32,
         {0, 0, 255, 255}, 2, 1, true},
        {"CMYK to RGB", 3, 8, 4, 5, false, {},
         {{255, 0, 0, 0, 0, 0, 0, 255, 128, 0, 0, 64}}, SO_RGBCOLOR, 24, {0, 255, 255, 0, 0, 0, 95, 191, 191}},
        {"CMYK + alpha", 1, 8, 5, 5, false, unassoc, {{0, 255, 0, 0, 77}}, SO_RGBCOLOR, 32, {255, 0, 255, 77}, 1, 0,
         true},
        {"separate planes, 8-bit RGB", 3, 8, 3, 2, false, {th::E(284, kShort, {2})},
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, SO_RGBCOLOR, 24, {1, 4, 7, 2, 5, 8, 3, 6, 9}},
        {"separate planes, 16-bit grey + alpha", 2, 16, 2, 1, false, {th::E(284, kShort, {2}), th::E(338, kShort, {1})},
         {{0x00, 0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0x00, 0x00}}, SO_GRAYSCALE, 16, {0, 255, 255, 0}, 1, 0, true},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        th::Dir d = th::Image(c.width, 1, c.bits, c.spp, c.photometric, 1, 1, c.strips);
        for (const th::Entry &e : c.extra) d.entries.push_back(e);
        th::Tiff t;
        t.bigEndian = c.bigEndian;
        t.dirs.push_back(d);
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        s.read();
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
        EXPECT_EQ(s.rec.header.wImageFlags, c.wantFlags);
        EXPECT_EQ(s.rec.header.wBitsPerPixel, c.wantBits);
        const std::vector<Bytes> rows = s.rec.recordedRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.wantRow);
        const FLSECTIONINFO info = Record(s);
        EXPECT_EQ(info.wExtraSamples, c.extras);
        EXPECT_EQ(info.wExtraDropped, c.dropped);
        EXPECT_EQ((info.dwFlags & FLSECT_ALPHA) != 0, c.alpha);
        EXPECT_NE(info.dwFlags & FLSECT_CONVERTED, 0u);
    }
}

// A 2-bit palette image sends 16 entries, the file's 4 first.
TEST(SampleLayouts, TwoBitPaletteSendsSixteenEntries) {
    th::Dir d = th::Image(4, 1, 2, 1, 3, 1, 1, {{0x1B}});
    d.entries.push_back(th::E(320, kShort, {0x1100, 0x2200, 0x3300, 0x4400, 0x5500, 0x6600, 0x7700, 0x8800,
                                            0x9900, 0xAA00, 0xBB00, 0xCC00}));
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
    EXPECT_EQ(s.rec.header.wBitsPerPixel, 4);
    ASSERT_EQ(s.rec.palette.size(), 16u);
    EXPECT_EQ(s.rec.palette[1][0], 0x22);
    EXPECT_EQ(s.rec.palette[3][1], 0x88);
    EXPECT_EQ(s.rec.palette[2][2], 0xBB);
    EXPECT_EQ(s.rec.palette[4][0], 0);
    EXPECT_EQ(s.rec.recordedRows()[0], (Bytes{0x01, 0x23}));
}

// What stays refused says why; an 8-bit signed image that was delivered as
// stored still is.
TEST(SampleLayouts, RefusedLayoutsSayWhy) {
    struct Case {
        const char *name;
        th::Dir dir;
        uint16_t reason, tag;
        uint32_t value;
    };
    th::Dir float32 = th::Image(2, 1, 32, 1, 1, 1, 1, {Bytes(8, 0)});
    float32.entries.push_back(th::E(339, kShort, {3}));
    th::Dir signed16 = th::Image(2, 1, 16, 1, 1, 1, 1, {Bytes(4, 0)});
    signed16.entries.push_back(th::E(339, kShort, {2}));
    th::Dir ink2 = th::Image(1, 1, 8, 4, 5, 1, 1, {Bytes(4, 0)});
    ink2.entries.push_back(th::E(332, kShort, {2}));
    const Case cases[] = {
        {"floating point", float32, FLREASON_SAMPLEFORMAT, 339, 3},
        {"signed 16-bit", signed16, FLREASON_SAMPLEFORMAT, 339, 2},
        {"InkSet 2", ink2, FLREASON_PHOTOMETRIC, 332, 2},
        {"12-bit palette", th::Image(2, 1, 12, 1, 3, 1, 1, {Bytes(3, 0)}), FLREASON_LAYOUT, 258, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), th::Build1(c.dir));
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_EQ(s.rec.count(th::Event::BailOut), 1);
        EXPECT_EQ(s.rec.count(th::Event::Header), 0);
        const FLSECTIONINFO info = Record(s);
        EXPECT_EQ(info.wReason, c.reason);
        EXPECT_EQ(info.wReasonTag, c.tag);
        EXPECT_EQ(info.dwReasonValue, c.value);
    }
    th::Dir signed8 = th::Image(2, 1, 8, 1, 1, 1, 1, {{0x80, 0x7F}});
    signed8.entries.push_back(th::E(339, kShort, {2}));
    auto secs = th::DecodeAll(Lib(), th::Build1(signed8));
    ASSERT_EQ(secs.size(), 1u);
    EXPECT_FALSE(secs[0].bailedOut);
    EXPECT_EQ(secs[0].rows[0], (Bytes{0x80, 0x7F}));
}

}  // namespace
