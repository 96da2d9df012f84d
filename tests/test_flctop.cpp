// The instance and its output-routine slots, the filter's information, and
// the checks of the exported routines on the handles a host gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blockbalance.h"
#include "flctop.h"
#include "flio.h"
#include "fld_tiff.h"
#include "flplat_test.h"
#include "testhost.h"
#include "tiffrec.h"

namespace {

// Each test gets its own instance in hProc, made after the base fixture's SetUp and freed before
// its TearDown, so the instance's whole life lies inside the span the base brackets. A test that
// frees hProc itself would leave TearDown passing a dead handle.
struct FlctopTest : BlockBalanceTest {
    HPROC hProc = nullptr;
    void SetUp() override {
        BlockBalanceTest::SetUp();
        hProc = VwAllocProc();
        ASSERT_NE(hProc, nullptr);
    }
    void TearDown() override {
        VwFreeProc(hProc);
        BlockBalanceTest::TearDown();
    }
};

// Gives each n a fake address of its own, 0x10000 plus 16 times n: 1 becomes 0x10010 and 64
// becomes 0x10400. There is no routine at these addresses, so the tests install and compare
// markers but must not send output through a slot that holds one.
SOPROC Marker(int n) { return reinterpret_cast<SOPROC>(static_cast<uintptr_t>(0x10000 + 16 * n)); }
const SOPROC kDummy = &SODummy;

// ---- routine numbers and slots -------------------------------------------------

// The output-routine table in slot order, with the number a host installs
// each routine by: the slot plus one, except for the three cell routines.
const int16_t kRoutineInSlot[64] = {
    SO_PUTCHAR,         SO_PUTCHARX,          SO_PUTSPECIALCHARX,   SO_PUTCHARATTR,      SO_PUTCHARHEIGHT,
    SO_PUTPARAALIGN,    SO_PUTPARAINDENTS,    SO_STARTTABSTOPS,     SO_ENDTABSTOPS,      SO_PUTTABSTOP,
    SO_PUTMARGINS,      SO_PUTSUBDOCINFO,     SO_PUTBREAK,
    SO_PUTTEXTCELL,     SO_PUTMORETEXT,       SO_PUTDATACELL,  // slots 13, 14, 15: numbers 15, 16, 14
    SO_PUTFIELD,        SO_PUTVARFIELD,       SO_PUTMOREVARFIELD,   SO_STARTCOLUMNINFO,  SO_STARTFIELDINFO,
    SO_PUTCOLUMNINFO,   SO_PUTFIELDINFO,      SO_ENDCOLUMNINFO,     SO_ENDFIELDINFO,     SO_PUTSECTIONTYPE,
    SO_PUTSECTIONNAME,  SO_SETDATEBASE,       SO_BAILOUT,           SO_TAGBEGIN,         SO_TAGEND,
    SO_GETINFO,         SO_PUTSTRING,         SU_USERSAVEDATA,      SU_USERRETRIEVEDATA, SO_PUTBITMAPHEADER,
    SO_STARTPALETTE,    SO_PUTPALETTEENTRY,   SO_ENDPALETTE,        SO_PUTSCANLINEDATA,  SO_STARTFONTTABLE,
    SO_PUTFONTTABLEENTRY, SO_ENDFONTTABLE,    SO_PUTCHARFONTBYID,   SO_PUTCHARFONTBYNAME, SO_PUTPARASPACING,
    SO_PUTARCHIVEFIELD, SO_STARTHDRINFO,      SO_ENDHDRINFO,        SO_PUTHDRENTRY,      SO_PUTVECTORHEADER,
    SO_VECTOROBJECT,    SO_VECTORATTR,        SO_BEGINTABLE,        SO_ENDTABLE,         SO_PUTTABLEROWFORMAT,
    SO_PUTTABLECELLINFO, SO_PUTGRAPHICOBJECT, SO_GOTOPOSITION,      SO_DRAWLINE,         SO_CELLLAYOUTINFO,
    SO_BEGINTAG,        SO_ENDTAG,            SO_PUTLANGUAGE,
};

// All 64 routines are installed before any slot is read back. If two numbers shared a slot, the
// later would overwrite the earlier and the second loop would find the wrong marker there. Slot
// 13, for instance, must hold Marker(15), 0x100F0, and not Marker(14).
TEST_F(FlctopTest, EveryRoutineNumberFillsItsSlot) {
    for (int slot = 0; slot < 64; slot++) {
        const int16_t n = kRoutineInSlot[slot];
        EXPECT_EQ(SoSlotOfRoutine(n), slot) << "routine " << n;
        VwSetSoRtn(n, Marker(n), hProc);
    }
    // Every slot ends up holding its own routine, so each number 1 to 64
    // names one slot.
    for (int slot = 0; slot < 64; slot++)
        EXPECT_EQ(hProc->SoRtns.Rtns[slot], Marker(kRoutineInSlot[slot])) << "slot " << slot;
}

// The table is filled with markers first, so that a stray write of either a marker or the dummy
// differs from what was there. The numbers tried are the two next to the valid range, 0 and 65,
// then -1 and the extremes of int16_t.
TEST_F(FlctopTest, NumbersOutsideTheRangeChangeNothingAndNullIsTheDummy) {
    for (int n = 1; n <= 64; n++) VwSetSoRtn(static_cast<int16_t>(n), Marker(n), hProc);
    SORTNStag before = hProc->SoRtns;
    for (int16_t n : {0, 65, -1, -32768, 32767}) {
        EXPECT_EQ(SoSlotOfRoutine(n), -1);
        // Marker(99) is in no slot, so one wrongly stored would show in the comparison below. The
        // null call covers the other path, where a null routine is turned into SODummy.
        VwSetSoRtn(n, Marker(99), hProc);
        VwSetSoRtn(n, nullptr, hProc);
    }
    EXPECT_EQ(std::memcmp(&before, &hProc->SoRtns, sizeof before), 0);

    // With a valid number null is not ignored: it replaces the marker in that slot with SODummy.
    VwSetSoRtn(SO_PUTBREAK, nullptr, hProc);
    EXPECT_EQ(hProc->SoRtns.Rtns[SLOT_PUTBREAK], kDummy);
}

// Runs VwLocalUp three times: undisturbed, with the first allocation failing, and with the first
// lock failing. In all three the slots must end up as SODummy, so a host has to install its
// routines after VwLocalUp, and again after a call that failed.
TEST_F(FlctopTest, LocalUpDropsEarlierRoutinesEvenWhenItCannotMakeTheReader) {
    th::MemFile f;
    enum { None, Alloc, Lock };
    for (int fail : {None, Alloc, Lock}) {
        SCOPED_TRACE(fail);
        // Refilled on every pass, because the pass before left only dummies and the check below
        // would then prove nothing.
        for (int n = 1; n <= 64; n++) VwSetSoRtn(static_cast<int16_t>(n), Marker(n), hProc);
        if (fail == Alloc) FlPlatFailAlloc(1);
        if (fail == Lock) FlPlatFailLock(1);
        // Starts as a non-null value, so the null expected after a failure must have been written
        // by VwLocalUp itself.
        SOFILE local = reinterpret_cast<SOFILE>(&f);  // overwritten either way
        VwLocalUp(f.handle(), &local, hProc);
        FlPlatResetCounts();
        for (SOPROC p : hProc->SoRtns.Rtns) EXPECT_EQ(p, kDummy);
        if (fail != None) {
            EXPECT_EQ(local, nullptr);
        } else {
            ASSERT_NE(local, nullptr);
            HIOFILE back = nullptr;
            // VwLocalDown ends the reader and returns the host's own file handle through its
            // second argument; closing that file stays with the host.
            VwLocalDown(local, &back, hProc);
            EXPECT_EQ(back, f.handle());
        }
    }
    EXPECT_EQ(f.closes, 0) << "the file is the host's: never closed";
}

// ---- calls of the output routines ----------------------------------------------------

// What the routines below were called with.
struct Calls {
    std::vector<std::string> log;
};
// The output routines receive only their own arguments and the two user words, so they reach the
// log through this global. It points at a local of the running test and must be set back to null
// before that local goes away; while it is null, Note records nothing.
Calls *gCalls = nullptr;

void Note(const std::string &s) {
    if (gCalls) gCalls->log.push_back(s);
}
// Printed as unsigned 32-bit values, so a user word that was cut short or sign-extended on its way
// would give different text.
std::string Users(uint32_t u1, uint32_t u2) { return " u=" + std::to_string(u1) + "," + std::to_string(u2); }

// Returns 7 where TRow returns 9, so a result that was lost or came from the wrong routine can be
// told apart.
uint16_t TBreak(uint16_t kind, uint32_t value, uint32_t u1, uint32_t u2) {
    Note("break " + std::to_string(kind) + " " + std::to_string(value) + Users(u1, u2));
    return 7;
}
void TSection(uint16_t type, uint32_t u1, uint32_t u2) { Note("section " + std::to_string(type) + Users(u1, u2)); }
void TBail(uint16_t code, uint32_t u1, uint32_t u2) { Note("bail " + std::to_string(code) + Users(u1, u2)); }
void THeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t u2) {
    Note("header " + std::to_string(h->wImageWidth) + Users(u1, u2));
}
void TStartPal(uint32_t u1, uint32_t u2) { Note("start" + Users(u1, u2)); }
void TPal(uint8_t r, uint8_t g, uint8_t b, uint32_t u1, uint32_t u2) {
    Note("pal " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + Users(u1, u2));
}
void TEndPal(uint32_t u1, uint32_t u2) { Note("end" + Users(u1, u2)); }
// Looks at the first byte only, as the row that CallAll passes is one byte long.
uint16_t TRow(uint8_t *row, uint32_t u1, uint32_t u2) {
    Note("row " + std::to_string(row[0]) + Users(u1, u2));
    return 9;
}

