// Host file access: the block routines over the host file block, the
// buffered reader that is the local file handle, and the open of a file
// found relative to another.  The host here is th::MemFile, whose reads can
// be made short, over- or under-reported, or failing at chosen calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockbalance.h"
#include "flio.h"
#include "flplat_test.h"
#include "testhost.h"

namespace {

// The i / 251 term keeps the bytes from repeating every 256, so data from a wrong offset shows.
// Bytes 0, 256, 2048 and 4096 would all be 0 from i * 7 alone; with the term they are 0, 1, 8 and
// 16.
th::Bytes Pattern(size_t n) {
    th::Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return b;
}

// Takes one byte the way a reader of the local file handle does.
int Getc(VXIOtag *v) {
    if (v->count > 0) {
        v->count--;
        return *v->chptr++;
    }
    // A refill hands out the first byte itself and has already counted it as taken, so it must not
    // be taken again here. It gives -1 when there is nothing to give.
    return vxfilbuf(v);
}

// The rule between calls: blocksize bytes are in the buffer, count of them are still to be taken,
// and chptr stands at the first of those. With blocksize 100 and count 99, chptr is buffer + 1; an
// empty reader has both at 0 and chptr at the start of the buffer.
void ExpectInvariant(const VXIOtag *v) {
    EXPECT_GE(v->count, 0);
    EXPECT_LE(static_cast<uint32_t>(v->count), v->blocksize);
    EXPECT_LE(v->blocksize, sizeof v->buffer);
    EXPECT_EQ(v->chptr, v->buffer + (v->blocksize - static_cast<uint32_t>(v->count)));
}

using FlioTest = BlockBalanceTest;

// A reader over a MemFile, freed at the end of the test.
struct Reader {
    // Must stay declared before v: members are built in this order, and v is made from
    // file.handle(). It is also destroyed after the destructor body has freed the reader.
    th::MemFile file;
    VXIOtag *v;
    explicit Reader(th::Bytes bytes) : file(std::move(bytes)), v(VwBlockToChar(file.handle())) {}
    ~Reader() {
        if (v) VwCharToBlock(v);
    }
    // Tests compare this sum before and after a step to show that the step was served from the
    // buffer alone.
    int calls() const { return file.reads + file.seeks + file.tells; }
};

// ---- block read -------------------------------------------------------------

struct ReadCase {
    const char *name;
    size_t fileSize;
    uint16_t ask;
    // How far the host's reported count is off: 20 under on a read of 50 bytes gives 30.
    uint32_t overReport, underReport;
    // The number of the read that fails, counted from 1; 0 lets all of them succeed.
    int failReadAt;
    // The count a failing read still claims. It is passed on up to the size of the request: 7
    // stays 7, but 100000 for a request of 20 becomes 20.
    uint32_t failedReadReports;
    // A short read is a success, 30 bytes of 50 giving 0, while a read that gets nothing at all is
    // -1.
    int16_t rc;
    uint16_t count;
};

TEST_F(FlioTest, BlockReadReportsTheCountWithinTheRequest) {
    const ReadCase cases[] = {
        {"whole", 100, 50, 0, 0, 0, 0, 0, 50},
        {"short at the end", 30, 50, 0, 0, 0, 0, 0, 30},
        {"over-reported", 100, 50, 1000, 0, 0, 0, 0, 50},
        {"over-reported past 16 bits", 100, 10, 70000, 0, 0, 0, 0, 10},
        {"under-reported", 100, 50, 0, 20, 0, 0, 0, 30},
        {"failed with a count", 100, 50, 0, 0, 1, 7, -1, 7},
        {"failed over-reporting", 100, 20, 0, 0, 1, 100000, -1, 20},
        {"nothing left", 0, 10, 0, 0, 0, 0, -1, 0},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        th::MemFile f(Pattern(c.fileSize));
        f.overReport = c.overReport;
        f.underReport = c.underReport;
        f.failReadAt = c.failReadAt;
        f.failedReadReports = c.failedReadReports;
        // Exactly the size of the request, so that a write past the request also leaves the
        // vector.
        std::vector<uint8_t> buf(c.ask);
        // A value no case expects, so a count that is never written shows up.
        uint16_t got = 0xBEEF;
        EXPECT_EQ(VwBlockRead(f.handle(), buf.data(), c.ask, &got), c.rc);
        EXPECT_EQ(got, c.count);
        // One host read for each call: a short read is reported as it is, not continued with a
        // second one.
        ASSERT_EQ(f.readSizes.size(), 1u);
        EXPECT_EQ(f.readSizes[0], c.ask);
    }
}

// A host file block whose procedures are all missing, and one whose open
// reports success without giving a handle and whose close fails.
int BadClose(HIOFILE) { return 1; }
// Returns 0 but leaves the handle it was pointed to unwritten.
int SilentOpen(HIOFILE *, uint32_t, void *, uint32_t) { return 0; }
HOSTFILEtag gEmptyBlock = {};
// The initializers go by position, with the close first and the open seventh, so this line depends
// on the member order of HOSTFILEtag.
HOSTFILEtag gOddBlock = {BadClose, nullptr, nullptr, nullptr, nullptr, nullptr, SilentOpen};

TEST_F(FlioTest, MissingHostOrProceduresFail) {
    for (HIOFILE h : {static_cast<HIOFILE>(nullptr), kBadHostFile, &gEmptyBlock}) {
        uint8_t b[4];
        // Starts away from 0 so that the check below proves the count is set even when there is no
        // host to ask.
        uint16_t got = 99;
        EXPECT_EQ(VwBlockRead(h, b, 4, &got), -1);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(VwBlockSeek(h, 0, 0), -1);
        EXPECT_EQ(VwBlockTell(h), -1);
        EXPECT_EQ(VwBlockClose(h), 0);
        EXPECT_EQ(VwBlockOpen(h, "a.tif", 0), kBadHostFile);
    }
}

// BadClose returns 1, yet the caller sees 0: a failed close cannot be noticed through
// VwBlockClose.
TEST_F(FlioTest, CloseReportsSuccessWhateverTheHostSays) { EXPECT_EQ(VwBlockClose(&gOddBlock), 0); }

// The host's return value alone does not decide: SilentOpen says 0, but with no handle written the
// open has to count as failed.
TEST_F(FlioTest, OpenThatGivesNoHandleFails) { EXPECT_EQ(VwBlockOpen(&gOddBlock, "a.tif", 0), kBadHostFile); }

// ---- block seek and tell ------------------------------------------------------

TEST_F(FlioTest, SeekPassesOriginAndOffsetAndTellReportsThePosition) {
    th::MemFile f(Pattern(100));
    // Origin 2 counts from the end: 100 - 4 = 96.
    EXPECT_EQ(VwBlockSeek(f.handle(), -4, 2), 0);
    EXPECT_EQ(f.pos, 96u);
    EXPECT_EQ(VwBlockTell(f.handle()), 96);
    EXPECT_EQ(VwBlockSeek(f.handle(), 5, 0), 0);
    EXPECT_EQ(VwBlockTell(f.handle()), 5);
    EXPECT_EQ(VwBlockSeek(f.handle(), -6, 0), -1) << "the host refuses a seek before the start";

    // The fail settings name a call by its number, so the count so far plus one picks the next
    // call.
    f.failSeekAt = f.seeks + 1;
    EXPECT_EQ(VwBlockSeek(f.handle(), 0, 0), -1);
    f.failTellAt = f.tells + 1;
    EXPECT_EQ(VwBlockTell(f.handle()), -1);
}

// The file stands at 0, so the bias is the position the host reports. 0x7FFFFFFF is the largest
// that fits int32_t. The two above it would turn negative if merely cast, 0xFFFFFFFE into -2, and
// callers test for exactly -1.
TEST_F(FlioTest, TellOutsideTheSignedRangeIsAFailure) {
    th::MemFile f(Pattern(10));
    f.tellBias = 0x7FFFFFFF;
    EXPECT_EQ(VwBlockTell(f.handle()), 0x7FFFFFFF);
    f.tellBias = 0x80000000LL;
    EXPECT_EQ(VwBlockTell(f.handle()), -1);
    f.tellBias = 0xFFFFFFFELL;
    EXPECT_EQ(VwBlockTell(f.handle()), -1);
}

// ---- open of a file relative to another ------------------------------------------

struct OpenCase {
    const char *name;
    const char *asked;  // the name of the second, type 9, open
};

// The base name starts after the last backslash, slash or colon, but a separator that is the very
// first character does not count. So "a/b:c\d" gives "d" and "dir/" gives an empty name, while
// "/name.tif" and ":" are asked for unchanged.
TEST_F(FlioTest, OpenFallsBackToTheBaseName) {
    const OpenCase cases[] = {
        {"dir\\sub/name.tif", "name.tif"},
        {"c:name.tif", "name.tif"},
        {"name.tif", "name.tif"},
        {"dir/", ""},
        {"\\name.tif", "\\name.tif"},
        {"/name.tif", "/name.tif"},
        {"a/b:c\\d", "d"},
        {":", ":"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Holds no files to find, so both opens fail and the log keeps the pair: type 1 with the
        // full name, then type 9 with the base name.
        th::MemFile ref;
        EXPECT_EQ(VwBlockOpen(ref.handle(), c.name, 0), kBadHostFile);
        std::vector<std::string> want = {std::string("1:") + c.name, std::string("9:") + c.asked};
        EXPECT_EQ(ref.openLog, want);
    }
}

TEST_F(FlioTest, OpenByNameOrBaseNameGivesTheFile) {
    th::MemFile ref;
    // This table answers the type 1 open by full name, and secondaryFiles answers the type 9 open
    // by base name.
    ref.namedFiles["dir/one.tif"] = {1, 2, 3};
    ref.secondaryFiles["two.tif"] = {4, 5};

    HIOFILE one = VwBlockOpen(ref.handle(), "dir/one.tif", 7);
    ASSERT_NE(one, kBadHostFile);
    EXPECT_EQ(th::MemFileOf(one)->data, (th::Bytes{1, 2, 3}));
    EXPECT_EQ(ref.openLog, (std::vector<std::string>{"1:dir/one.tif"})) << "found by name: no second open";

    HIOFILE two = VwBlockOpen(ref.handle(), "elsewhere\\two.tif", 0);
    ASSERT_NE(two, kBadHostFile);
    EXPECT_EQ(th::MemFileOf(two)->data, (th::Bytes{4, 5}));
    // The open relative to the reference file found the reference through
    // hRefFile of the record it was given.
    EXPECT_EQ(ref.openLog.back(), "9:two.tif");
}

TEST_F(FlioTest, EmptyNameFailsWithoutAskingTheHost) {
    th::MemFile ref;
    EXPECT_EQ(VwBlockOpen(ref.handle(), "", 0), kBadHostFile);
    EXPECT_EQ(VwBlockOpen(ref.handle(), nullptr, 0), kBadHostFile);
    EXPECT_EQ(ref.opens, 0);
}

// The prefix "d/" makes the base name differ from the full name, so the log tells the two opens
// apart. A base name of 255 characters is passed on, one of 256 is not.
TEST_F(FlioTest, BaseNameLongerThanTheRecordHoldsIsRefused) {
    th::MemFile ref;
    std::string fits(255, 'n');
    std::string tooLong(256, 'n');
    EXPECT_EQ(VwBlockOpen(ref.handle(), ("d/" + fits).c_str(), 0), kBadHostFile);
    ASSERT_EQ(ref.openLog.size(), 2u);
    EXPECT_EQ(ref.openLog[1], "9:" + fits) << "255 characters fit, whole";

    ref.openLog.clear();
    EXPECT_EQ(VwBlockOpen(ref.handle(), ("d/" + tooLong).c_str(), 0), kBadHostFile);
    // The full name is still tried; just the second open is withheld, since a shortened name could
    // match a different file.
    EXPECT_EQ(ref.openLog, (std::vector<std::string>{"1:d/" + tooLong})) << "no cut name is asked for";
}

// ---- the reader: make and free -----------------------------------------------

TEST_F(FlioTest, ReaderIsMadeEmptyAndFreedWithoutClosingTheFile) {
    th::MemFile f(Pattern(10));
    VXIOtag *v = VwBlockToChar(f.handle());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0);
    EXPECT_EQ(v->blocksize, 0u);
    EXPECT_EQ(v->blockoffset, 0u);
    EXPECT_EQ(v->hFile, f.handle());
    EXPECT_EQ(v->hThis, GlobalHandle(v));
    ExpectInvariant(v);
    EXPECT_EQ(FlPlatLiveBlocks(), live0 + 1);
    EXPECT_EQ(FlPlatLockedBlocks(), locked0) << "the reader is not a block locked across calls";
    EXPECT_TRUE(VxioIsLive(v));
    EXPECT_EQ(f.reads + f.seeks + f.tells, 0) << "making the reader does not touch the file";

    // Freeing the reader gives the handle back with the file still open, so closing it remains the
    // caller's task.
    EXPECT_EQ(VwCharToBlock(v), f.handle());
    EXPECT_EQ(f.closes, 0);
    EXPECT_FALSE(VxioIsLive(v));
}

TEST_F(FlioTest, ReaderAllocationOrLockFailureGivesNull) {
    th::MemFile f;
    FlPlatFailAlloc(1);
    EXPECT_EQ(VwBlockToChar(f.handle()), nullptr);
    // The failure set above was used up by the first call, so this call gets its block and fails
    // one step later, at the lock.
    FlPlatFailLock(1);
    EXPECT_EQ(VwBlockToChar(f.handle()), nullptr);
    // TearDown checks that the block of the failed lock was freed.
}

TEST_F(FlioTest, OnlyALiveReaderIsTakenForOne) {
    int notABlock[600] = {};
    EXPECT_EQ(VwCharToBlock(nullptr), nullptr);
    EXPECT_EQ(VwCharToBlock(reinterpret_cast<VXIOtag *>(notABlock)), nullptr);
    EXPECT_EQ(VwCharToBlock(kBadVxio), nullptr);
    // A small block of another kind is not read as a reader.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
    // A real, live block, so being live is not enough to pass. Its four bytes cannot hold the
    // reader's record, and reading the fields would run past its end.
    void *p = GlobalLock(h);
    EXPECT_FALSE(VxioIsLive(static_cast<VXIOtag *>(p)));
    EXPECT_EQ(VwCharToBlock(static_cast<VXIOtag *>(p)), nullptr);
    GlobalUnlock(h);
    GlobalFree(h);
}

// ---- the reader: refill ----------------------------------------------------------

struct HostCase {
    const char *name;
    uint32_t maxChunk, overReport, underReport;
    enum { Whole, Prefix, Bounded } expect;  // the file, a start of it, or just an end
};

// Byte after byte to the end, with hosts of every behaviour: a reader never
// leaves its buffer, keeps its invariant, and ends.  Where the host reports
// no more than it delivered, the bytes are the file's: all of them when it
// reports truly, a start of them when it under-reports (a last read reported
// as nothing ends the file early).
TEST_F(FlioTest, ReaderTakesTheWholeFileWhateverTheHostReports) {
    const HostCase cases[] = {
        {"plain", 0, 0, 0, HostCase::Whole},
        {"short reads", 700, 0, 0, HostCase::Whole},
        {"under-reported", 0, 0, 100, HostCase::Prefix},
        {"short and under-reported", 333, 0, 1, HostCase::Prefix},
        {"over-reported", 0, 5000, 0, HostCase::Bounded},
        {"short and over-reported", 1000, 500, 0, HostCase::Bounded},
    };
    const th::Bytes data = Pattern(5000);
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(data);
        ASSERT_NE(r.v, nullptr);
        r.file.maxChunk = c.maxChunk;
        r.file.overReport = c.overReport;
        r.file.underReport = c.underReport;
        th::Bytes got;
        for (int ch; (ch = Getc(r.v)) != -1;) {
            // Four times the file's size: a bound that turns an endless loop under an
            // over-reporting host into a failure.
            ASSERT_LE(got.size(), 20000u) << "the reader does not end";
            got.push_back(static_cast<uint8_t>(ch));
            EXPECT_EQ(VwCharTell(r.v), static_cast<int32_t>(got.size()));
            ExpectInvariant(r.v);
        }
        ExpectInvariant(r.v);
        if (c.expect == HostCase::Whole) {
            EXPECT_EQ(got, data);
        }
        if (c.expect == HostCase::Prefix) {
            ASSERT_LE(got.size(), data.size());
            // A read that delivers no more than underReport bytes is reported as empty and ends
            // the file, so that many bytes at most are lost. With 100 under, the position goes
            // 1948, 3896, 4900; the last 100 bytes are then reported as 0, leaving 4900 of 5000.
            EXPECT_GE(got.size(), data.size() - c.underReport);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        }
    }
}

