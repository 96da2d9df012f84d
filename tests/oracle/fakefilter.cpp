// A stand-in for libfltiff.so with a fault chosen by FAKEFILTER_FAULT, to
// show that fltiff check finds faults of random access.  It serves two
// sections of 20 rows of 16 grey bytes, row r of section s holding the
// value 100 * s + r, whatever the file holds.
//
//   FAKEFILTER_FAULT=none          behaves
//   FAKEFILTER_FAULT=seek-row      a restore keeps the row it was at
//   FAKEFILTER_FAULT=seek-section  a restore keeps the section it was in
//
// FAKEFILTER_SECTION fills the section record of the first section, as
// space-separated items: damaged=FIRST,LAST,COUNT,KIND (0-based rows),
// heldback=ROWS,LENGTH, dropped=DIRS, res=XNUM,XDEN,YNUM,YDEN,UNIT.
// FAKEFILTER_SIZE=WIDTHxLENGTH gives the first section that size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fltiff.h"

// The entry points share the state held here. Open resets the position record sd, Section
// announces the section at sd.CurIfdOffset, and Read delivers its rows from sd.CurRow on through
// the host's routines in rtns. A restore takes two calls: SetData notes the live row and section
// before it replaces sd, then Seek makes the new position current or, for a fault, brings back
// part of the noted one. LocalUp has to come before SetSoRtn, and Section or Seek before Read.
struct PROCtag {
    tiff_save_data sd;
    // Kept apart from sd.CurIfdOffset, which Read moves on to the next directory at the last row
    // while this still names the section just read.
    uint32_t loaded;      // directory of the section being read
    uint32_t liveRow;     // the row before the latest VwSetData
    uint32_t liveSection;
    SOPROC rtns[64];
    uint32_t u1, u2;
};

struct VXIOtag {
    HIOFILE host;
};

