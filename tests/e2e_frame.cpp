// The library as a host sees it: loaded with dlopen, driven through the
// routine table that VwGetRtns fills.  The host here is written from the
// public header alone (a host file block over bytes in memory and output
// routines of its own); only the platform layer's counters, which no real
// host has, and the builder of test files come from elsewhere.  The
// exports themselves are checked by exports.cmake, the instance, the
// information items and the position record's copy by test_flctop.cpp.
// The public header first: it stands alone in C++ as it does in C.
#include "fltiff.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockbalance.h"
#include "flplat_test.h"
#include "mixedfiles.h"

namespace {

// ---- a host file block over bytes in memory --------------------------------

struct HostFile {
    HOSTFILEtag procs;  // first: the handle points here
    std::vector<uint8_t> data;
    // The next read starts here. It may lie past the end of data, because HfSeek accepts any
    // non-negative target.
    uint32_t pos;
    int reads, seeks, tells, closes, opens;
};

// The cast holds only while procs sits at offset 0 of HostFile, since handle() gives out the
// address of procs and every callback comes back through here.
HostFile *Of(HIOFILE h) { return reinterpret_cast<HostFile *>(h); }

// Only counts the call. The bytes stay in place, so a test can still read closes after the library
// has let go of the file.
int HfClose(HIOFILE h) {
    Of(h)->closes++;
    return 0;
}
int HfRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    HostFile *f = Of(h);
    f->reads++;
    // A position at or past the end gives 0 here; plain subtraction would wrap to a huge unsigned
    // count and the copy would run off the vector.
    uint32_t avail = f->pos < f->data.size() ? static_cast<uint32_t>(f->data.size()) - f->pos : 0;
    uint32_t n = count < avail ? count : avail;
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    *got = n;
    // A short read is a success, and only a read that yields nothing although bytes were asked for
    // fails. With 3 bytes and pos 2, a request for 5 copies 1, sets got to 1 and returns 0; the
    // next request gets 0 bytes and returns 1.
    return n == 0 && count != 0;
}
int HfSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    HostFile *f = Of(h);
    f->seeks++;
    // Origin 0 counts from the start, 1 from the current position, anything else from the end. The
    // sum is 64 bits wide so a negative offset cannot wrap: with 3 bytes, origin 2 and offset -1
    // lead to 2, while offset -4 gives -1, which is refused with pos unchanged.
    int64_t base = origin == 0 ? 0 : origin == 1 ? f->pos : static_cast<int64_t>(f->data.size());
    if (base + offset < 0) return 1;
    f->pos = static_cast<uint32_t>(base + offset);
    return 0;
}
int HfTell(HIOFILE h, uint32_t *pos) {
    Of(h)->tells++;
    *pos = Of(h)->pos;
    return 0;
}
int HfOpen(HIOFILE *, uint32_t, void *, uint32_t) { return 1; }

struct HostFileHolder {
    HostFile f{};
    explicit HostFileHolder(std::vector<uint8_t> bytes = {}) {
        f.procs.pClose = HfClose;
        f.procs.pRead = HfRead;
        f.procs.pSeek = HfSeek;
        f.procs.pTell = HfTell;
        f.procs.pOpen = HfOpen;
        f.data = std::move(bytes);
    }
    // The handle points into this object, so the holder must stay where it is and outlive every
    // library call that may use the handle.
    HIOFILE handle() { return &f.procs; }
    int calls() const { return f.reads + f.seeks + f.tells + f.closes + f.opens; }
};

// ---- the library -------------------------------------------------------------

struct FrameTest : BlockBalanceTest {
    void *dl = nullptr;
    VWRTNStag rtns{};