TEST_F(FlioTest, RefillTakesWhatThereIsAndFailsAtTheEnd) {
    Reader r(Pattern(100));
    const th::Bytes data = Pattern(100);
    EXPECT_EQ(vxfilbuf(r.v), data[0]);
    EXPECT_EQ(r.v->blocksize, 100u);
    EXPECT_EQ(r.v->count, 99);
    ExpectInvariant(r.v);
    EXPECT_EQ(r.file.readSizes, (std::vector<uint32_t>{2048}));

    // Puts the reader at the end of its buffer by hand. Both fields must change together to keep
    // the invariant.
    r.v->count = 0;
    r.v->chptr = r.v->buffer + 100;
    EXPECT_EQ(vxfilbuf(r.v), -1);
    EXPECT_EQ(r.v->blocksize, 0u);
    // The position stays at the end of the file although the buffer is now empty: the failed
    // refill still moved past the 100 bytes already taken.
    EXPECT_EQ(VwCharTell(r.v), 100);
    ExpectInvariant(r.v);
}

TEST_F(FlioTest, RefillSeeksOnlyWhenTheHostIsElsewhere) {
    Reader r(Pattern(5000));
    EXPECT_NE(vxfilbuf(r.v), -1);
    EXPECT_EQ(r.file.seeks, 0) << "the host was where the buffer starts";
    EXPECT_EQ(r.file.tells, 1);

    r.file.pos = 17;  // someone else moved the host file
    r.v->count = 0;
    r.v->chptr = r.v->buffer + r.v->blocksize;
    // Byte 2048 of the pattern is 8 and byte 17 is 119, so a refill that read from where the host
    // was left would be noticed.
    EXPECT_EQ(vxfilbuf(r.v), Pattern(5000)[2048]);
    EXPECT_EQ(r.file.seeks, 1);

    // The host really is at 4096, the right place, but without a tell the reader cannot know that
    // and has to seek.
    r.file.failTellAt = r.file.tells + 1;  // a failed tell also seeks
    r.v->count = 0;
    r.v->chptr = r.v->buffer + r.v->blocksize;
    EXPECT_EQ(vxfilbuf(r.v), Pattern(5000)[4096]);
    EXPECT_EQ(r.file.seeks, 2);
}

