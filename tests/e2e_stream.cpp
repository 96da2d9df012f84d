// Streams end to end, through the routine table of the loaded library: open,
// sections with their headers and palettes, rows and breaks, the host's
// control of rows per read call, multi-directory files with SubIFDs, TIFF
// data inside a larger file, and pages that fail without hiding the pages
// after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "flplat_test.h"
#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;
using th::Event;

using th::Lib;

constexpr uint16_t kShort = 3, kLong = 4;

// Bytes in a row, rounded up to a whole byte: five 6-bit samples are 30 bits and take 4 bytes.
uint32_t RowBytes(uint32_t width, uint32_t bps, uint32_t spp) { return (width * bps * spp + 7) / 8; }

// Repeatable test bytes that differ with the seed. i x 37 alone would repeat after 256 bytes; the
// i >> 3 term shifts the next 256 by 32, so rows swapped or read from the wrong place show up.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 37 + seed * 101 + (i >> 3));
    return b;
}

// Cuts pixels into rows of bpr bytes. The size must be a whole multiple of bpr, and bpr must not
// be 0.
std::vector<Bytes> Rows(const Bytes &pixels, uint32_t bpr) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < pixels.size(); at += bpr) out.emplace_back(pixels.begin() + at, pixels.begin() + at + bpr);
    return out;
}

// An uncompressed image with its pixels.
struct Img {
    th::Dir dir;
    Bytes pixels;
    uint32_t bpr = 0;
};

// Builds the directory and keeps the packed pixels beside it, so a test can compare delivered rows
// with Rows(m.pixels, m.bpr). The strips hold rps rows each and are stored uncompressed.
Img MakeImage(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, uint16_t photometric, uint32_t rps,
              unsigned seed) {
    Img m;
    m.bpr = RowBytes(width, bps, spp);
    m.pixels = Pattern(static_cast<size_t>(m.bpr) * length, seed);
    m.dir = th::Image(width, length, bps, spp, photometric, 1, rps, th::SplitRows(m.pixels, m.bpr, rps));
    return m;
}

// Values for a ColorMap of n entries: n reds, n greens, n blues, each cut to 16 bits.
std::vector<uint32_t> ColorMapValues(uint32_t n, unsigned seed) {
    std::vector<uint32_t> v(3 * n);
    for (uint32_t i = 0; i < v.size(); i++) v[i] = (i * 0x1357u + seed * 0x0F0Fu) & 0xFFFFu;
    return v;
}

// All events as one line of text, for failure messages.
std::string Describe(const std::vector<Event> &ev) {
    std::string s;
    for (const Event &e : ev) s += th::EventText(e) + "; ";
    return s;
}

bool HasBailOut(const std::vector<Event> &ev, size_t from = 0) {
    for (size_t i = from; i < ev.size(); i++)
        if (ev[i].kind == Event::BailOut) return true;
    return false;
}

// ---- one image, every layout ------------------------------------------------

struct FormatCase {
    const char *name;
    uint32_t width, length;
    uint16_t bps, spp, photometric;
    uint32_t rps;
    bool bigEndian;
    bool colorMap;
    // The exact wImageFlags, not a mask: 8-bit grey WhiteIsZero is 0x42, the grey 0x02 with 0x40
    // added for photometric 0.
    uint16_t flags;
};

// Row counts often do not divide by RowsPerStrip, so the last strip is short: 5 rows in strips of
// 2 are 2, 2 and 1. Widths such as 13 pixels at 1 bit leave unused bits at the end of a row.
const FormatCase kFormats[] = {
    {"bilevel WhiteIsZero", 13, 5, 1, 1, 0, 2, false, false, 0x44},
    {"bilevel BlackIsZero MM", 9, 3, 1, 1, 1, 1, true, false, 0x04},
    {"grey 4-bit MM", 7, 4, 4, 1, 1, 3, true, false, 0x02},
    {"grey 6-bit", 5, 3, 6, 1, 1, 2, false, false, 0x02},
    {"grey 8-bit WhiteIsZero MM", 10, 6, 8, 1, 0, 4, true, false, 0x42},
    {"palette 1-bit", 11, 2, 1, 1, 3, 1, false, true, 0x08},
    {"palette 4-bit", 6, 3, 4, 1, 3, 3, false, true, 0x08},
    {"palette 8-bit MM", 4, 5, 8, 1, 3, 2, true, true, 0x08},
    {"RGB", 5, 4, 8, 3, 2, 3, false, false, 0x10},
    {"RGB MM", 3, 7, 8, 3, 2, 2, true, false, 0x10},
};