    // The library is loaded and its table filled before the base class sets up, and TearDown runs
    // the base class's checks before unloading, so the block counts are compared while the library
    // is still there. TearDown also runs when an ASSERT here fails, hence its test of dl.
    void SetUp() override {
        // RTLD_NOW makes an unresolved function symbol fail here, where dlerror can name it,
        // instead of at its first call. RTLD_LOCAL keeps the library's symbols out of the global
        // scope, so the tests reach them through dlsym on this handle.
        dl = dlopen(FLTIFF_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        auto get = reinterpret_cast<VWGETRTNSPROC>(dlsym(dl, "VwGetRtns"));
        ASSERT_NE(get, nullptr);
        get(&rtns, 19);
        BlockBalanceTest::SetUp();
    }
    void TearDown() override {
        BlockBalanceTest::TearDown();
        if (dl) dlclose(dl);
    }
    void *sym(const char *name) { return dlsym(dl, name); }
};

TEST_F(FrameTest, RoutineTableHoldsTheExportedRoutines) {
    const char *order[19] = {"VwStreamOpen", "VwStreamSection", "VwStreamRead", "VwStreamTell", "VwStreamSeek",
                             "VwGetInfo",    "VwGetData",       "VwSetData",    "VwLocalUp",    "VwLocalDown",
                             "VwAllocProc",  "VwFreeProc",      "VwSetUser",    "VwSetSoRtn",   "VwStreamClose",
                             nullptr,        nullptr,           "VwStreamReadRecord", "VwDoSpecial"};
    // The copy into slots further down relies on this: the struct must be exactly 19 pointers with
    // no padding for slot i to be the i-th member.
    static_assert(sizeof(VWRTNStag) == 19 * sizeof(void *), "19 routine pointers");
    auto get = reinterpret_cast<VWGETRTNSPROC>(sym("VwGetRtns"));
    // These values straddle the limit for the last slot: 18 must leave it alone, 19 just reaches
    // it, and 20 must not write more than 19 does.
    for (uint16_t last : {18, 19, 20}) {
        SCOPED_TRACE(last);
        VWRTNStag t;
        // The fill pattern tells a slot that was written from one that was skipped. Slots 15 and
        // 16 pass only if VwGetRtns stores null there itself.
        std::memset(&t, 0x5A, sizeof t);
        get(&t, last);
        void *slots[19];
        std::memcpy(slots, &t, sizeof slots);
        for (int i = 0; i < 18; i++) EXPECT_EQ(slots[i], order[i] ? sym(order[i]) : nullptr) << "slot " << i;
        if (last >= 19) {
            EXPECT_EQ(slots[18], sym("VwDoSpecial"));
        } else {
            void *untouched;
            std::memset(&untouched, 0x5A, sizeof untouched);
            EXPECT_EQ(slots[18], untouched) << "slot 18 is left as the host had it";
        }
    }
}

TEST_F(FrameTest, FileHandleIsWrappedAndHandedBackUntouched) {
    HostFileHolder file({1, 2, 3});
    HPROC p = rtns.AllocProc();
    ASSERT_NE(p, nullptr);
    SOFILE local = nullptr;
    rtns.LocalUp(file.handle(), &local, p);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(FlPlatLockedBlocks(), locked0) << "nothing stays locked between calls";
    rtns.SetUser(1, 2, p);
    HIOFILE back = nullptr;
    rtns.LocalDown(local, &back, p);
    EXPECT_EQ(back, file.handle());
    // The sum of all counters includes closes, so this also shows that LocalDown leaves the file
    // open for the host.
    EXPECT_EQ(file.calls(), 0) << "wrapping and unwrapping neither read nor close the file";
    rtns.FreeProc(p);
}

TEST_F(FrameTest, DoNothingRoutinesDoNothing) {
    HPROC p = rtns.AllocProc();
    HostFileHolder file;
    SOFILE local = nullptr;
    rtns.LocalUp(file.handle(), &local, p);
    // Both records start uninitialised and are compared byte for byte below, so the comparison
    // relies on VwGetData filling the whole record.
    tiff_save_data before, after;
    rtns.GetData(&before, p);
    EXPECT_EQ(rtns.StreamReadRecord(local, 5, p), 0);
    EXPECT_EQ(rtns.DoSpecial(local, 1, 2, 3, 4, 5, p), 0);
    // The routine table has no slot for these two, so they are looked up by name.
    auto getSection = reinterpret_cast<VWGETSECTIONDATAPROC>(sym("VwGetSectionData"));
    auto setSection = reinterpret_cast<VWSETSECTIONDATAPROC>(sym("VwSetSectionData"));
    char section[64] = {};
    EXPECT_EQ(getSection(section, p), 0);
    EXPECT_EQ(setSection(section, p), 0);
    rtns.GetData(&after, p);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(file.calls(), 0);
    HIOFILE back = nullptr;
    rtns.LocalDown(local, &back, p);
    rtns.FreeProc(p);
}

// ---- output routines of the header-only host ------------------------------------

// What one host saw.  User1 picks the host out of kMaxHosts; User2 must
// always be kUser2.
constexpr uint32_t kUser2 = 0xCAFEF00Du;
constexpr int kMaxHosts = 4;  // 0..3, one per test
struct Seen {
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> rows;
    // OnRow gets a bare pointer with no length, so OnHeader leaves the row size here for the rows
    // that follow. It is 0 until a header arrives.
    size_t rowBytes = 0;
    uint16_t scanAnswer = 0;
    int badUsers = 0;
};
// Output routines are plain functions that receive nothing of the host but its two user words, so
// what they record has to live in a global indexed by the first word.
Seen gSeen[kMaxHosts];

// A first word out of range gives null and the callbacks then record nothing, which keeps a wrong
// word from indexing past gSeen. A wrong second word is counted, but the call is still recorded.
Seen *Host(uint32_t u1, uint32_t u2) {
    if (u1 >= kMaxHosts) return nullptr;
    if (u2 != kUser2) gSeen[u1].badUsers++;
    return &gSeen[u1];
}
uint16_t OnBreak(uint16_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Seen *h = Host(u1, u2);
    if (!h) return 0;
    h->calls.push_back("break " + std::to_string(kind));
    // Only a scan line break can carry the answer that stops the read; every other break gets 0
    // whatever the test has set.
    return kind == SO_BREAK_SCANLINE ? h->scanAnswer : 0;
}
void OnSection(uint16_t type, uint32_t u1, uint32_t u2) {
    if (Seen *h = Host(u1, u2)) h->calls.push_back("section " + std::to_string(type));
}
void OnBail(uint16_t code, uint32_t u1, uint32_t u2) {
    if (Seen *h = Host(u1, u2)) h->calls.push_back("bail " + std::to_string(code));
}
void OnHeader(tagSOBITMAPHEADER *b, uint32_t u1, uint32_t u2) {
    if (Seen *h = Host(u1, u2)) {
        h->calls.push_back("header " + std::to_string(b->wImageWidth) + "x" + std::to_string(b->wImageLength));
        // Rounds the bits up to whole bytes: 3 pixels of 8 bits give (24 + 7) / 8 = 3, and 10
        // pixels of 1 bit give 17 / 8 = 2.
        h->rowBytes = (static_cast<size_t>(b->wImageWidth) * b->wBitsPerPixel + 7) / 8;
    }
}
uint16_t OnRow(uint8_t *row, uint32_t u1, uint32_t u2) {
    if (Seen *h = Host(u1, u2)) {
        h->calls.push_back("row");
        h->rows.emplace_back(row, row + h->rowBytes);
    }
    return 0;
}

// A host that installs its routines as the header says.
struct HeaderHost {
    VWRTNStag &rtns;
    HostFileHolder file;
    HPROC p = nullptr;
    SOFILE local = nullptr;
    uint32_t index;