// Sends one call through each of eight output helpers. The order here is the order of the expected
// log, so a change to one needs the same change in the other. Only the scan line and the break
// yield a result, and these go back through the pointers.
void CallAll(PROCtag *p, uint16_t *breakResult, uint16_t *rowResult) {
    tagSOBITMAPHEADER h{};
    h.wImageWidth = 1728;
    uint8_t row[1] = {42};
    SoPutSectionType(p, SO_SECTION_BITMAP);
    SoPutBitmapHeader(p, &h);
    SoStartPalette(p);
    SoPutPaletteEntry(p, 1, 2, 255);
    SoEndPalette(p);
    *rowResult = SoPutScanLineData(p, row);
    *breakResult = SoPutBreak(p, SO_BREAK_SCANLINE, 0);
    SoBailOut(p, SO_BAILOUT_CODE);
}

TEST_F(FlctopTest, OutputRoutinesAreCalledWithTheirArgumentsAndTheUserWords) {
    th::MemFile f;
    SOFILE local = nullptr;
    VwLocalUp(f.handle(), &local, hProc);
    // The routines must go in after VwLocalUp, which resets every slot to SODummy. A slot holds
    // the one type SOPROC, so the cast drops the signature; each T routine has to match what the
    // helper for that slot calls.
    VwSetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&TBreak), hProc);
    VwSetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&TSection), hProc);
    VwSetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&TBail), hProc);
    VwSetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&THeader), hProc);
    VwSetSoRtn(SO_STARTPALETTE, reinterpret_cast<SOPROC>(&TStartPal), hProc);
    VwSetSoRtn(SO_PUTPALETTEENTRY, reinterpret_cast<SOPROC>(&TPal), hProc);
    VwSetSoRtn(SO_ENDPALETTE, reinterpret_cast<SOPROC>(&TEndPal), hProc);
    VwSetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&TRow), hProc);
    // The second word has all 32 bits set and must arrive as 4294967295; the small first word
    // shows that the two are not swapped.
    VwSetUser(11, 0xFFFFFFFFu, hProc);

    Calls calls;
    gCalls = &calls;
    uint16_t br = 0, rr = 0;
    CallAll(hProc, &br, &rr);
    gCalls = nullptr;
    const std::string u = " u=11,4294967295";
    // Comparing the whole vector checks the order and the number of calls as well as the
    // arguments: a missing, repeated or extra call fails too.
    EXPECT_EQ(calls.log, (std::vector<std::string>{"section 4" + u, "header 1728" + u, "start" + u,
                                                   "pal 1,2,255" + u, "end" + u, "row 42" + u, "break 8 0" + u,
                                                   "bail 1" + u}));
    EXPECT_EQ(br, 7);
    EXPECT_EQ(rr, 9);
    HIOFILE back = nullptr;
    VwLocalDown(local, &back, hProc);
}

