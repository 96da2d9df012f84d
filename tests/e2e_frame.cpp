// The library as a host sees it: loaded with dlopen, driven through the
// routine table that VwGetRtns fills.  The host here is written from the
// public header alone (a host file block over bytes in memory and output
// routines of its own); only the platform layer's counters, which no real
// host has, come from elsewhere.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "fltiff.h"
#include "flplat.h"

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

}  // namespace
