// BigTIFF files (version 43: 8-byte offsets and counts, 20-byte entries,
// types LONG8 / SLONG8 / IFD8) through the routine table: a BigTIFF is
// delivered exactly as the same image written as classic TIFF; what lies
// beyond the host's 32-bit seek is refused cleanly and the rest still works.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;

using th::Lib;

constexpr uint16_t kShort = 3, kLong8 = 16, kSLong8 = 17, kIfd8 = 18;
constexpr uint64_t k4GiB = 0x100000000ull;

FLSECTIONINFO Info(th::Session &s) { return s.sectionRecord(); }

Bytes Ramp(size_t n, uint8_t mul) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * mul + 3);
    return b;
}

void ExpectSameSections(const std::vector<th::Section> &got, const std::vector<th::Section> &want,
                        const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].bailedOut, want[i].bailedOut) << what << ": section " << i + 1;
        EXPECT_EQ(std::memcmp(&got[i].header, &want[i].header, sizeof got[i].header), 0)
            << what << ": section " << i + 1;
        EXPECT_EQ(got[i].palette, want[i].palette) << what << ": section " << i + 1;
        EXPECT_EQ(got[i].rows, want[i].rows) << what << ": section " << i + 1;
        EXPECT_EQ(got[i].closingBreak, want[i].closingBreak) << what << ": section " << i + 1;
    }
}

// Directories whose values stand in the entry in a BigTIFF (5 to 8 bytes:
// three BitsPerSample, two strip offsets) and out of line in both; fields
// of the 8-byte types; SubIFDs as IFD8; several pages.
struct Case {
    const char *name;
    th::Tiff (*make)();
};

th::Tiff Grey2Strips() {
    th::Tiff t;
    t.dirs.push_back(th::Image(9, 4, 8, 1, 1, 1, 2, th::SplitRows(Ramp(36, 7), 9, 2)));
    return t;
}

th::Tiff Rgb3Strips() {
    th::Tiff t;
    t.dirs.push_back(th::Image(5, 5, 8, 3, 2, 32773 /* PackBits literal runs below */, 2, {}));
    const Bytes px = Ramp(75, 11);
    for (const Bytes &rows : th::SplitRows(px, 15, 2)) {
        Bytes s;
        for (size_t r = 0; r < rows.size(); r += 15) {
            s.push_back(14);
            s.insert(s.end(), rows.begin() + static_cast<std::ptrdiff_t>(r),
                     rows.begin() + static_cast<std::ptrdiff_t>(r + 15));
        }
        t.dirs[0].strips.push_back(s);
    }
    return t;
}

th::Tiff WideTypes() {
    // ImageWidth LONG8, ImageLength SLONG8, RowsPerStrip LONG8.
    th::Tiff t;
    th::Dir d = th::Image(6, 3, 8, 1, 1, 1, 3, {Ramp(18, 5)});
    for (th::Entry &e : d.entries) {
        if (e.tag == 256 || e.tag == 278) e.type = kLong8;
        if (e.tag == 257) e.type = kSLong8;
    }
    t.dirs.push_back(d);
    return t;
}

th::Tiff PaletteAndPages() {
    th::Tiff t;
    th::Dir pal = th::Image(4, 2, 4, 1, 3, 1, 2, {Ramp(4, 37)});
    std::vector<uint32_t> cmap;
    for (uint32_t i = 0; i < 48; i++) cmap.push_back(i * 1301);
    pal.entries.push_back(th::E(320, kShort, cmap));
    th::Entry sub = th::SubIfds(330, {1});
    sub.type = kIfd8;
    pal.entries.push_back(sub);
    t.dirs.push_back(pal);
    th::Dir child = th::Image(3, 2, 8, 1, 1, 1, 1, th::SplitRows(Ramp(6, 9), 3, 1));
    child.nextOffset = 0;
    t.dirs.push_back(child);
    t.dirs[0].nextDir = 2;
    t.dirs.push_back(th::Image(7, 1, 1, 1, 0, 1, 1, {Bytes{0xA5}}));
    return t;
}