TEST_F(FlioTest, FailedRefillLeavesAnEmptyReaderThatTriesAgain) {
    // A failing read that claims nothing, part of a buffer, and more than a buffer holds.
    for (uint32_t reported : {0u, 500u, 100000u}) {
        SCOPED_TRACE(reported);
        const th::Bytes data = Pattern(3000);
        Reader r(data);
        r.file.failReads = {2};
        r.file.failedReadReports = reported;
        // Uses up exactly the first refill of 2048 bytes, so the next Getc makes the second read,
        // the one set to fail.
        for (int i = 0; i < 2048; i++) ASSERT_EQ(Getc(r.v), data[static_cast<size_t>(i)]);
        EXPECT_EQ(Getc(r.v), -1) << "the second read fails, whatever it reports";
        EXPECT_EQ(r.v->blocksize, 0u);
        EXPECT_EQ(VwCharTell(r.v), 2048);
        ExpectInvariant(r.v);
        EXPECT_EQ(Getc(r.v), data[2048]) << "the next refill reads from the same place";
    }
}

// ---- the reader: seek ----------------------------------------------------------------

TEST_F(FlioTest, SeekInsideTheBufferDoesNotCallTheHost) {
    const th::Bytes data = Pattern(5000);
    Reader r(data);
    ASSERT_EQ(Getc(r.v), data[0]);
    int calls = r.calls();
    // The steps build on one another: 1000, then +500 is 1500, then -200 is 1300. The last goes to
    // 2047, the final byte of the buffer loaded by the first Getc.
    struct {
        int32_t offset;
        int16_t origin;
        int32_t at;
    } steps[] = {{1000, 0, 1000}, {500, 1, 1500}, {-200, 1, 1300}, {0, 0, 0}, {2047, 0, 2047}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at);
        EXPECT_EQ(VwCharSeek(r.v, s.offset, s.origin), 0);
        EXPECT_EQ(VwCharTell(r.v), s.at);
        ExpectInvariant(r.v);
        EXPECT_EQ(r.calls(), calls);
    }
    EXPECT_EQ(Getc(r.v), data[2047]);
    EXPECT_EQ(r.calls(), calls);
}

