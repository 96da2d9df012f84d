// The host kit's section loop as every host of this project runs it: the
// way past a failed section, the stop at a directory chain that loops, and
// the position record's bound on the queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Lib;

constexpr uint16_t kBlackIsZero = 1;   // PhotometricInterpretation
constexpr uint16_t kUncompressed = 1;  // Compression
constexpr uint16_t kNoSuchCompression = 99;

th::Dir Grey(uint8_t value) { return th::Image(4, 2, 8, 1, kBlackIsZero, kUncompressed, 2, {th::Bytes(8, value)}); }

// A directory the filter refuses.
th::Dir Refused() { return th::Image(4, 2, 8, 1, kBlackIsZero, kNoSuchCompression, 2, {th::Bytes(8, 0)}); }

struct Walked {
    hostkit::WalkResult result;
    std::vector<hostkit::SectionEnd> ends;
    std::vector<uint8_t> firstBytes;   // the first byte of each delivered section
};

Walked WalkFile(const th::Bytes &file, bool movePastFailed = true) {
    struct Collect : hostkit::Visitor {
        Walked *w;
        bool first = true;
        void Header(const tagSOBITMAPHEADER &) override { first = true; }
        void Row(const uint8_t *row, size_t) override {
            if (first) w->firstBytes.push_back(row[0]);
            first = false;
        }
        void Ended(hostkit::Stream &, const hostkit::SectionEnd &e) override { w->ends.push_back(e); }
    };
    Walked w;
    Collect c;
    c.w = &w;
    th::MemFile mem(file);
    hostkit::Stream s(Lib().rtns, mem.handle());
    hostkit::WalkOptions o;
    o.movePastFailed = movePastFailed;
    w.result = hostkit::Walk(s, FI_TIFF, c, o);
    return w;
}

TEST(HostKitWalk, MovesPastAFailedSectionToTheNextDirectory) {
    th::Tiff t;
    t.dirs = {Grey(10), Refused(), Grey(30)};
    Walked w = WalkFile(th::Build(t));
    ASSERT_TRUE(w.result.opened);
    EXPECT_EQ(w.result.sections, 3);
    EXPECT_EQ(w.result.failed, 1);
    EXPECT_FALSE(w.result.loop);
    ASSERT_EQ(w.ends.size(), 3u);
    EXPECT_TRUE(w.ends[0].ok);
    EXPECT_FALSE(w.ends[1].ok);
    EXPECT_TRUE(w.ends[2].ok);
    EXPECT_EQ(w.firstBytes, (std::vector<uint8_t>{10, 30}));

    // Told to stop there, it delivers the first section only.
    Walked stop = WalkFile(th::Build(t), false);
    EXPECT_EQ(stop.result.sections, 2);
    EXPECT_EQ(stop.firstBytes, (std::vector<uint8_t>{10}));
}

// A host that fails a section on its last row (a PNG that cannot be
// written, say) gets the next section all the same: with the section break
// the filter has already taken the next directory, and moving past the
// failed section once more would lose it.
TEST(HostKitWalk, ASectionFailedAfterItsBreakIsNotMovedPastTwice) {
    struct FailLastRow : hostkit::Visitor {
        std::vector<uint8_t> firstBytes;
        uint32_t rows = 0;
        int section = 0;
        void Header(const tagSOBITMAPHEADER &) override {
            rows = 0;
            section++;
        }
        void Row(const uint8_t *row, size_t) override {
            if (rows++ == 0) firstBytes.push_back(row[0]);
            if (section == 1 && rows == 2) failure = "cannot be written";
        }
    };
    th::Tiff t;
    t.dirs = {Grey(10), Grey(20), Grey(30)};
    th::MemFile mem(th::Build(t));
    hostkit::Stream s(Lib().rtns, mem.handle());
    FailLastRow v;
    const hostkit::WalkResult w = hostkit::Walk(s, FI_TIFF, v);
    EXPECT_EQ(w.failed, 1);
    EXPECT_EQ(w.sections, 3);
    EXPECT_EQ(v.firstBytes, (std::vector<uint8_t>{10, 20, 30}));
}

// A chain that leads back is stopped at the first directory met again,
// whether the loop closes on itself, on the first directory, or behind a
// failed section.
TEST(HostKitWalk, StopsAtADirectoryDeliveredBefore) {
    struct Case {
        const char *name;
        std::vector<th::Dir> dirs;
        uint32_t loopTo;   // the last directory's next
        int sections;      // delivered before the stop
    };
    const Case cases[] = {
        {"self", {Grey(1)}, 0, 1},
        {"to the first", {Grey(1), Grey(2), Grey(3)}, 0, 3},
        {"to the middle", {Grey(1), Grey(2), Grey(3)}, 1, 3},
        {"behind a failed one", {Grey(1), Refused(), Grey(3)}, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::Tiff t;
        t.dirs = c.dirs;
        t.dirs.back().nextDir = c.loopTo;
        Walked w = WalkFile(th::Build(t));
        EXPECT_TRUE(w.result.loop);
        EXPECT_EQ(w.result.sections, c.sections);
    }
}

// The recipe takes the last queued directory and clears the row and the
// fax position; a count of 0, or above the 19 the record documents, leaves
// the record alone.
TEST(HostKitWalk, MovePastFailedSectionKeepsToTheQueue) {
    struct Case {
        uint16_t count;
        bool moves;
    };
    const Case cases[] = {{0, false}, {1, true}, {19, true}, {20, false}, {0xFFFF, false}};
    th::Session s(Lib(), th::Build1(Grey(1)));
    ASSERT_EQ(s.open(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        tiff_save_data pos = s.save();
        for (uint32_t i = 0; i < 20; i++) pos.IfdStack[i] = 1000 + i;
        pos.IfdStackCount = c.count;
        pos.CurIfdOffset = 8;
        pos.CurRow = 5;
        pos.dwCmOffset = 7;
        pos.wCmBitOffset = 3;
        pos.bEndOfData = 1;
        Lib().rtns.SetData(&pos, s.hProc);
        EXPECT_EQ(hostkit::MovePastFailedSection(Lib().rtns, s.hProc), c.moves);
        tiff_save_data after{};
        Lib().rtns.GetData(&after, s.hProc);
        if (c.moves) {
            EXPECT_EQ(after.IfdStackCount, c.count - 1);
            EXPECT_EQ(after.CurIfdOffset, 1000u + c.count - 1);
            EXPECT_EQ(after.CurRow, 0u);
            EXPECT_EQ(after.dwCmOffset, 0u);
            EXPECT_EQ(after.wCmBitOffset, 0);
            EXPECT_EQ(after.bEndOfData, 0);
        } else {
            EXPECT_EQ(after.IfdStackCount, c.count);
            EXPECT_EQ(after.CurIfdOffset, 8u);
            EXPECT_EQ(after.CurRow, 5u);
        }
    }
}

}  // namespace