TEST(StreamFormats, ExactCallSequenceForEveryLayout) {
    for (const FormatCase &c : kFormats) {
        SCOPED_TRACE(c.name);
        Img m = MakeImage(c.width, c.length, c.bps, c.spp, c.photometric, c.rps, c.width);
        std::vector<uint32_t> cmap;
        if (c.colorMap) {
            // A palette image has 2 to the power of bps entries, so 4 bits need 16 entries and 48
            // values.
            cmap = ColorMapValues(1u << c.bps, c.length);
            m.dir.entries.push_back(th::E(320, kShort, cmap));
        }
        th::Session s(Lib(), th::Build1(m.dir, c.bigEndian));
        ASSERT_EQ(s.open(), 0);
        EXPECT_EQ(s.info.wFilterType, 4);
        EXPECT_EQ(s.info.wFilterCharSet, 1);
        EXPECT_STREQ(s.info.szFilterName, "TIFF");
        EXPECT_EQ(s.section(), 0);
        EXPECT_EQ(s.read(), 0);

        const std::vector<Event> &ev = s.rec.events;
        // The index moves on past each event as it is checked, so an extra, missing or misplaced
        // callback fails the test.
        size_t i = 0;
        ASSERT_GE(ev.size(), 2u) << Describe(ev);
        EXPECT_EQ(ev[i].kind, Event::SectionType);
        EXPECT_EQ(ev[i++].value, 4);
        ASSERT_EQ(ev[i].kind, Event::Header) << Describe(ev);
        const tagSOBITMAPHEADER &h = ev[i++].header;
        EXPECT_EQ(h.wStructSize, 20);
        EXPECT_EQ(h.wImageFlags, c.flags);
        EXPECT_EQ(h.wImageWidth, c.width);
        EXPECT_EQ(h.wImageLength, c.length);
        EXPECT_EQ(h.wTileWidth, c.width);
        // Uncompressed images announce one row per tile whatever their RowsPerStrip is.
        EXPECT_EQ(h.wTileLength, 1);
        EXPECT_EQ(h.wBitsPerPixel, c.bps * c.spp);
        EXPECT_EQ(h.wNPlanes, 1);
        // The directory has no resolution entries, which gives 0 in both directions.
        EXPECT_EQ(h.wHDpi, 0);
        EXPECT_EQ(h.wVDpi, 0);
        if (c.colorMap) {
            const uint32_t n = 1u << c.bps;
            ASSERT_EQ(ev[i++].kind, Event::StartPalette);
            for (uint32_t k = 0; k < n; k++, i++) {
                ASSERT_EQ(ev[i].kind, Event::PaletteEntry) << k;
                // The high byte of each 16-bit value is sent; green starts n values after red, and
                // blue 2n after it.
                EXPECT_EQ(ev[i].rgb[0], cmap[k] >> 8) << k;
                EXPECT_EQ(ev[i].rgb[1], cmap[n + k] >> 8) << k;
                EXPECT_EQ(ev[i].rgb[2], cmap[2 * n + k] >> 8) << k;
            }
            ASSERT_EQ(ev[i++].kind, Event::EndPalette);
        }
        const std::vector<Bytes> rows = Rows(m.pixels, m.bpr);
        for (uint32_t r = 0; r < c.length; r++) {
            // Two events are read in each turn, a row and its break, so both must exist before
            // they are indexed.
            ASSERT_LT(i + 1, ev.size()) << Describe(ev);
            ASSERT_EQ(ev[i].kind, Event::Row) << r;
            EXPECT_EQ(ev[i++].row, rows[r]) << "row " << r;
            ASSERT_EQ(ev[i].kind, Event::Break);
            // The break after the last row says the file has ended, in place of the scan line
            // break.
            EXPECT_EQ(ev[i++].value, r + 1 < c.length ? SO_BREAK_SCANLINE : SO_BREAK_EOF);
        }
        // No event may be left over after the closing break.
        EXPECT_EQ(i, ev.size()) << Describe(ev);

        // Nothing more once the file has ended.
        s.rec.clear();
        EXPECT_EQ(s.read(), 0);
        EXPECT_TRUE(s.rec.events.empty());
    }
}

