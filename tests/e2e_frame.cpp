// The library as a host sees it: loaded with dlopen, driven through the
// routine table that VwGetRtns fills.  The host here is written from the
// public header alone (a host file block over bytes in memory and output
// routines of its own); only the platform layer's counters, which no real
// host has, and the builder of test files come from elsewhere.  Last, the
// test host's decode runs on several threads at once.
// The public header first: it stands alone in C++ as it does in C.
#include "fltiff.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flplat_test.h"
#include "testhost.h"
#include "tiffbuild.h"

namespace {

// ---- a host file block over bytes in memory --------------------------------

struct HostFile {
    HOSTFILEtag procs;  // first: the handle points here
    std::vector<uint8_t> data;
    uint32_t pos;
    int reads, seeks, tells, closes, opens;
};

HostFile *Of(HIOFILE h) { return reinterpret_cast<HostFile *>(h); }

int HfClose(HIOFILE h) {
    Of(h)->closes++;
    return 0;
}
int HfRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    HostFile *f = Of(h);
    f->reads++;
    uint32_t avail = f->pos < f->data.size() ? static_cast<uint32_t>(f->data.size()) - f->pos : 0;
    uint32_t n = count < avail ? count : avail;
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    *got = n;
    return n == 0 && count != 0;
}
int HfSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    HostFile *f = Of(h);
    f->seeks++;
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
    HIOFILE handle() { return &f.procs; }
    int calls() const { return f.reads + f.seeks + f.tells + f.closes + f.opens; }
};

// ---- the library -------------------------------------------------------------

const char *const kExports[20] = {
    "VwAllocProc",      "VwDoSpecial",      "VwFreeProc",         "VwGetData",       "VwGetInfo",
    "VwGetRtns",        "VwGetSectionData", "VwLocalDown",        "VwLocalUp",       "VwSetData",
    "VwSetSectionData", "VwSetSoRtn",       "VwSetUser",          "VwStreamClose",   "VwStreamOpen",
    "VwStreamRead",     "VwStreamReadRecord", "VwStreamSection",  "VwStreamSeek",    "VwStreamTell",
};

struct FrameTest : ::testing::Test {
    void *dl = nullptr;
    VWRTNStag rtns{};
    long live0 = 0, locked0 = 0;

