// Resource bounds through the loaded library: small files whose numbers
// claim huge images, strips or tag values.  However a file's numbers are
// set, the filter's memory (the platform layer's peak of live bytes) stays
// within one image's bound plus what is proportional to the file, and the
// calls it makes on the host's file stay proportional to the file's bytes
// plus the rows the host asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flplat_test.h"
#include "testhost.h"
#include "sweepcases.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;
using th::Event;

constexpr uint16_t kShort = 3, kLong = 4;

using th::Lib;

// An 8-bit grey image of width x length in one strip of the given bytes,
// with a directory the test can add to.
th::Dir Big(uint32_t width, uint32_t length, uint16_t compression, Bytes strip, uint16_t bps = 8) {
    th::Dir d;
    d.entries = {th::E(256, kLong, {width}),      th::E(257, kLong, {length}), th::E(258, kShort, {bps}),
                 th::E(259, kShort, {compression}), th::E(262, kShort, {1}),  th::E(278, kLong, {length})};
    d.strips = {std::move(strip)};
    return d;
}

struct BoundCase {
    const char *name;
    Bytes file;
    int rowsAsked;      // rows the host takes before it stops
    bool decodes;       // the section is expected to open
};

std::vector<BoundCase> Cases() {
    std::vector<BoundCase> v;
    // LZW: a 60,000 x 20,000 strip, more than one image's bound, of four
    // bytes: the decoded strip holds what they reach.
    v.push_back({"lzw strip over the bound, 4 bytes",
                 th::Build1(Big(60000, 20000, 5, {0x80, 0x00, 0x20, 0x40})), 2, true});
    // 300,000 bytes of codes can reach more than the bound: decoded in
    // turns, a band of rows held.
    v.push_back({"lzw strip over the bound, 300,000 bytes", th::Build1(Big(60000, 20000, 5, Bytes(300000, 0x80))), 2,
                 true});
    // The same picture, smaller, decodes.
    v.push_back({"lzw strip within the bound", th::Build1(Big(1000, 1000, 5, {0x80, 0x00, 0x20, 0x40})), 2, true});
    // PackBits: a strip of 65,535 x 16,400 decoded bytes is more than 1 GiB;
    // its two bytes reach one row.
    v.push_back({"packbits strip over the bound", th::Build1(Big(65535, 16400, 32773, {0xFF, 0x11})), 2, true});
    // Uncompressed rows are read one by one: no strip is held.
    v.push_back({"uncompressed 65535 x 65535", th::Build1(Big(65535, 65535, 1, Bytes(16, 0x5A))), 3, true});
    // Fax: one row of decoded memory, whatever the length.
    v.push_back({"g4 12288 x 65535", th::Build1(Big(12288, 65535, 4, Bytes(8, 0x00), 1)), 3, true});
    v.push_back({"mh 65535 x 65535", th::Build1(Big(65535, 65535, 2, Bytes(8, 0xFF), 1)), 3, true});
    {
        // A byte count far beyond the file: the compressed-strip block is
        // no larger than the file.
        th::Dir d = Big(64, 64, 5, {});
        d.stripTags = th::StripTags::None;
        d.entries.push_back(th::E(273, kLong, {8}));
        d.entries.push_back(th::E(279, kLong, {0xFFFFFFF0u}));
        v.push_back({"lzw byte count of 4 GiB", th::Build1(d), 2, true});
    }
    {
        // Tag values that the file does not hold are not allocated.
        th::Dir d = Big(64, 64, 1, Bytes(64, 1));
        d.entries.push_back(th::AtOffset(320, kShort, 0x3FFFFFFF, 8));
        d.entries.push_back(th::AtOffset(330, kLong, 0x0FFFFFFF, 8));
        d.entries.push_back(th::AtOffset(301, kShort, 0x7FFFFFFF, 8));
        v.push_back({"counts of a billion values", th::Build1(d), 2, false});
    }
    {
        // Many strips listed, each of 1 GiB claimed.
        th::Dir d = Big(4096, 65535, 32773, {});
        d.stripTags = th::StripTags::None;
        d.entries.pop_back();
        d.entries.push_back(th::E(273, kLong, std::vector<uint32_t>(200, 8)));
        d.entries.push_back(th::E(278, kShort, {1}));
        d.entries.push_back(th::E(279, kLong, std::vector<uint32_t>(200, 0x40000000u)));
        v.push_back({"200 strips of 1 GiB claimed", th::Build1(d), 3, true});
    }
    return v;
}