TEST(StreamFormats, PaletteEdges) {
    // 0xFFFF gives 255, 0x00FF gives 0.
    {
        Img m = MakeImage(4, 1, 1, 1, 3, 1, 1);
        // Two entries, so the values are two reds, two greens, two blues. The low byte is dropped,
        // not rounded: 0x00FF gives 0 and 0x7FFF gives 0x7F.
        m.dir.entries.push_back(th::E(320, kShort, {0xFFFF, 0x00FF, 0x1234, 0x0000, 0x8000, 0x7FFF}));
        auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
        ASSERT_EQ(secs.size(), 1u);
        ASSERT_EQ(secs[0].palette.size(), 2u);
        EXPECT_EQ(secs[0].palette[0], (std::array<uint8_t, 3>{255, 0x12, 0x80}));
        EXPECT_EQ(secs[0].palette[1], (std::array<uint8_t, 3>{0, 0, 0x7F}));
    }
    // A ColorMap shorter than 3 x 2^B: what it holds is sent, the rest is 0.
    {
        Img m = MakeImage(4, 1, 4, 1, 3, 1, 2);
        // Ten values of the 48 that 16 entries need. They all fall among the reds, so green and
        // blue are 0 throughout. The 0x55 in the low bytes must not show.
        std::vector<uint32_t> partial;
        for (uint32_t k = 0; k < 10; k++) partial.push_back(0x0100u * (k + 1) + 0x55);
        m.dir.entries.push_back(th::E(320, kShort, partial));
        auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
        ASSERT_EQ(secs.size(), 1u);
        ASSERT_EQ(secs[0].palette.size(), 16u);
        for (uint32_t k = 0; k < 16; k++) {
            EXPECT_EQ(secs[0].palette[k][0], k < 10 ? k + 1 : 0) << k;
            EXPECT_EQ(secs[0].palette[k][1], 0) << k;
            EXPECT_EQ(secs[0].palette[k][2], 0) << k;
        }
        EXPECT_EQ(secs[0].rows.size(), 1u);
    }
    // A ColorMap of one value is held in the entry itself.
    {
        Img m = MakeImage(4, 1, 1, 1, 3, 1, 3);
        // One SHORT fits in the four value bytes of the entry, so it must be read from there and
        // not taken as an offset. It is the red of entry 0.
        m.dir.entries.push_back(th::E(320, kShort, {0xAB00}));
        auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
        ASSERT_EQ(secs.size(), 1u);
        ASSERT_EQ(secs[0].palette.size(), 2u);
        EXPECT_EQ(secs[0].palette[0], (std::array<uint8_t, 3>{0xAB, 0, 0}));
        EXPECT_EQ(secs[0].palette[1], (std::array<uint8_t, 3>{0, 0, 0}));
    }
    // 24 bits per pixel: the palette is opened and closed with no entry.
    {
        Img m = MakeImage(2, 2, 8, 3, 2, 1, 4);
        // The ColorMap does not turn the image into a palette one: its flags stay 0x10.
        m.dir.entries.push_back(th::E(320, kShort, {1, 2, 3, 4, 5, 6}));
        auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
        ASSERT_EQ(secs.size(), 1u);
        EXPECT_TRUE(secs[0].hasPalette);
        EXPECT_TRUE(secs[0].palette.empty());
        EXPECT_EQ(secs[0].header.wImageFlags, 0x10);
    }
}