TEST_F(FlioTest, SeekOutsideTheBufferEmptiesItAndSeeksTheHost) {
    const th::Bytes data = Pattern(5000);
    // {where the buffer starts, the target}: one past the buffer, further
    // on, before it, past the end of the file.
    const uint32_t cases[][2] = {{0, 2048}, {0, 4999}, {2048, 3}, {2048, 2047}, {0, 6000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c[1]);
        Reader r(data);
        ASSERT_EQ(VwCharSeek(r.v, static_cast<int32_t>(c[0]), 0), 0);
        // The seek alone leaves the buffer empty; taking a byte loads it from c[0]. Starting at
        // 2048 it covers 2048 to 4095, which makes the target 2047 the byte just before it.
        ASSERT_EQ(Getc(r.v), data[c[0]]);
        int seeks = r.file.seeks;
        EXPECT_EQ(VwCharSeek(r.v, static_cast<int32_t>(c[1]), 0), 0);
        EXPECT_EQ(r.file.seeks, seeks + 1);
        EXPECT_EQ(r.v->blocksize, 0u);
        EXPECT_EQ(r.v->count, 0);
        EXPECT_EQ(VwCharTell(r.v), static_cast<int32_t>(c[1]));
        ExpectInvariant(r.v);
        // Seeking past the end succeeds; the lack of data shows only when the next byte is asked
        // for.
        EXPECT_EQ(Getc(r.v), c[1] < 5000 ? data[c[1]] : -1);
    }
}