    void SetUp() override {
        dl = dlopen(FLTIFF_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        auto get = reinterpret_cast<VWGETRTNSPROC>(dlsym(dl, "VwGetRtns"));
        ASSERT_NE(get, nullptr);
        get(&rtns, 19);
        FlPlatResetCounts();
        live0 = FlPlatLiveBlocks();
        locked0 = FlPlatLockedBlocks();
    }
    void TearDown() override {
        FlPlatResetCounts();
        EXPECT_EQ(FlPlatLiveBlocks(), live0) << "a block was left live";
        EXPECT_EQ(FlPlatLockedBlocks(), locked0) << "a block was left locked";
        if (dl) dlclose(dl);
    }
    void *sym(const char *name) { return dlsym(dl, name); }
};

TEST_F(FrameTest, TheTwentyRoutinesAreExportedByName) {
    for (const char *name : kExports) EXPECT_NE(sym(name), nullptr) << name;
    EXPECT_EQ(sym("SODummy"), nullptr);
    EXPECT_EQ(sym("VwBlockRead"), nullptr);
    EXPECT_EQ(sym("VwTiffId"), nullptr);
}

TEST_F(FrameTest, RoutineTableHoldsTheExportedRoutines) {
    const char *order[19] = {"VwStreamOpen", "VwStreamSection", "VwStreamRead", "VwStreamTell", "VwStreamSeek",
                             "VwGetInfo",    "VwGetData",       "VwSetData",    "VwLocalUp",    "VwLocalDown",
                             "VwAllocProc",  "VwFreeProc",      "VwSetUser",    "VwSetSoRtn",   "VwStreamClose",
                             nullptr,        nullptr,           "VwStreamReadRecord", "VwDoSpecial"};
    static_assert(sizeof(VWRTNStag) == 19 * sizeof(void *), "19 routine pointers");
    auto get = reinterpret_cast<VWGETRTNSPROC>(sym("VwGetRtns"));
    for (uint16_t last : {18, 19, 20}) {
        SCOPED_TRACE(last);
        VWRTNStag t;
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

TEST_F(FrameTest, InstancesAreMadeAndFreed) {
    HPROC a = rtns.AllocProc();
    HPROC b = rtns.AllocProc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(FlPlatLiveBlocks(), live0 + 2);
    rtns.FreeProc(a);
    rtns.FreeProc(a);  // no longer an instance: ignored
    rtns.FreeProc(nullptr);
    int notAnInstance = 0;
    rtns.FreeProc(reinterpret_cast<HPROC>(&notAnInstance));
    EXPECT_EQ(FlPlatLiveBlocks(), live0 + 1);
    rtns.FreeProc(b);
}

TEST_F(FrameTest, InstanceThatCannotBeAllocatedIsNull) {
    for (int which = 0; which < 2; which++) {
        if (which == 0) FlPlatFailAlloc(1);
        else FlPlatFailLock(1);
        EXPECT_EQ(rtns.AllocProc(), nullptr);
        FlPlatResetCounts();
    }
}

TEST_F(FrameTest, EveryInformationIdAnswers) {
    struct {
        uint16_t id;
        uint32_t value;  // of the first 16 bits (32 for the marker)
    } items[] = {{1, 1636}, {2, 2660}, {3, 444}, {4, 400}, {5, 410}, {6, 2}, {7, 1501}, {10, 0}, {11, 0}};
    for (const auto &it : items) {
        uint16_t v[2] = {0xEEEE, 0xEEEE};
        EXPECT_EQ(rtns.GetInfo(v, it.id, nullptr), 1) << it.id;
        EXPECT_EQ(v[0], it.value) << it.id;
        if (it.id == VWINFO_IDS) EXPECT_EQ(v[1], 1504);
        else EXPECT_EQ(v[1], 0xEEEE) << it.id;
    }
    uint16_t save = 0;
    rtns.GetInfo(&save, VWINFO_SAVESIZE, nullptr);
    EXPECT_EQ(save, sizeof(tiff_save_data));

    char date[12] = {}, time[9] = {};
    EXPECT_EQ(rtns.GetInfo(date, VWINFO_DATE, nullptr), 1);
    EXPECT_EQ(rtns.GetInfo(time, VWINFO_TIME, nullptr), 1);
    EXPECT_EQ(std::strlen(date), 11u);
    EXPECT_EQ(std::strlen(time), 8u);
    uint32_t marker = 0;
    EXPECT_EQ(rtns.GetInfo(&marker, VWINFO_MARKER, nullptr), 1);
    EXPECT_EQ(marker, VWINFO_MARKER_VALUE);

    uint32_t untouched = 0x12345678;
    EXPECT_EQ(rtns.GetInfo(&untouched, 13, nullptr), 0);
    EXPECT_EQ(untouched, 0x12345678u);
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
    EXPECT_EQ(file.calls(), 0) << "wrapping and unwrapping neither read nor close the file";
    rtns.FreeProc(p);
}

TEST_F(FrameTest, LocalHandleThatCannotBeAllocatedIsNull) {
    HostFileHolder file;
    HPROC p = rtns.AllocProc();
    for (int which = 0; which < 2; which++) {
        if (which == 0) FlPlatFailAlloc(1);
        else FlPlatFailLock(1);
        SOFILE local = reinterpret_cast<SOFILE>(&file);
        rtns.LocalUp(file.handle(), &local, p);
        EXPECT_EQ(local, nullptr);
        FlPlatResetCounts();
        HIOFILE back = file.handle();
        rtns.LocalDown(local, &back, p);
        EXPECT_EQ(back, nullptr) << "a null local handle gives no host handle";
    }
    rtns.FreeProc(p);
}

TEST_F(FrameTest, DoNothingRoutinesDoNothing) {
    HPROC p = rtns.AllocProc();
    HostFileHolder file;
    SOFILE local = nullptr;
    rtns.LocalUp(file.handle(), &local, p);
    tiff_save_data before, after;
    rtns.GetData(&before, p);
    EXPECT_EQ(rtns.StreamReadRecord(local, 5, p), 0);
    EXPECT_EQ(rtns.DoSpecial(local, 1, 2, 3, 4, 5, p), 0);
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

TEST_F(FrameTest, SaveDataRoundTrips) {
    HPROC p = rtns.AllocProc();
    tiff_save_data in, out;
    auto *b = reinterpret_cast<unsigned char *>(&in);
    for (size_t i = 0; i < sizeof in; i++) b[i] = static_cast<unsigned char>(i ^ 0x3C);
    rtns.SetData(&in, p);
    rtns.GetData(&out, p);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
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
    size_t rowBytes = 0;
    uint16_t scanAnswer = 0;
    int badUsers = 0;
};
Seen gSeen[kMaxHosts];

Seen *Host(uint32_t u1, uint32_t u2) {
    if (u1 >= kMaxHosts) return nullptr;
    if (u2 != kUser2) gSeen[u1].badUsers++;
    return &gSeen[u1];
}
uint16_t OnBreak(uint16_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Seen *h = Host(u1, u2);
    if (!h) return 0;
    h->calls.push_back("break " + std::to_string(kind));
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
        p = nullptr;
    }
    ~HeaderHost() {
        if (p) end();
    }
};

// Two 3x2 grey pages.
std::vector<uint8_t> TwoPages() {
    th::Tiff t;
    t.dirs.push_back(th::Image(3, 2, 8, 1, 1, 1, 2, {{1, 2, 3, 4, 5, 6}}));
    t.dirs.push_back(th::Image(3, 2, 8, 1, 1, 1, 1, {{7, 8, 9}, {10, 11, 12}}));
    return th::Build(t);
}

TEST_F(FrameTest, HostFromTheHeaderAloneReadsAFileThroughItsHandle) {
    {
        HeaderHost h(rtns, TwoPages(), 0);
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
        HostFileHolder file(TwoPages());
        HPROC p = rtns.AllocProc();
        SOFILE local = nullptr;
        gSeen[2] = Seen{};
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
    HeaderHost h(rtns, TwoPages(), 1);
    h.seen().scanAnswer = 1;  // stop after the first row
    SOFILTERINFOtag info{};
    ASSERT_EQ(rtns.StreamOpen(h.local, FI_TIFF, "two.tif", &info, h.p), 0);
    rtns.StreamSection(h.local, h.p);
    rtns.StreamRead(h.local, h.p);
    EXPECT_EQ(h.seen().rows.size(), 1u);
    EXPECT_GT(FlPlatLiveBlocks(), live0 + 2) << "the section holds blocks of its own";
    h.end(false);
    // TearDown checks that the image's blocks went with the instance.
}

// ---- instances on several threads ---------------------------------------------------

// A decode as text, for comparing whole results.
std::string Describe(const std::vector<th::Section> &sections, int16_t openStatus) {
    std::string out = "open " + std::to_string(openStatus) + "\n";
    for (const th::Section &s : sections) {
        const tagSOBITMAPHEADER &h = s.header;
        out += "section " + std::to_string(h.wImageFlags) + " " + std::to_string(h.wImageWidth) + "x" +
               std::to_string(h.wImageLength) + "x" + std::to_string(h.wBitsPerPixel) + " palette " +
               std::to_string(s.palette.size()) + " rows " + std::to_string(s.rows.size()) + " break " +
               std::to_string(s.closingBreak) + (s.bailedOut ? " bailed" : "") + "\n";
        for (const auto &c : s.palette) out += std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + " ";
        uint64_t sum = 1469598103934665603ull;  // FNV-1a over every row
        for (const th::Bytes &r : s.rows)
            for (uint8_t b : r) sum = (sum ^ b) * 1099511628211ull;
        out += "rows " + std::to_string(sum) + "\n";
    }
    return out;
}

std::vector<th::Bytes> ThreadFixtures() {
    std::vector<th::Bytes> files;
    // Built here: grey, RGB and bilevel pages of several strips, a two-page
    // file, and a file cut short before its directory.
    th::Bytes grey(64 * 50), rgb(3 * 40 * 30), bilevel(8 * 100);
    for (size_t i = 0; i < grey.size(); i++) grey[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < bilevel.size(); i++) bilevel[i] = static_cast<uint8_t>(i * 37);
    files.push_back(th::Build1(th::Image(64, 50, 8, 1, 1, 1, 7, th::SplitRows(grey, 64, 7))));
    files.push_back(th::Build1(th::Image(40, 30, 8, 3, 2, 1, 4, th::SplitRows(rgb, 120, 4)), true));
    files.push_back(th::Build1(th::Image(64, 100, 1, 1, 0, 1, 16, th::SplitRows(bilevel, 8, 16))));
    files.push_back(TwoPages());
    th::Bytes cut = files[0];
    cut.resize(cut.size() / 2);
    files.push_back(cut);
    // Real files of several compressions, where the corpus is at hand.
    if (th::CorpusAvailable()) {
        for (const char *rel :
             {"libtiff/test/images/lzw-single-strip.tiff", "libtiff/test/images/testfax4.tiff",
              "libtiff/test/images/palette-1c-4b.tiff", "libtiff/test/images/miniswhite-1c-1b.tiff",
              "pillow/Tests/images/hopper_lzw.tif", "pillow/Tests/images/hopper_g4.tif",
              "pillow/Tests/images/multipage-lastframe.tif",
              "pillow/Tests/images/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif"}) {
            th::Bytes b = th::ReadFileBytes(th::CorpusPath(rel));
            if (!b.empty()) files.push_back(std::move(b));
        }
    }
    return files;
}

// Separate instances share nothing that changes: decoding different files
// on several threads at once gives what one thread gives.
TEST(Threads, InstancesOnSeveralThreadsDecodeAsOneThreadDoes) {
    th::Library lib;
    const std::vector<th::Bytes> files = ThreadFixtures();
    std::vector<std::string> expected;
    for (const th::Bytes &f : files) {
        int16_t st = 0;
        auto sections = th::DecodeAll(lib, f, FI_TIFF, &st);
        expected.push_back(Describe(sections, st));
    }
    ASSERT_GE(expected.size(), 5u);
    EXPECT_NE(expected[0].find("rows 50"), std::string::npos) << expected[0];

    long live = FlPlatLiveBlocks();
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++)
                for (size_t k = 0; k < files.size(); k++) {
                    size_t i = (k + static_cast<size_t>(t)) % files.size();  // a different file on each thread
                    int16_t st = 0;
                    auto sections = th::DecodeAll(lib, files[i], FI_TIFF, &st);
                    got[static_cast<size_t>(t)].push_back(std::to_string(i) + ":" + Describe(sections, st));
                }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(got[static_cast<size_t>(t)].size(), kRounds * files.size());
        for (size_t n = 0; n < got[static_cast<size_t>(t)].size(); n++) {
            size_t i = (n % files.size() + static_cast<size_t>(t)) % files.size();
            EXPECT_EQ(got[static_cast<size_t>(t)][n], std::to_string(i) + ":" + expected[i]) << "thread " << t;
        }
    }
    EXPECT_EQ(FlPlatLiveBlocks(), live);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

// ---- hosts whose file procedures misbehave -------------------------------------------

// Call numbers to try for a host that made `total` calls: the first ones
// one by one, then spread out to the last.
std::vector<int> CallsToTry(int total) {
    std::vector<int> out;
    for (int n = 1; n <= total && n <= 40; n++) out.push_back(n);
    for (int k = 1; k <= 40 && total > 40; k++) out.push_back(40 + (total - 40) * k / 40);
    return out;
}

// Whatever the host's reads, seeks and tells do (fail at any call, fail
// from any call on, report more or fewer bytes than they gave, give a
// little at a time, tell positions outside the file), a whole decode ends,
// stays within its buffers (the sanitizer build checks) and leaves no block
// live or locked.
TEST(HostileHosts, DecodeEndsSafelyWhateverTheHostFileDoes) {
    th::Library lib;
    const std::vector<th::Bytes> files = ThreadFixtures();
    const long live = FlPlatLiveBlocks(), locked = FlPlatLockedBlocks();
    int decodes = 0;
    auto decode = [&](const th::Bytes &f, const std::function<void(th::MemFile &)> &prepare) {
        th::DecodeWith(lib, f, prepare);
        decodes++;
        ASSERT_EQ(FlPlatLiveBlocks(), live);
        ASSERT_EQ(FlPlatLockedBlocks(), locked);
    };
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        const th::Bytes &f = files[i];
        th::MemFile counts;
        th::DecodeWith(lib, f, nullptr, FI_TIFF, nullptr, 64, &counts);
        for (int n : CallsToTry(counts.reads)) {
            SCOPED_TRACE("read " + std::to_string(n));
            decode(f, [n](th::MemFile &m) { m.failReads = {n}; });
            decode(f, [n](th::MemFile &m) {
                m.failReads = {n};
                m.failedReadReports = static_cast<uint32_t>(n) * 4099u;
            });
            decode(f, [n](th::MemFile &m) { m.failReadsFrom = n; });
        }
        for (int n : CallsToTry(counts.seeks)) decode(f, [n](th::MemFile &m) { m.failSeekAt = n; });
        for (int n : CallsToTry(counts.tells)) decode(f, [n](th::MemFile &m) { m.failTellAt = n; });
        for (uint32_t over : {1u, 100u, 70000u}) decode(f, [over](th::MemFile &m) { m.overReport = over; });
        for (uint32_t under : {1u, 2048u, 100000u}) decode(f, [under](th::MemFile &m) { m.underReport = under; });
        for (uint32_t chunk : {1u, 7u, 1000u}) decode(f, [chunk](th::MemFile &m) { m.maxChunk = chunk; });
        for (int64_t bias : {int64_t{1}, int64_t{-1}, int64_t{1} << 31, int64_t{1} << 20})
            decode(f, [bias](th::MemFile &m) { m.tellBias = bias; });
    }
    EXPECT_GT(decodes, 100);
}

}  // namespace
