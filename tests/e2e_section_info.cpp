// The section record (VwGetInfo VWINFO_SECTION) through the routine table:
// the file's facts for a good section, the reason for one that fails, and
// the size handshake that lets the record grow.
#include <gtest/gtest.h>

#include <cstring>

#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;

using th::Lib;

constexpr uint16_t kShort = 3;

// Asks for the record with room bytes offered. The 0xAB filling shows which bytes the call left
// alone, and dwSize must be set after it, since the call reads the room from there. room has to be
// at least FLSECTIONINFO_MIN, or the call returns 0 and the check here fails.
FLSECTIONINFO Info(th::Session &s, uint32_t room = sizeof(FLSECTIONINFO)) {
    FLSECTIONINFO info;
    std::memset(&info, 0xAB, sizeof info);
    info.dwSize = room;
    const int32_t got = Lib().rtns.GetInfo(&info, VWINFO_SECTION, s.hProc);
    EXPECT_EQ(got, static_cast<int32_t>(std::min<uint32_t>(room, sizeof info)));
    return info;
}

TEST(SectionInfo, GoodSectionHasTheFilesFacts) {
    th::Dir d = th::Image(5, 3, 8, 1, 1, 1, 3, {Bytes(15, 0x40)});
    // ResolutionUnit (296) 2 is inches; the record repeats the file's value.
    d.entries.push_back(th::E(296, kShort, {2}));
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.wVersion, FLSECTIONINFO_VERSION);
    EXPECT_EQ(info.wStatus, 0);
    EXPECT_EQ(info.wReason, FLREASON_NONE);
    EXPECT_EQ(info.dwImageWidth, 5u);
    EXPECT_EQ(info.dwImageLength, 3u);
    EXPECT_EQ(info.wCompression, 1);
    EXPECT_EQ(info.wPhotometric, 1);
    EXPECT_EQ(info.wBitsPerSample, 8);
    EXPECT_EQ(info.wSamplesPerPixel, 1);
    EXPECT_EQ(info.wResolutionUnit, 2);
    EXPECT_EQ(info.dwRowsDamaged, 0u);
    EXPECT_STREQ(info.szDetail, "");
}

// A directory that must be refused, with the reason, tag and value the record has to give.
struct RefusalCase {
    const char *name;
    th::Dir dir;
    uint16_t reason, tag;
    uint32_t value;
};

TEST(SectionInfo, FailedSectionSaysWhy) {
    th::Dir noWidth = th::Image(4, 2, 8, 1, 1, 1, 2, {Bytes(8, 0)});
    // The entry is removed by position, so this relies on th::Image putting ImageWidth second.
    noWidth.entries.erase(noWidth.entries.begin() + 1);  // ImageWidth
    // Eight 17-bit samples are 136 bits, 17 bytes a row and 34 for two rows. A missing tag is
    // reported with value 0.
    const RefusalCase cases[] = {
        {"17-bit samples", th::Image(8, 2, 17, 1, 1, 1, 2, {Bytes(34, 0)}), FLREASON_LAYOUT, 258, 17},
        {"photometric 9", th::Image(4, 2, 8, 1, 9, 1, 2, {Bytes(8, 0)}), FLREASON_PHOTOMETRIC, 262, 9},
        {"no width", noWidth, FLREASON_DIRECTORY, 256, 0},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), th::Build1(c.dir));
        ASSERT_EQ(s.open(), 0);
        s.section();
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 1);
        const FLSECTIONINFO info = Info(s);
        EXPECT_NE(info.wStatus, 0);
        EXPECT_EQ(info.wReason, c.reason);
        EXPECT_EQ(info.wReasonTag, c.tag);
        EXPECT_EQ(info.dwReasonValue, c.value);
    }
}

// A refused directory followed by a good one: the reason of the first must not linger in the
// record of the second.
TEST(SectionInfo, NextSectionStartsAFreshRecord) {
    th::Tiff t;
    t.dirs.push_back(th::Image(8, 2, 17, 1, 1, 1, 2, {Bytes(34, 0)}));
    t.dirs.push_back(th::Image(4, 2, 8, 1, 1, 1, 2, {Bytes(8, 0)}));
    std::vector<uint32_t> offsets;
    th::Session s(Lib(), th::Build(t, &offsets));
    ASSERT_EQ(s.open(), 0);
    s.section();
    EXPECT_EQ(Info(s).wReason, FLREASON_LAYOUT);
    // Past the failed section as the host's recipe says.
    tiff_save_data pos = s.save();
    // The stack must hold just the next directory before it is popped below; popping an empty one
    // would index outside the array.
    ASSERT_EQ(pos.IfdStackCount, 1);
    pos.CurIfdOffset = pos.IfdStack[--pos.IfdStackCount];
    // The row position belongs to the directory being left, so it goes back to 0 before SetData
    // hands the position over.
    pos.CurRow = 0;
    Lib().rtns.SetData(&pos, s.hProc);
    s.section();
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.wStatus, 0);
    EXPECT_EQ(info.wReason, FLREASON_NONE);
    EXPECT_EQ(info.dwDirectory, offsets[1]);
}

TEST(SectionInfo, CopiesNoMoreThanTheCallerHasRoomFor) {
    th::Session s(Lib(), th::Build1(th::Image(8, 2, 17, 1, 1, 1, 2, {Bytes(34, 0)})));
    ASSERT_EQ(s.open(), 0);
    s.section();
    // Twelve bytes of room still cover the status and the reason; from byte 12 on, the 0xAB
    // filling must be untouched.
    const FLSECTIONINFO small = Info(s, 12);
    EXPECT_EQ(small.dwSize, 12u);
    EXPECT_NE(small.wStatus, 0);
    EXPECT_EQ(small.wReason, FLREASON_LAYOUT);
    uint8_t tail[sizeof(FLSECTIONINFO) - 12];
    std::memset(tail, 0xAB, sizeof tail);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&small) + 12, tail, sizeof tail), 0);

    FLSECTIONINFO tiny{};
    // One byte less than the smallest accepted size gets 0, meaning nothing was copied.
    tiny.dwSize = FLSECTIONINFO_MIN - 1;
    EXPECT_EQ(Lib().rtns.GetInfo(&tiny, VWINFO_SECTION, s.hProc), 0);
    EXPECT_EQ(Lib().rtns.GetInfo(&tiny, VWINFO_SECTION, nullptr), 0);
}

}  // namespace