TEST_F(FlioTest, SeekFromTheEndAsksTheHostWhereThatIs) {
    const th::Bytes data = Pattern(5000);
    Reader r(data);
    EXPECT_EQ(VwCharSeek(r.v, -10, 2), 0);
    EXPECT_EQ(VwCharTell(r.v), 4990);
    EXPECT_EQ(Getc(r.v), data[4990]);

    // A failing seek or tell of the end changes nothing in the reader.
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which);
        ASSERT_EQ(VwCharSeek(r.v, 4995, 0), 0);
        // The copied chptr still points into the buffer of r.v, not into that of the copy, so it
        // can be compared directly below.
        VXIOtag before = *r.v;
        if (which == 0) r.file.failSeekAt = r.file.seeks + 1;
        else r.file.failTellAt = r.file.tells + 1;
        // The target depends on where the end is. When the host cannot tell, there is no position
        // to move to, so the reader keeps its buffer and its place.
        EXPECT_EQ(VwCharSeek(r.v, -100, 2), -1);
        EXPECT_EQ(r.v->count, before.count);
        EXPECT_EQ(r.v->blocksize, before.blocksize);
        EXPECT_EQ(r.v->blockoffset, before.blockoffset);
        EXPECT_EQ(r.v->chptr, before.chptr);
        EXPECT_EQ(Getc(r.v), data[4995]);
    }
}