TEST(StreamFormats, HeaderOfCompressedImages) {
    struct {
        const char *name;
        uint16_t bps, photometric, compression;
        uint32_t rps;
        // LZW and PackBits announce RowsPerStrip as the tile length, the fax compressions 1. The
        // fax cases also report 0x44 for either photometric, where PackBits bilevel BlackIsZero
        // reports 0x04.
        uint16_t flags, tileLength;
    } cases[] = {
        {"LZW grey, RowsPerStrip 8", 8, 1, 5, 8, 0x02, 8},
        {"PackBits palette, RowsPerStrip 4", 8, 3, 32773, 4, 0x08, 4},
        {"T.6 BlackIsZero", 1, 1, 4, 8, 0x44, 1},
        {"Modified Huffman BlackIsZero", 1, 1, 2, 8, 0x44, 1},
        {"T.4 WhiteIsZero", 1, 0, 3, 8, 0x44, 1},
        {"PackBits bilevel BlackIsZero", 1, 1, 32773, 8, 0x04, 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The test starts the section and reads no row, so the strips need only be present; their
        // bytes are not compared with anything.
        th::Dir d = th::Image(16, 20, c.bps, 1, c.photometric, c.compression, c.rps,
                              {Bytes{0x80, 0x00, 0x80}, Bytes{0x80, 0x00, 0x80}, Bytes{0x80, 0x00, 0x80}});
        th::Session s(Lib(), th::Build1(d));
        ASSERT_EQ(s.open(), 0);
        s.section();
        ASSERT_GE(s.rec.events.size(), 2u);
        ASSERT_EQ(s.rec.events[1].kind, Event::Header) << Describe(s.rec.events);
        EXPECT_EQ(s.rec.events[1].header.wImageFlags, c.flags);
        EXPECT_EQ(s.rec.events[1].header.wTileLength, c.tileLength);
    }
}

// FillOrder 2 describes the pixels themselves: uncompressed rows arrive
// with the bits of every byte reversed.
TEST(StreamFormats, FillOrder2ReversesUncompressedRows) {
    Img m = MakeImage(16, 3, 1, 1, 1, 2, 5);
    m.dir.entries.push_back(th::E(266, kShort, {2}));
    auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
    ASSERT_EQ(secs.size(), 1u);
    ASSERT_EQ(secs[0].rows.size(), 3u);
    // Moves bit b to bit 7 - b, so 0x01 becomes 0x80 and 0x16 becomes 0x68.
    auto mirror = [](uint8_t v) {
        uint8_t r = 0;
        for (int b = 0; b < 8; b++) r = static_cast<uint8_t>(r | (((v >> b) & 1) << (7 - b)));
        return r;
    };
    std::vector<Bytes> rows = Rows(m.pixels, m.bpr);
    for (size_t r = 0; r < 3; r++) {
        Bytes want = rows[r];
        for (auto &b : want) b = mirror(b);
        EXPECT_EQ(secs[0].rows[r], want) << r;
    }
    // FillOrder 1 leaves them as stored.
    Img p = MakeImage(16, 3, 1, 1, 1, 2, 5);
    // Same size and seed as the first image, so the stored rows are the same and only FillOrder
    // differs.
    p.dir.entries.push_back(th::E(266, kShort, {1}));
    auto plain = th::DecodeAll(Lib(), th::Build1(p.dir));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].rows, rows);
}

// ---- rows per read call ------------------------------------------------------