namespace {

// The two directory offsets are only compared, to tell the sections apart; nothing is read at
// them.
constexpr uint32_t kFirst = 8, kSecond = 100, kRows = 20, kWidth = 16;

std::string Fault() {
    const char *f = std::getenv("FAKEFILTER_FAULT");
    return f != nullptr ? f : "none";
}

// Routine numbers start at 1, so number n sits at index n - 1; T has to be the type the host's
// routine really has.
template <typename T> T Rtn(HPROC p, int number) { return reinterpret_cast<T>(p->rtns[number - 1]); }

void Nothing() {}

// Clearing sd also empties the directory stack. loaded keeps its old value until Section or Seek
// sets it.
int16_t Open(SOFILE, int16_t, const char *, SOFILTERINFOtag *info, HPROC p) {
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    std::memset(&p->sd, 0, sizeof p->sd);
    p->sd.CurIfdOffset = kFirst;
    return 0;
}

void Push(HPROC p, uint32_t off) {
    // With 19 offsets queued, a further one is dropped without notice.
    if (p->sd.IfdStackCount < 19) p->sd.IfdStack[p->sd.IfdStackCount++] = off;
}

// The first section's size, from FAKEFILTER_SIZE.
void FirstSize(uint16_t *w, uint16_t *h) {
    *w = kWidth;
    *h = kRows;
    const char *s = std::getenv("FAKEFILTER_SIZE");
    unsigned a = 0, b = 0;
    // Both numbers must be there and fit 16 bits, or the default size stays: "40x30" gives 30 rows
    // of 40 bytes, "40" alone changes nothing.
    if (s != nullptr && std::sscanf(s, "%ux%u", &a, &b) == 2 && a >= 1 && a <= 65535 && b >= 1 && b <= 65535) {
        *w = static_cast<uint16_t>(a);
        *h = static_cast<uint16_t>(b);
    }
}

int16_t Section(SOFILE, HPROC p) {
    Rtn<SOPUTSECTIONTYPEPROC>(p, SO_PUTSECTIONTYPE)(SO_SECTION_BITMAP, p->u1, p->u2);
    p->sd.CurRow = 0;
    p->loaded = p->sd.CurIfdOffset;
    // Queued here so that Read finds it after the first section's last row and ends with a section
    // break rather than the end of the file.
    if (p->loaded == kFirst) Push(p, kSecond);
    uint16_t w = kWidth, len = kRows;
    if (p->loaded == kFirst) FirstSize(&w, &len);
    tagSOBITMAPHEADER h{20, SO_GRAYSCALE, w, len, w, len, 8, 1, 0, 0};
    Rtn<SOPUTBITMAPHEADERPROC>(p, SO_PUTBITMAPHEADER)(&h, p->u1, p->u2);
    return 0;
}

int16_t Read(SOFILE, HPROC p) {
    // Holds the widest row a 16-bit width can ask for.
    static uint8_t row[65535];
    uint16_t w = kWidth, rows = kRows;
    if (p->loaded == kFirst) FirstSize(&w, &rows);
    while (p->sd.CurRow < rows) {
        // Only the low byte is kept: row 3 of the second section is 103, and row 300 of an
        // enlarged first section is 44.
        std::memset(row, static_cast<int>(((p->loaded == kFirst ? 0 : 100) + p->sd.CurRow) & 255), w);
        // Counted before the host's routines run, so a position saved from inside them already
        // names the next row.
        p->sd.CurRow++;
        Rtn<SOPUTSCANLINEDATAPROC>(p, SO_PUTSCANLINEDATA)(row, p->u1, p->u2);
        if (p->sd.CurRow == rows) {
            uint16_t kind = SO_BREAK_EOF;
            if (p->sd.IfdStackCount > 0) {
                p->sd.CurIfdOffset = p->sd.IfdStack[--p->sd.IfdStackCount];
                kind = SO_BREAK_SECTION;
            }
            Rtn<SOPUTBREAKPROC>(p, SO_PUTBREAK)(kind, 0, p->u1, p->u2);
            break;
        }
        // A nonzero answer pauses the reading; the next Read goes on from CurRow.
        if (Rtn<SOPUTBREAKPROC>(p, SO_PUTBREAK)(SO_BREAK_SCANLINE, 0, p->u1, p->u2) != 0) break;
    }
    return 0;
}

int16_t Tell(SOFILE, HPROC) { return 0; }

int16_t Seek(SOFILE, HPROC p) {
    std::string f = Fault();
    // SetData has already put the restored row in sd. Restoring row 5 while at row 12 goes on from
    // 12 under this fault.
    if (f == "seek-row") p->sd.CurRow = p->liveRow;
    p->loaded = f == "seek-section" ? p->liveSection : p->sd.CurIfdOffset;
    return 0;
}

int32_t SectionRecord(void *info, HPROC p) {
    FLSECTIONINFO si{};
    uint32_t room;
    // The caller states the room it has in the record's first four bytes; with too little, the
    // record is left untouched and 0 returned.
    std::memcpy(&room, info, sizeof room);
    if (room < sizeof si) return 0;
    si.dwSize = sizeof si;
    si.wVersion = FLSECTIONINFO_VERSION;
    si.dwDirectory = p->loaded;
    const char *env = std::getenv("FAKEFILTER_SECTION");
    if (env != nullptr && p->loaded == kFirst) {
        std::string items = env;
        size_t at = 0;
        while (at < items.size()) {
            size_t end = items.find(' ', at);
            std::string item = items.substr(at, end == std::string::npos ? std::string::npos : end - at);
            unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
            // An item counts only when all its numbers convert, so "heldback=3,17" sets both
            // fields and "heldback=3" sets none.
            if (std::sscanf(item.c_str(), "damaged=%u,%u,%u,%u", &a, &b, &c, &d) == 4) {
                si.dwFirstDamagedRow = a, si.dwLastDamagedRow = b, si.dwRowsDamaged = c;
                si.wDamage = static_cast<uint16_t>(d);
            } else if (std::sscanf(item.c_str(), "heldback=%u,%u", &a, &b) == 2) {
                si.dwRowsHeldBack = a, si.dwImageLength = b;
            } else if (std::sscanf(item.c_str(), "dropped=%u", &a) == 1) {
                si.dwDirsDropped = a;
            } else if (std::sscanf(item.c_str(), "res=%u,%u,%u,%u,%u", &a, &b, &c, &d, &e) == 5) {
                si.dwXResNum = a, si.dwXResDen = b, si.dwYResNum = c, si.dwYResDen = d;
                si.wResolutionUnit = static_cast<uint16_t>(e);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    std::memcpy(info, &si, sizeof si);
    return static_cast<int32_t>(sizeof si);
}

int32_t GetInfo(void *info, uint16_t id, HPROC p) {
    if (id == VWINFO_SECTION) return SectionRecord(info, p);
    if (id == VWINFO_SAVESIZE) {
        uint16_t size = sizeof(tiff_save_data);
        std::memcpy(info, &size, sizeof size);
        return 1;
    }
    if (id == VWINFO_DATE || id == VWINFO_TIME) {
        // The caller's buffer needs 12 bytes for the date and 9 for the time, terminator included.
        std::strcpy(static_cast<char *>(info), id == VWINFO_DATE ? "Jan  1 2000" : "00:00:00");
        return 1;
    }
    return 0;
}

void GetData(tiff_save_data *s, HPROC p) { *s = p->sd; }

void SetData(const tiff_save_data *s, HPROC p) {
    // These two must be noted before sd is overwritten, as Seek has no other source for the old
    // row.
    p->liveRow = p->sd.CurRow;
    p->liveSection = p->loaded;
    p->sd = *s;
}

void LocalUp(HIOFILE h, SOFILE *ph, HPROC p) {
    *ph = new VXIOtag{h};
    // Every slot gets a callable default, which also discards routines set earlier.
    for (SOPROC &r : p->rtns) r = Nothing;
}

void LocalDown(SOFILE h, HIOFILE *ph, HPROC) {
    *ph = h->host;
    // The handle made by LocalUp ends here; the host's own file stays open and goes back through
    // ph.
    delete h;
}

HPROC Alloc() { return new PROCtag{}; }
void Free(HPROC p) { delete p; }
void SetUser(uint32_t a, uint32_t b, HPROC p) { p->u1 = a, p->u2 = b; }
void SetSoRtn(int16_t n, SOPROC r, HPROC p) {
    // Numbers outside 1 to 64 are ignored, and a null routine restores the default.
    if (n >= 1 && n <= 64) p->rtns[n - 1] = r != nullptr ? r : Nothing;
}
void Close(SOFILE, HPROC) {}
int16_t ReadRecord(SOFILE, uint32_t, HPROC) { return 0; }
int16_t Special(SOFILE, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, HPROC) { return 0; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void VwGetRtns(VWRTNStag *r, uint16_t last) {
    r->StreamOpen = Open;
    r->StreamSection = Section;
    r->StreamRead = Read;
    r->StreamTell = Tell;
    r->StreamSeek = Seek;
    r->GetInfo = GetInfo;
    r->GetData = GetData;
    r->SetData = SetData;
    r->LocalUp = LocalUp;
    r->LocalDown = LocalDown;
    r->AllocProc = Alloc;
    r->FreeProc = Free;
    r->SetUser = SetUser;
    r->SetSoRtn = SetSoRtn;
    r->StreamClose = Close;
    // The host has to test these two for null before calling them.
    r->GetSectionData = nullptr;
    r->SetSectionData = nullptr;
    r->StreamReadRecord = ReadRecord;
    // Written only when the caller's table reaches this entry, so a shorter one is not overrun.
    if (last >= 19) r->DoSpecial = Special;
}