TEST_F(FlioTest, FailedSeekLeavesTheReaderEmptyAtTheTarget) {
    const th::Bytes data = Pattern(5000);
    Reader r(data);
    ASSERT_EQ(Getc(r.v), data[0]);
    r.file.failSeekAt = r.file.seeks + 1;
    // Here the target is known without the host, so the reader takes it on even though the host's
    // seek failed, unlike a failed seek from the end.
    EXPECT_EQ(VwCharSeek(r.v, 3000, 0), -1);
    EXPECT_EQ(r.v->blocksize, 0u);
    EXPECT_EQ(VwCharTell(r.v), 3000);
    ExpectInvariant(r.v);
    EXPECT_EQ(Getc(r.v), data[3000]) << "the next refill seeks there again";
}

// ---- a reader over a file found relative to another ------------------------------------

TEST_F(FlioTest, CharBlockOpenAndClose) {
    Reader ref(Pattern(10));
    ref.file.secondaryFiles["b.tif"] = {9, 8, 7};
    VXIOtag *v = VwCharBlockOpen(ref.v, "x:\\b.tif", 0);
    ASSERT_NE(v, kBadVxio);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Getc(v), 9);
    // Fetched before the close, because v is freed by it and can no longer be asked for its file.
    th::MemFile *child = th::MemFileOf(v->hFile);
    EXPECT_EQ(VwCharBlockClose(v), 0);
    EXPECT_EQ(child->closes, 1);
}