TEST(StreamRead, HostChoosesRowsPerCall) {
    for (int every : {1, 2, 3, 7, 100}) {
        SCOPED_TRACE(every);
        Img m = MakeImage(6, 7, 8, 1, 1, 3, 9);
        th::Session s(Lib(), th::Build1(m.dir));
        int seen = 0;
        // A nonzero answer to a break ends the read call. seen runs on across calls, so the host
        // stops after each group of rows and not after a count restarted by each call.
        s.rec.breakAnswer = [&](uint16_t) -> uint16_t { return ++seen % every == 0 ? 1 : 0; };
        ASSERT_EQ(s.open(), 0);
        s.section();
        std::vector<int> perCall;
        // Twenty calls are more than the seven rows can need, which keeps a reader that never runs
        // dry from looping for ever.
        for (int call = 0; call < 20; call++) {
            int before = s.rec.count(Event::Row);
            EXPECT_EQ(s.read(), 0);
            int got = s.rec.count(Event::Row) - before;
            if (got == 0) break;
            perCall.push_back(got);
        }
        std::vector<int> want;
        // Seven rows taken three at a time are 3, 3, 1; taken 100 at a time they come in a single
        // call.
        for (int left = 7; left > 0; left -= std::min(left, every)) want.push_back(std::min(left, every));
        EXPECT_EQ(perCall, want);
        EXPECT_EQ(s.rec.recordedRows(), Rows(m.pixels, m.bpr));
        // Stopping and resuming neither repeats nor loses a break: there is one for each row.
        EXPECT_EQ(s.rec.count(Event::Break), 7);
        EXPECT_EQ(s.rec.events.back().kind, Event::Break);
        EXPECT_EQ(s.rec.events.back().value, SO_BREAK_EOF);
    }
}

TEST(StreamRead, OneRowImageHasNoScanLineBreak) {
    Img m = MakeImage(3, 1, 8, 1, 1, 1, 2);
    th::Tiff t;
    t.dirs = {m.dir, m.dir};
    th::Session s(Lib(), th::Build(t));
    // The host asks to stop at each break, yet the single row must still be followed by its
    // closing break.
    s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    ASSERT_EQ(s.open(), 0);
    // Starting a section again after the first has ended moves to the second directory. The first
    // closes with the section break, the second, being last, with the end of file.
    for (uint16_t closing : {SO_BREAK_SECTION, SO_BREAK_EOF}) {
        s.rec.clear();
        s.section();
        s.read();
        // Section type, header, row and closing break.
        ASSERT_EQ(s.rec.events.size(), 4u) << Describe(s.rec.events);
        EXPECT_EQ(s.rec.events[2].kind, Event::Row);
        EXPECT_EQ(s.rec.events[3].kind, Event::Break);
        EXPECT_EQ(s.rec.events[3].value, closing);
        s.rec.clear();
        EXPECT_EQ(s.read(), 0) << "a read after the section's last row delivers nothing";
        EXPECT_TRUE(s.rec.events.empty());
    }
}

// ---- several directories ------------------------------------------------------

// A (SubIFDs a1, a2) -> B: the sections come as A, a2, a1, B.  The offsets
// may be stored as LONG or as IFD (13), as libtiff writes them.
TEST(StreamSections, SubIfdsComeRightAfterTheirDirectory) {
    // Both types take four bytes per value, so the same offsets can be stored under either.
    for (uint16_t type : {uint16_t{4}, uint16_t{13}})  // LONG, IFD
    for (bool be : {false, true}) {
        SCOPED_TRACE(testing::Message() << (be ? "MM" : "II") << " type " << type);
        th::Tiff t;
        t.bigEndian = be;
        Img A = MakeImage(4, 3, 8, 1, 1, 2, 1), a1 = MakeImage(5, 2, 8, 1, 1, 1, 2),
            a2 = MakeImage(6, 4, 4, 1, 1, 3, 3), B = MakeImage(7, 2, 8, 3, 2, 1, 4);
        // The numbers are positions in t.dirs, turned into file offsets when the file is built.
        th::Entry subs = th::SubIfds(330, {1, 2});
        subs.type = type;
        A.dir.entries.push_back(subs);
        A.dir.nextDir = 3;
        // A zero next offset ends the SubIFD's own chain, so a1 does not lead on to a2 a second
        // time.
        a1.dir.nextOffset = 0;
        a2.dir.nextOffset = 0;
        t.dirs = {A.dir, a1.dir, a2.dir, B.dir};
        auto secs = th::DecodeAll(Lib(), th::Build(t));
        ASSERT_EQ(secs.size(), 4u);
        // The pending directories form a stack: B is pushed first, then a1 and a2, and they are
        // taken off in the reverse order.
        const Img *want[] = {&A, &a2, &a1, &B};
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(secs[k].rows, Rows(want[k]->pixels, want[k]->bpr)) << k;
            EXPECT_EQ(secs[k].closingBreak, k < 3 ? SO_BREAK_SECTION : SO_BREAK_EOF) << k;
            EXPECT_FALSE(secs[k].bailedOut);
        }
        EXPECT_EQ(secs[1].header.wImageWidth, 6);
        EXPECT_EQ(secs[1].header.wBitsPerPixel, 4);
    }
}