    // The order matters: LocalUp drops routines installed earlier, so SetSoRtn has to follow it.
    // ASSERT cannot be used in a constructor, so a test that needs p and local to be non-null
    // checks them itself.
    HeaderHost(VWRTNStag &r, std::vector<uint8_t> bytes, uint32_t i) : rtns(r), file(std::move(bytes)), index(i) {
        gSeen[index] = Seen{};
        p = rtns.AllocProc();
        rtns.LocalUp(file.handle(), &local, p);
        rtns.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&OnBreak), p);
        rtns.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&OnSection), p);
        rtns.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&OnBail), p);
        rtns.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&OnHeader), p);
        rtns.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&OnRow), p);
        rtns.SetUser(index, kUser2, p);
    }
    Seen &seen() { return gSeen[index]; }
    // Hands the file back and frees the instance; closes the stream first
    // unless told not to.
    void end(bool close = true) {
        if (close) rtns.StreamClose(local, p);
        HIOFILE back = nullptr;
        rtns.LocalDown(local, &back, p);
        EXPECT_EQ(back, file.handle());
        rtns.FreeProc(p);
        // Marks the host as ended, so the destructor does not free the instance a second time. The
        // destructor does the work when a failed ASSERT leaves the test early.
        p = nullptr;
    }
    ~HeaderHost() {
        if (p) end();
    }
};