TEST_F(FlctopTest, EmptySlotsHaveNoEffectAndYieldZero) {
    // A fresh instance (slots all zero) and one after VwLocalUp (slots all
    // SODummy) behave alike.
    th::MemFile f;
    // The fresh pass has to come first, since VwLocalUp fills the zero slots and nothing here
    // empties them again.
    for (int up = 0; up < 2; up++) {
        SOFILE local = nullptr;
        if (up) VwLocalUp(f.handle(), &local, hProc);
        // Both start at 1, so the zeros expected below must come from the helpers and not from the
        // initial values.
        uint16_t br = 1, rr = 1;
        CallAll(hProc, &br, &rr);
        EXPECT_EQ(br, 0);
        EXPECT_EQ(rr, 0);
        if (up) {
            HIOFILE back = nullptr;
            VwLocalDown(local, &back, hProc);
        }
    }
    SODummy();  // and it may be called itself
}

// ---- the instance -----------------------------------------------------------------------

TEST_F(FlctopTest, FreshInstanceIsAllZeros) {
    // Reads the instance as raw bytes, so padding and fields no other test names are covered too.
    // Counting rather than stopping at the first hit lets a failure report how many bytes were
    // set.
    const auto *bytes = reinterpret_cast<const unsigned char *>(hProc);
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof(PROCtag); i++) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_TRUE(ProcIsLive(hProc));
}