// 25 SubIFDs and a next directory met with an empty stack: the next
// directory and the first 18 SubIFDs are queued, the rest dropped.
TEST(StreamSections, DirectoryStackHoldsNineteen) {
    th::Tiff t;
    // The widths identify the directories in the output: 2 for the main one, k + 2 for SubIFD k,
    // and 99 for the next directory.
    Img main = MakeImage(2, 1, 8, 1, 1, 1, 0);
    std::vector<uint32_t> subs;
    for (uint32_t k = 1; k <= 25; k++) subs.push_back(k);
    main.dir.entries.push_back(th::SubIfds(330, subs));
    main.dir.nextDir = 26;
    t.dirs.push_back(main.dir);
    for (uint32_t k = 1; k <= 25; k++) {
        Img sub = MakeImage(k + 2, 1, 8, 1, 1, 1, k);
        sub.dir.nextOffset = 0;
        t.dirs.push_back(sub.dir);
    }
    t.dirs.push_back(MakeImage(99, 1, 8, 1, 1, 1, 99).dir);
    auto secs = th::DecodeAll(Lib(), th::Build(t));
    // The main directory and the 19 queued ones.
    ASSERT_EQ(secs.size(), 20u);
    EXPECT_EQ(secs[0].header.wImageWidth, 2);
    // The last SubIFD queued comes first: section 1 is SubIFD 18 with width 20, section 18 is
    // SubIFD 1 with width 3. The next directory was pushed before them and so comes last.
    for (int k = 1; k <= 18; k++) EXPECT_EQ(secs[k].header.wImageWidth, 18 - (k - 1) + 2) << k;
    EXPECT_EQ(secs[19].header.wImageWidth, 99);
    EXPECT_EQ(secs[19].closingBreak, SO_BREAK_EOF);
}

TEST(StreamSections, SubIfdValuesOfZeroAreSkippedAndOneValueIsPushed) {
    th::Tiff t;
    Img A = MakeImage(3, 1, 8, 1, 1, 1, 1), s1 = MakeImage(4, 1, 8, 1, 1, 1, 2), B = MakeImage(5, 1, 8, 1, 1, 1, 3);
    // A single offset is held in the entry itself, not in a separate array.
    th::Entry sub = th::SubIfds(330, {1});
    A.dir.entries.push_back(sub);
    A.dir.nextDir = 2;
    s1.dir.nextOffset = 0;
    th::Dir zeros = MakeImage(6, 1, 8, 1, 1, 1, 4).dir;
    // Zero is no directory offset. Were these two queued, sections would follow this one and it
    // would not close with the end of file.
    zeros.entries.push_back(th::E(330, kLong, {0, 0}));
    t.dirs = {A.dir, s1.dir, B.dir, zeros};
    auto secs = th::DecodeAll(Lib(), th::Build(t));
    ASSERT_EQ(secs.size(), 4u);
    EXPECT_EQ(secs[0].header.wImageWidth, 3);
    EXPECT_EQ(secs[1].header.wImageWidth, 4);
    EXPECT_EQ(secs[2].header.wImageWidth, 5);
    EXPECT_EQ(secs[3].header.wImageWidth, 6);
    EXPECT_EQ(secs[3].closingBreak, SO_BREAK_EOF);
}