TEST_F(FlioTest, CharBlockOpenFailures) {
    Reader ref(Pattern(10));
    ref.file.secondaryFiles["b.tif"] = {1};
    EXPECT_EQ(VwCharBlockOpen(ref.v, "missing.tif", 0), kBadVxio);
    EXPECT_EQ(VwCharBlockOpen(ref.v, "", 0), kBadVxio);
    EXPECT_EQ(VwCharBlockOpen(nullptr, "b.tif", 0), kBadVxio);
    EXPECT_EQ(VwCharBlockOpen(kBadVxio, "b.tif", 0), kBadVxio);

    // The reader cannot be made: the file opened for it is closed again.
    FlPlatFailAlloc(1);
    EXPECT_EQ(VwCharBlockOpen(ref.v, "b.tif", 0), kBadVxio);
    // The one child is from the open just above: none of the earlier failures opened a file.
    ASSERT_EQ(ref.file.children.size(), 1u);
    EXPECT_EQ(ref.file.children[0]->closes, 1);

    EXPECT_EQ(VwCharBlockClose(nullptr), 0);
    EXPECT_EQ(VwCharBlockClose(kBadVxio), 0);
}

// ---- the POSIX host file ------------------------------------------------------------------

TEST_F(FlioTest, PosixHostFindsASecondaryNameBesideTheReferenceOnly) {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dirTemplate[] = "/tmp/fltiff-flio-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    auto write = [](const std::string &path, const char *text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        // Leaves only the lambda when it fails, not the test around it.
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    write(dir + "/ref.tif", "ref");
    write(dir + "/side.tif", "side");

    HIOFILE ref = th::PosixFileOpen((dir + "/ref.tif").c_str());
    ASSERT_NE(ref, nullptr);
    HIOFILE side = VwBlockOpen(ref, "Z:\\nowhere\\side.tif", 0);
    ASSERT_NE(side, kBadHostFile);
    char buf[8] = {};
    uint16_t got = 0;
    EXPECT_EQ(VwBlockRead(side, buf, sizeof buf, &got), 0);
    // Built from the reported count, so a wrong count changes the string as much as wrong bytes
    // would.
    EXPECT_EQ(std::string(buf, got), "side");
    VwBlockClose(side);

    // Only the base name counts: "/etc/passwd" asks for passwd beside the
    // reference, which is not there.
    for (const char *name : {"", ".", "..", "/etc/passwd", "sub/", "missing.tif"}) {
        SCOPED_TRACE(name);
        IOSPECSECONDARYtag spec{};
        spec.hRefFile = ref;
        std::snprintf(spec.szFileName, sizeof spec.szFileName, "%s", name);
        HIOFILE h = nullptr;
        // Calls the host's own open, so names that VwBlockOpen would refuse or cut down first
        // reach the host as they stand.
        EXPECT_NE(ref->pOpen(&h, IOTYPE_SECONDARY, &spec, 1), 0);
    }
    VwBlockClose(ref);
    std::remove((dir + "/ref.tif").c_str());
    std::remove((dir + "/side.tif").c_str());
    // Has to come last, since rmdir removes only an empty directory.
    rmdir(dir.c_str());
}

}  // namespace