// The count is taken with hProc already alive, so it must come back to the same value and not to
// zero.
TEST_F(FlctopTest, InstanceAllocationFailuresGiveNullAndLeakNothing) {
    long live = FlPlatLiveBlocks();
    FlPlatFailAlloc(1);
    EXPECT_EQ(VwAllocProc(), nullptr);
    // Here the allocation succeeds and the lock after it fails, so the new block must be released
    // before null is returned; the live count below would show one left over.
    FlPlatFailLock(1);
    EXPECT_EQ(VwAllocProc(), nullptr);
    EXPECT_EQ(FlPlatLiveBlocks(), live);
}

// Tries five pointers: null, stack memory, a PROCtag from the C++ heap, a locked global block, and
// an address one byte into the real instance. Neither size, type nor kind of memory may be enough
// to pass for an instance.
TEST_F(FlctopTest, FreeIgnoresWhatIsNotALiveInstance) {
    int onStack[4] = {};
    auto heap = std::make_unique<PROCtag>();
    // The nearest imitation: a global block of the right size, zeroed by GHND just as a fresh
    // instance is all zeros.
    HGLOBAL g = GlobalAlloc(GHND, sizeof(PROCtag));
    void *gp = GlobalLock(g);
    long live = FlPlatLiveBlocks();
    for (void *p : {static_cast<void *>(nullptr), static_cast<void *>(onStack), static_cast<void *>(heap.get()), gp,
                    static_cast<void *>(reinterpret_cast<char *>(hProc) + 1)})
        VwFreeProc(static_cast<HPROC>(p));
    EXPECT_EQ(FlPlatLiveBlocks(), live);
    EXPECT_TRUE(ProcIsLive(hProc));
    GlobalUnlock(g);
    GlobalFree(g);
    // Taken again because the imitation block is now gone; the count must return to this value
    // after one instance is made and freed.
    live = FlPlatLiveBlocks();

    HPROC other = VwAllocProc();
    VwFreeProc(other);
    EXPECT_FALSE(ProcIsLive(other));
    VwFreeProc(other);  // a second time: ignored
    EXPECT_EQ(FlPlatLiveBlocks(), live);
}

// Writes a record in, reads it back and compares both the stored copy and the result with the
// source. The three fields set outside save_data must keep their values, which would catch a copy
// that runs too far or lands in the wrong place.
TEST_F(FlctopTest, SaveDataCopiesAllOfTheRecordAndNothingElse) {
    tiff_save_data in;
    auto *b = reinterpret_cast<unsigned char *>(&in);
    // Gives 5, 36, 67 and so on, modulo 256. As 31 is odd, no value repeats within 256 bytes, so a
    // shifted or short copy is noticed.
    for (size_t i = 0; i < sizeof in; i++) b[i] = static_cast<unsigned char>(i * 31 + 5);
    hProc->VwData.CurIfdOffset = 1234;
    hProc->VwData.TiffStart = 99;
    hProc->User1 = 5;
    VwSetData(&in, hProc);
    EXPECT_EQ(std::memcmp(&hProc->VwData.save_data, &in, sizeof in), 0);
    tiff_save_data out;
    std::memset(&out, 0, sizeof out);
    VwGetData(&out, hProc);
    EXPECT_EQ(std::memcmp(&out, &in, sizeof in), 0);
    EXPECT_EQ(hProc->VwData.CurIfdOffset, 1234u);
    EXPECT_EQ(hProc->VwData.TiffStart, 99u);
    EXPECT_EQ(hProc->User1, 5u);
    // A null record is accepted in both directions; the test asks no more than that these calls
    // return.
    VwGetData(nullptr, hProc);
    VwSetData(nullptr, hProc);
}