TEST(BigTiff, DeliveredAsTheSameImageInClassicTiff) {
    const Case cases[] = {
        {"grey, 2 strips", Grey2Strips},
        {"RGB PackBits, 3 strips", Rgb3Strips},
        {"LONG8 and SLONG8 fields", WideTypes},
        {"palette, IFD8 SubIFD, 3 pages", PaletteAndPages},
    };
    for (const Case &c : cases)
        for (bool be : {false, true}) {
            const std::string what = std::string(c.name) + (be ? ", MM" : ", II");
            th::Tiff classic = c.make(), big = c.make();
            classic.bigEndian = big.bigEndian = be;
            big.big = true;
            // The 8-byte types exist in BigTIFF only: the classic twin holds them as LONG.
            for (th::Dir &d : classic.dirs)
                for (th::Entry &e : d.entries)
                    if (e.type == kLong8 || e.type == kSLong8 || e.type == kIfd8) e.type = 4;
            const auto want = th::DecodeAll(Lib(), th::Build(classic));
            ASSERT_FALSE(want.empty()) << what;
            for (const th::Section &s : want) ASSERT_FALSE(s.bailedOut) << what;
            ExpectSameSections(th::DecodeAll(Lib(), th::Build(big)), want, what);
        }
}

TEST(BigTiff, SectionRecordSaysBigTiff) {
    for (bool big : {false, true}) {
        th::Session s(Lib(), th::Build1(th::Image(4, 2, 8, 1, 1, 1, 2, {Ramp(8, 3)}), false, big));
        ASSERT_EQ(s.open(), 0);
        s.section();
        s.read();
        EXPECT_EQ((Info(s).dwFlags & FLSECT_BIGTIFF) != 0, big);
    }
}

// A directory the host's seek cannot reach fails with FLREASON_LIMIT, as the
// first directory and as the next one after a good page (which is still
// delivered, and the stream goes on past the refused one).
TEST(BigTiff, DirectoryBeyondReachIsRefusedWithTheLimitReason) {
    for (uint64_t at : {k4GiB + 16, uint64_t{0x80000010}, ~uint64_t{0} - 7}) {
        th::Tiff t;
        t.big = true;
        t.firstIfd = at;
        t.dirs.push_back(th::Image(4, 2, 8, 1, 1, 1, 2, {Ramp(8, 3)}));
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_EQ(s.rec.count(th::Event::BailOut), 1) << at;
        const FLSECTIONINFO info = Info(s);
        EXPECT_EQ(info.wReason, FLREASON_LIMIT) << at;
        EXPECT_NE(info.dwFlags & FLSECT_BIGTIFF, 0u) << at;
    }
    for (bool be : {false, true}) {
        th::Tiff t;
        t.big = true;
        t.bigEndian = be;
        t.dirs.push_back(th::Image(4, 2, 8, 1, 1, 1, 2, {Ramp(8, 3)}));
        t.dirs[0].nextOffset = 5 * k4GiB;
        const auto secs = th::DecodeAll(Lib(), th::Build(t));
        ASSERT_EQ(secs.size(), 2u) << be;
        EXPECT_FALSE(secs[0].bailedOut);
        EXPECT_EQ(secs[0].rows, th::SplitRows(Ramp(8, 3), 4, 1));
        EXPECT_EQ(secs[0].closingBreak, SO_BREAK_SECTION);
        EXPECT_TRUE(secs[1].bailedOut);
    }
}

// A strip beyond reach is as a strip past the end of the file: the
// section is delivered the same way, the other strips intact.
TEST(BigTiff, StripBeyondReachIsAStripPastTheEnd) {
    for (bool be : {false, true}) {
        auto make = [be](bool big, uint64_t secondStrip) {
            th::Tiff t;
            t.big = big;
            t.bigEndian = be;
            th::Dir d = th::Image(4, 4, 8, 1, 1, 1, 2, {Ramp(8, 3)});
            d.stripTags = th::StripTags::None;
            t.dirs.push_back(d);
            std::vector<uint32_t> offs;
            th::Build(t, &offs);
            // The first strip stands right after the header.
            const uint64_t first = big ? 16 : 8;
            const uint16_t type = big ? kLong8 : 4;
            th::Bytes field;
            for (uint64_t v : {first, secondStrip})
                for (int i = 0; i < (big ? 8 : 4); i++) {
                    const int shift = be ? 8 * ((big ? 7 : 3) - i) : 8 * i;
                    field.push_back(static_cast<uint8_t>(v >> shift));
                }
            t.dirs[0].entries.push_back(th::Raw(273, type, 2, field));
            t.dirs[0].entries.push_back(th::E(279, kShort, {8, 8}));
            return th::Build(t);
        };
        const auto want = th::DecodeAll(Lib(), make(false, 0x7FFFFF00u));
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(want[0].rows.size(), 4u);
        const Bytes ramp = Ramp(8, 3);
        EXPECT_EQ(want[0].rows[0], Bytes(ramp.begin(), ramp.begin() + 4));
        for (uint64_t far : {k4GiB, 3 * k4GiB + 2, uint64_t{0x80000000}})
            ExpectSameSections(th::DecodeAll(Lib(), make(true, far)), want, "strip at " + std::to_string(far));
    }
}