// ---- the file and its ids -------------------------------------------------------

TEST(StreamOpen, TiffInsideALargerFile) {
    th::Tiff t;
    t.bigEndian = true;
    Img A = MakeImage(5, 3, 8, 1, 1, 2, 7), B = MakeImage(3, 2, 1, 1, 0, 1, 8);
    t.dirs = {A.dir, B.dir};
    const Bytes tiff = th::Build(t);
    const Bytes eps = th::Embed(tiff, 4096, 0xC5);
    // Bytes 20 to 23 give the place of the TIFF data, low byte first even though the TIFF inside
    // is big-endian: 00 10 is 0x1000, or 4096.
    ASSERT_EQ(eps[20], 0x00);
    ASSERT_EQ(eps[21], 0x10);

    // Starts at a value no open is expected to give, so a status that was not written cannot pass
    // for success.
    int16_t st = 99;
    auto secs = th::DecodeAll(Lib(), eps, FI_EPSTIFF, &st);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(secs.size(), 2u);
    EXPECT_EQ(secs[0].rows, Rows(A.pixels, A.bpr));
    EXPECT_EQ(secs[1].rows, Rows(B.pixels, B.bpr));
    EXPECT_EQ(secs[1].header.wImageFlags, 0x44);

    // The same file is no TIFF file under id 1501.
    th::DecodeAll(Lib(), eps, FI_TIFF, &st);
    EXPECT_EQ(st, -1);
    // A plain TIFF opens under either id, its byte 20 unread.
    for (int16_t id : {FI_TIFF, FI_EPSTIFF}) {
        auto plain = th::DecodeAll(Lib(), tiff, id, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(plain.size(), 2u);
    }
    // Too short to hold the offset.
    Bytes shortFile(23, 0xC5);
    // The offset takes bytes 20 to 23, so a file needs at least 24 bytes to hold it.
    th::DecodeAll(Lib(), shortFile, FI_EPSTIFF, &st);
    EXPECT_EQ(st, -1);
    // An offset past the end: no header there.
    Bytes far = eps;
    // The third byte of the offset makes it 0x7F1000, over eight million and far past the end of
    // this file.
    far[22] = 0x7F;
    th::DecodeAll(Lib(), far, FI_EPSTIFF, &st);
    EXPECT_EQ(st, -1);
}

TEST(StreamOpen, FilterInfoIsFilledEvenWhenOpenFails) {
    th::Session s(Lib(), Bytes{'X', 'Y', 0, 0});
    EXPECT_EQ(s.open(), -1);
    EXPECT_EQ(s.info.wFilterType, 4);
    EXPECT_STREQ(s.info.szFilterName, "TIFF");
    // Nothing to deliver after a failed open.
    s.rec.clear();
    // Starting a section on a stream that did not open bails out, and a read after it returns 0
    // without calling the host.
    s.section();
    EXPECT_TRUE(HasBailOut(s.rec.events));
    s.rec.clear();
    EXPECT_EQ(s.read(), 0);
    EXPECT_TRUE(s.rec.events.empty());
}

// ---- rows the file does not have --------------------------------------------------

TEST(StreamRows, MissingRowsArriveAsZeros) {
    // ImageLength 4 with RowsPerStrip 1, but only two strips listed.
    {
        // Two rows are stored, then the entry for ImageLength (257) is replaced in place to claim
        // four.
        Img m = MakeImage(3, 2, 8, 1, 1, 1, 11);
        for (th::Entry &e : m.dir.entries)
            if (e.tag == 257) e = th::E(257, kShort, {4});
        auto secs = th::DecodeAll(Lib(), th::Build1(m.dir));
        ASSERT_EQ(secs.size(), 1u);
        std::vector<Bytes> want = Rows(m.pixels, m.bpr);
        // The rows without a strip are still delivered at full width, so the host gets as many
        // rows as the header announced.
        want.push_back(Bytes(3, 0));
        want.push_back(Bytes(3, 0));
        EXPECT_EQ(secs[0].rows, want);
        EXPECT_EQ(secs[0].closingBreak, SO_BREAK_EOF);
    }
    // Strip 1 is cut short by the end of the file; strip 2 starts beyond it.
    {
        Img m = MakeImage(4, 6, 8, 1, 1, 2, 12);
        th::Tiff t;
        th::Dir d = m.dir;
        // The strip offsets and byte counts are written by hand below, because two of the three
        // strips do not lie where a builder would put them. The first is at 8, right after the
        // file header.
        d.stripTags = th::StripTags::None;
        d.strips = {Bytes(m.pixels.begin(), m.pixels.begin() + 8)};
        auto withOffsets = [&](uint32_t tailAt) {
            th::Dir x = d;
            x.entries.push_back(th::E(273, kLong, {8, tailAt, 0x00FFFFF0}));
            x.entries.push_back(th::E(279, kLong, {8, 8, 8}));
            return x;
        };
        // Built once with offset 0 just to learn the file's size. The real offset takes the same
        // four bytes, so the second build has the same size and its tail begins exactly at end.
        t.dirs = {withOffsets(0)};
        const uint32_t end = static_cast<uint32_t>(th::Build(t).size());
        t.dirs = {withOffsets(end)};
        // Six bytes where strip 1 claims eight.
        t.tail = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        auto secs = th::DecodeAll(Lib(), th::Build(t));
        ASSERT_EQ(secs.size(), 1u);
        std::vector<Bytes> want = Rows(Bytes(m.pixels.begin(), m.pixels.begin() + 8), 4);
        want.push_back({0xA1, 0xA2, 0xA3, 0xA4});
        // The row that the end of the file cuts keeps its two bytes and is filled up with zeros.
        want.push_back({0xA5, 0xA6, 0, 0});
        want.push_back(Bytes(4, 0));
        want.push_back(Bytes(4, 0));
        EXPECT_EQ(secs[0].rows, want);
        EXPECT_FALSE(secs[0].bailedOut);
    }
}

// A 40-byte file that asks for an absurd row is refused at its section
// without the memory ever being asked for; one that asks for an absurd
// compressed strip is given memory for what its 4 bytes can reach.
TEST(StreamRows, AbsurdSizesFailTheSectionOrCostWhatTheBytesReach) {
    struct {
        const char *name;
        // At three bytes a pixel, 65535 pixels are 196,605 bytes a row and are refused, while
        // 21845 are exactly 65,535, the widest that passes. With 65535 rows in one strip that is
        // 4,294,836,225 bytes, just under 4 GiB.
        uint32_t width;
        uint16_t compression;
        bool opens;
    } cases[] = {{"row wider than 65535 bytes", 65535, 1, false},
                 {"LZW strip of 4 GiB", 21845, 5, true},
                 {"PackBits strip of 4 GiB", 21845, 32773, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Dir d = th::Image(c.width, 65535, 8, 3, 2, c.compression, 65535, {Bytes{0x80, 0, 0, 0}});
        // Taken before the session exists, so the session's own allocations count against the
        // limit below.
        const uint64_t bytesBefore = FlPlatLiveBytes();
        th::Session s(Lib(), th::Build1(d));
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_EQ(HasBailOut(s.rec.events), !c.opens) << Describe(s.rec.events);
        EXPECT_EQ(s.rec.count(Event::Header), c.opens ? 1 : 0);
        // Checked while the session is still open: starting the section may hold less than 1 MiB
        // more, though the strip claims nearly 4 GiB.
        EXPECT_LT(FlPlatLiveBytes(), bytesBefore + (1u << 20));
        // The cases that open are not read on, as only the cost of starting them matters here. The
        // refused one must deliver no row even when the host reads after the bail-out.
        if (c.opens) continue;
        s.rec.clear();
        EXPECT_EQ(s.read(), 0);
        EXPECT_EQ(s.rec.count(Event::Row), 0);
    }
}

}  // namespace