// ---- handles that are not the filter's --------------------------------------------------

// A block that looks like an instance but was not made by VwAllocProc:
// every exported routine given it leaves it as it was.
TEST_F(FlctopTest, ExportedRoutinesLeaveAForeignInstanceAlone) {
    auto fake = std::make_unique<PROCtag>();
    // A non-zero fill makes a write of zeros visible as well, and leaves every pointer and handle
    // inside the block meaningless, so a routine that followed one would go astray.
    std::memset(fake.get(), 0xA5, sizeof(PROCtag));
    auto snapshot = std::make_unique<PROCtag>(*fake);
    th::MemFile f;
    SOFILE local = nullptr;
    VwLocalUp(f.handle(), &local, hProc);
    ASSERT_NE(local, nullptr);

    tiff_save_data sd{};
    SOFILTERINFOtag info{};
    HPROC bad = fake.get();
    VwSetUser(1, 2, bad);
    VwSetSoRtn(SO_PUTBREAK, Marker(1), bad);
    VwSetData(&sd, bad);
    VwGetData(&sd, bad);
    EXPECT_EQ(VwStreamOpen(local, FI_TIFF, "x.tif", &info, bad), -1);
    VwStreamSection(local, bad);
    VwStreamRead(local, bad);
    VwStreamTell(local, bad);
    VwStreamSeek(local, bad);
    VwStreamClose(local, bad);
    // Non-null at first, since for a foreign instance VwLocalUp still writes its result, and
    // writes null. VwLocalDown below differs: it leaves the caller's handle as it was.
    SOFILE local2 = reinterpret_cast<SOFILE>(&sd);
    VwLocalUp(f.handle(), &local2, bad);
    EXPECT_EQ(local2, nullptr) << "no reader for a foreign instance";
    HIOFILE back = reinterpret_cast<HIOFILE>(&sd);
    VwLocalDown(local, &back, bad);
    EXPECT_EQ(back, reinterpret_cast<HIOFILE>(&sd)) << "nothing handed back";
    EXPECT_TRUE(VxioIsLive(local)) << "the reader was not freed";
    VwFreeProc(bad);
    EXPECT_EQ(std::memcmp(fake.get(), snapshot.get(), sizeof(PROCtag)), 0);
    // Nor does null crash anything.
    VwSetUser(1, 2, nullptr);
    VwSetSoRtn(SO_PUTBREAK, Marker(1), nullptr);
    VwLocalDown(local, &back, nullptr);
    EXPECT_EQ(VwStreamOpen(local, FI_TIFF, "x.tif", &info, nullptr), -1);

    // The same reader, now with its rightful instance, still hands back the file, which confirms
    // that none of the refused calls released or altered it.
    VwLocalDown(local, &back, hProc);
    EXPECT_EQ(back, f.handle());
}

// The instance is valid here and only the reader is wrong. In that case VwLocalDown does write the
// caller's handle, as null, unlike with a foreign instance, where it writes nothing.
TEST_F(FlctopTest, LocalDownOfAHandleThatIsNotAReaderGivesNull) {
    int notAReader[700] = {};
    HIOFILE back = reinterpret_cast<HIOFILE>(notAReader);
    VwLocalDown(reinterpret_cast<SOFILE>(notAReader), &back, hProc);
    EXPECT_EQ(back, nullptr);
    VwLocalDown(nullptr, &back, hProc);
    EXPECT_EQ(back, nullptr);
    // With no place to put the file handle the call must simply return.
    VwLocalDown(nullptr, nullptr, hProc);
}

// ---- information --------------------------------------------------------------------------