// An ImageLength beyond 65,535 rows is delivered as 65,535 rows with the
// rest held back, whichever integer type a BigTIFF stores it as; the
// section record gives the stored length (beyond 32 bits: 0xFFFFFFFF).
TEST(BigTiff, RowsBeyondSixteenBitsAreHeldBack) {
    constexpr uint16_t kLong = 4;
    struct {
        uint64_t length;
        uint16_t type;
        uint32_t recorded, heldBack;
    } const cases[] = {
        {70000, kLong8, 70000, 4465}, {65537, kLong8, 65537, 2},      {65535, kLong8, 65535, 0},
        {70000, kSLong8, 70000, 4465}, {70000, kLong, 70000, 4465},   {300, kLong8, 300, 0},
        {(uint64_t{1} << 32) + 5, kLong8, 0xFFFFFFFFu, 0xFFFFFFFFu - 65535},
    };
    for (bool be : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.length) + " type " + std::to_string(c.type) + (be ? " MM" : " II"));
            const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(c.length, 65535));
            th::Bytes length;
            const int size = c.type == kLong ? 4 : 8;
            for (int i = 0; i < size; i++)
                length.push_back(static_cast<uint8_t>(c.length >> (be ? 8 * (size - 1 - i) : 8 * i)));
            th::Dir d;
            d.entries = {th::E(256, kShort, {1}),  th::Raw(257, c.type, 1, length), th::E(258, kShort, {8}),
                         th::E(259, kShort, {1}),  th::E(262, kShort, {1}),
                         th::E(278, kLong, {0xFFFFFFFFu})};
            d.strips = {Ramp(rows, 1)};
            th::Session s(Lib(), th::Build1(d, be, true));
            ASSERT_EQ(s.open(), 0);
            s.section();
            ASSERT_EQ(s.rec.count(th::Event::Header), 1);
            EXPECT_EQ(s.rec.events[1].header.wImageLength, rows);
            s.read();
            EXPECT_EQ(s.rec.count(th::Event::Row), static_cast<int>(rows));
            const FLSECTIONINFO info = Info(s);
            EXPECT_EQ(info.dwImageLength, c.recorded);
            EXPECT_EQ(info.dwRowsHeldBack, c.heldBack);
            EXPECT_EQ(info.dwRowsDamaged, 0u);
        }
}

// Headers and directories that are no BigTIFF: the open fails, or the
// section, never a read past what was checked.
TEST(BigTiff, MalformedHeaderOrCountIsRefused) {
    const Bytes bad[] = {
        {'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0},  // offset size 4
        {'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0},  // reserved not 0
        {'M', 'M', 0, 43, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},  // offset size in the other byte order
    };
    for (const Bytes &b : bad) {
        th::Session s(Lib(), b);
        EXPECT_NE(s.open(), 0);
    }
    th::Tiff t;
    t.big = true;
    t.dirs.push_back(th::Image(4, 2, 8, 1, 1, 1, 2, {Ramp(8, 3)}));
    std::vector<uint32_t> offs;
    Bytes file = th::Build(t, &offs);
    file[offs[0] + 2] = 1;  // an entry count of 65,536 and more
    th::Session s(Lib(), file);
    ASSERT_EQ(s.open(), 0);
    s.section();
    EXPECT_EQ(s.rec.count(th::Event::BailOut), 1);
}

}  // namespace