TEST_F(FrameTest, HostFromTheHeaderAloneReadsAFileThroughItsHandle) {
    {
        HeaderHost h(rtns, mixed::TwoPages(), 0);
        ASSERT_NE(h.p, nullptr);
        ASSERT_NE(h.local, nullptr);
        SOFILTERINFOtag info{};
        ASSERT_EQ(rtns.StreamOpen(h.local, FI_TIFF, "two.tif", &info, h.p), 0);
        EXPECT_STREQ(info.szFilterName, "TIFF");
        EXPECT_GT(h.file.f.reads, 0) << "the filter read through the host's procedures";
        for (int page = 0; page < 2; page++) {
            EXPECT_EQ(rtns.StreamSection(h.local, h.p), 0);
            EXPECT_EQ(rtns.StreamRead(h.local, h.p), 0);
            EXPECT_EQ(FlPlatLockedBlocks(), locked0) << "nothing stays locked between calls";
        }
        // Break 8 comes between the two rows of a page, never after the last one. There break 3
        // follows if another page is to come, and break 2 at the end of the file.
        EXPECT_EQ(h.seen().calls,
                  (std::vector<std::string>{"section 4", "header 3x2", "row", "break 8", "row", "break 3", "section 4",
                                            "header 3x2", "row", "break 8", "row", "break 2"}));
        EXPECT_EQ(h.seen().rows, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}));
        EXPECT_EQ(h.seen().badUsers, 0) << "every output call had the host's user words";
        h.end();
        EXPECT_EQ(h.file.f.closes, 0);
    }
}

int gTrapCalls = 0;
void Trap() { gTrapCalls++; }

// The filter calls no routine but its eight, and a routine installed before
// VwLocalUp is dropped by it.
TEST_F(FrameTest, OnlyTheEightRoutinesAreCalledAndOnlyIfInstalledAfterLocalUp) {
    const int called[] = {SO_PUTBREAK,        SO_PUTSECTIONTYPE, SO_BAILOUT,    SO_PUTBITMAPHEADER,
                          SO_STARTPALETTE,    SO_PUTPALETTEENTRY, SO_ENDPALETTE, SO_PUTSCANLINEDATA};
    for (int before = 0; before < 2; before++) {
        SCOPED_TRACE(before ? "installed before VwLocalUp" : "installed after");
        HostFileHolder file(mixed::TwoPages());
        HPROC p = rtns.AllocProc();
        SOFILE local = nullptr;
        // Cleared on each pass, or the zeros expected of the second pass would meet the first
        // pass's records.
        gSeen[2] = Seen{};
        // Of the eight routines only two are installed and the other six stay unset, while every
        // other number up to 64 gets the trap. With no header routine rowBytes stays 0, so the
        // rows are recorded empty and only their number can be checked.
        auto install = [&] {
            for (int n = 1; n <= 64; n++)
                if (std::find(std::begin(called), std::end(called), n) == std::end(called))
                    rtns.SetSoRtn(static_cast<int16_t>(n), &Trap, p);
            rtns.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&OnSection), p);
            rtns.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&OnRow), p);
            rtns.SetUser(2, kUser2, p);
        };
        if (before) install();
        rtns.LocalUp(file.handle(), &local, p);
        if (!before) install();
        gTrapCalls = 0;
        SOFILTERINFOtag info{};
        ASSERT_EQ(rtns.StreamOpen(local, FI_TIFF, "two.tif", &info, p), 0);
        for (int page = 0; page < 2; page++) {
            rtns.StreamSection(local, p);
            rtns.StreamRead(local, p);
        }
        EXPECT_EQ(gTrapCalls, 0);
        EXPECT_EQ(gSeen[2].rows.size(), before ? 0u : 4u);
        EXPECT_EQ(gSeen[2].calls.size(), before ? 0u : 6u) << "two sections, four rows";
        rtns.StreamClose(local, p);
        HIOFILE back = nullptr;
        rtns.LocalDown(local, &back, p);
        rtns.FreeProc(p);
    }
}

TEST_F(FrameTest, InstanceFreedMidSectionWithoutCloseLeavesNoBlock) {
    HeaderHost h(rtns, mixed::TwoPages(), 1);
    h.seen().scanAnswer = 1;  // stop after the first row
    SOFILTERINFOtag info{};
    ASSERT_EQ(rtns.StreamOpen(h.local, FI_TIFF, "two.tif", &info, h.p), 0);
    rtns.StreamSection(h.local, h.p);
    rtns.StreamRead(h.local, h.p);
    EXPECT_EQ(h.seen().rows.size(), 1u);
    // Guards the test against passing for nothing: there must be section blocks still live for the
    // freeing below to prove anything.
    EXPECT_GT(FlPlatLiveBlocks(), live0 + 2) << "the section holds blocks of its own";
    // Skips StreamClose, so LocalDown and FreeProc alone have to release what the interrupted
    // section holds.
    h.end(false);
    // TearDown checks that the image's blocks went with the instance.
}

}  // namespace