TEST_F(FlctopTest, InformationItems) {
    struct Item {
        uint16_t id;
        std::vector<uint8_t> bytes;  // little-endian
    };
    // The bytes are listed lowest first: 0x64, 0x06 is 6 * 256 + 100 = 1636. The length of each
    // list is also the size the item must have, so an item that grows fails on the guard byte
    // below.
    const Item items[] = {
        {VWINFO_SAVESIZE, {0x64, 0x06}},  // 1636
        {VWINFO_DATASIZE, {0x64, 0x0A}},  // 2660
        {VWINFO_INITSIZE, {0xBC, 0x01}},  // 444
        {VWINFO_4, {0x90, 0x01}},         // 400
        {VWINFO_5, {0x9A, 0x01}},         // 410
        {VWINFO_IDCOUNT, {2, 0}},
        {VWINFO_IDS, {0xDD, 0x05, 0xE0, 0x05}},  // 1501, 1504
        {VWINFO_10, {0, 0}},
        {VWINFO_11, {0, 0}},
        {VWINFO_MARKER, {0x46, 0x49, 0x54, 0x46}},
    };
    for (const Item &it : items) {
        SCOPED_TRACE(it.id);
        uint8_t buf[16];
        // The fill marks the bytes not written. The longest item has 4 bytes, so the guard byte
        // checked after each item lies well inside the 16.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(VwGetInfo(buf, it.id, hProc), 1);
        EXPECT_TRUE(std::equal(it.bytes.begin(), it.bytes.end(), buf));
        EXPECT_EQ(buf[it.bytes.size()], 0xEE) << "nothing past the item";
    }
    // The marker is the same on every call.
    uint32_t m1 = 0, m2 = 1;
    // The two variables start out different, so they can only agree if both calls wrote them. The
    // second call passes no instance: the marker does not depend on one.
    VwGetInfo(&m1, VWINFO_MARKER, hProc);
    VwGetInfo(&m2, VWINFO_MARKER, nullptr);
    EXPECT_EQ(m1, m2);
}

TEST_F(FlctopTest, BuildDateAndTime) {
    char date[16], time[16];
    // With this fill the terminators checked below must have been written by VwGetInfo, and the
    // byte after each shows where it stopped: 11 characters and a null for the date, 8 and a null
    // for the time.
    std::memset(date, 0x7F, sizeof date);
    std::memset(time, 0x7F, sizeof time);
    ASSERT_EQ(VwGetInfo(date, VWINFO_DATE, hProc), 1);
    ASSERT_EQ(VwGetInfo(time, VWINFO_TIME, hProc), 1);
    EXPECT_EQ(date[11], '\0');
    EXPECT_EQ(date[12], 0x7F) << "12 bytes";
    EXPECT_EQ(time[8], '\0');
    EXPECT_EQ(time[9], 0x7F) << "9 bytes";
    // "Mmm dd yyyy" (a day below 10 with a space for its first digit) and
    // "hh:mm:ss".
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Only the first three characters are compared, as the day and year follow the month in the
    // same string.
    bool month = false;
    for (const char *m : kMonths) month |= std::strncmp(date, m, 3) == 0;
    EXPECT_TRUE(month) << date;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Positions 0 to 2 are the month, 4 and 5 the day, 7 to 10 the year, with spaces at 3 and 6.
    // Only position 4 may be either a space or a digit.
    EXPECT_TRUE(date[3] == ' ' && (date[4] == ' ' || digit(date[4])) && digit(date[5]) && date[6] == ' ' &&
                digit(date[7]) && digit(date[8]) && digit(date[9]) && digit(date[10]))
        << date;
    EXPECT_TRUE(digit(time[0]) && digit(time[1]) && time[2] == ':' && digit(time[3]) && digit(time[4]) &&
                time[5] == ':' && digit(time[6]) && digit(time[7]))
        << time;
}

// The result tells a host whether the buffer was filled: 0 means that not one byte was touched,
// which is why all 16 are checked. A null buffer gives 0 even for a known id.
TEST_F(FlctopTest, UnknownInformationIdWritesNothing) {
    for (uint16_t id : {0, 13, 255, 65535}) {
        uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(VwGetInfo(buf, id, hProc), 0);
        for (uint8_t c : buf) EXPECT_EQ(c, 0xEE);
    }
    EXPECT_EQ(VwGetInfo(nullptr, VWINFO_SAVESIZE, hProc), 0);
}

TEST(FileIds, TheTableNamesBothTiffIds) {
    // Stops the test if the count is wrong, since the two lines below index both entries directly.
    // The order is checked too: FI_TIFF comes first.
    ASSERT_EQ(sizeof VwTiffId / sizeof VwTiffId[0], 2u);
    EXPECT_EQ(VwTiffId[0].FilterId, FI_TIFF);
    EXPECT_EQ(VwTiffId[1].FilterId, FI_EPSTIFF);
    for (const fdesc &d : VwTiffId) {
        EXPECT_EQ(d.FilterType, 4);
        EXPECT_STREQ(d.FileDescription, "TIFF");
    }
}

}  // namespace