// Opens the file as a host does and reads its first section as far as the
// recorder's break answers let it; *opened: the section did not fail.
void ReadFirstSection(th::MemFile &file, th::Recorder &rec, bool *opened) {
    const VWRTNStag &r = Lib().rtns;
    HPROC p = r.AllocProc();
    ASSERT_NE(p, nullptr);
    SOFILE lf = nullptr;
    r.LocalUp(file.handle(), &lf, p);
    th::InstallRecorder(r, p, rec);
    SOFILTERINFOtag info{};
    ASSERT_EQ(r.StreamOpen(lf, FI_TIFF, "bounds.tif", &info, p), 0);
    r.StreamSection(lf, p);
    *opened = rec.count(Event::BailOut) == 0;
    if (*opened) r.StreamRead(lf, p);
    r.StreamClose(lf, p);
    HIOFILE back = nullptr;
    r.LocalDown(lf, &back, p);
    r.FreeProc(p);
}

TEST(Bounds, FileNumbersDoNotDriveMemoryOrWork) {
    for (const BoundCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        th::MemFile file(c.file);
        th::Recorder rec;
        int rows = 0;
        rec.breakAnswer = [&](uint16_t) -> uint16_t { return ++rows >= c.rowsAsked ? 1 : 0; };
        FlPlatResetPeakBytes();
        const uint64_t base = FlPlatLiveBytes();
        bool opened = false;
        ASSERT_NO_FATAL_FAILURE(ReadFirstSection(file, rec, &opened));

        EXPECT_EQ(opened, c.decodes);
        if (opened) {
            EXPECT_EQ(rec.count(Event::Row), c.rowsAsked);
        }
        const uint64_t ceiling = FL_IMAGE_MEMORY_LIMIT + 8 * static_cast<uint64_t>(c.file.size()) + (1u << 20);
        EXPECT_LE(FlPlatPeakBytes() - base, ceiling);
        const long hostCalls = file.reads + file.seeks + file.tells;
        EXPECT_LE(hostCalls, 200 + 4L * c.rowsAsked + static_cast<long>(c.file.size()) / 4);
        EXPECT_EQ(FlPlatLiveBlocks(), 0);
    }
}

// The table of small files that claim big images (sweepcases.h), through
// the loaded library: memory in proportion to the file's bytes plus one
// row, host calls in proportion to the file's bytes plus the rows read.
TEST(Bounds, SmallFileBigClaimHoldsWhatItsBytesReach) {
    constexpr uint64_t kMemPerByte = 4200;  // an LZW byte can reach 4096 decoded bytes
    constexpr uint64_t kMemFixed = 4u << 20;
    for (const sweep::Case &c : sweep::Cases()) {
        SCOPED_TRACE(c.name);
        th::MemFile file(c.file);
        th::Recorder rec;
        long rows = 0;
        rec.breakAnswer = [&](uint16_t) -> uint16_t { return ++rows >= c.rowsAsked ? 1 : 0; };
        FlPlatResetPeakBytes();
        const uint64_t base = FlPlatLiveBytes();
        bool opened = false;
        ASSERT_NO_FATAL_FAILURE(ReadFirstSection(file, rec, &opened));

        EXPECT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_EQ(rec.count(Event::Row), c.rowsAsked);
        }
        EXPECT_LE(FlPlatPeakBytes() - base, kMemPerByte * c.file.size() + rec.rowBytes + kMemFixed + c.heldBeyond);
        const long hostCalls = file.reads + file.seeks + file.tells;
        EXPECT_LE(hostCalls, 200 + 4L * c.rowsAsked + static_cast<long>(c.file.size()) / 4);
        EXPECT_EQ(FlPlatLiveBlocks(), 0);
    }
}

}  // namespace
