// The exported routines: the routine table, the instance, the output-routine
// slots, the filter's information, and the thin entry points of the stream
// routines.  Each entry point checks its handles and calls one routine of
// the filter; nothing here throws.

#include "flctop.h"

#include <cstring>

#include "fl_tiff.h"
#include "fld_tiff.h"
#include "section.h"
#include "tiffrec.h"

// Connects the host to the TIFF code: it fills the routine table, creates and frees instances, and
// passes stream calls on once the instance proves live. Output runs the other way: the filter
// calls the SoPut helpers, which find the host's routine in the instance's slots and hand it the
// two user words. VwLocalUp empties every slot, so routines installed with VwSetSoRtn before it
// are lost. The instance carries the slots, user words and position record that these routines
// share.
extern "C" void SODummy(void) {}

namespace {

SOPROC const kDummy = &SODummy;

// Null counts as empty too, because a new instance is zero-filled and has null slots until
// VwLocalUp resets them.
bool IsDummy(SOPROC p) { return p == nullptr || p == kDummy; }

void ResetSlots(PROCtag *hProc) {
    for (SOPROC &p : hProc->SoRtns.Rtns) p = kDummy;
}

// The slot's routine through its true type, or null when the slot is empty.
template <typename T>
T Slot(PROCtag *hProc, uint16_t slot) {
    // The slot index is not range-checked here; the helpers below pass SLOT_ constants, not
    // routine numbers.
    SOPROC p = hProc->SoRtns.Rtns[slot];
    return IsDummy(p) ? nullptr : reinterpret_cast<T>(p);
}

}  // namespace

// Routines 14 to 16 are rotated: 14 goes to slot 15, 15 to 13 and 16 to 14. Any other number goes
// one lower, so SO_PUTBREAK, 13, lands in slot 12, which is SLOT_PUTBREAK.
int SoSlotOfRoutine(int16_t wRtn) {
    if (wRtn < 1 || wRtn > 64) return -1;
    switch (wRtn) {
        case SO_PUTDATACELL: return 15;
        case SO_PUTTEXTCELL: return 13;
        case SO_PUTMORETEXT: return 14;
        default: return wRtn - 1;
    }
}

// An empty slot answers 0. Since a nonzero answer to a scanline break ends the read, a host
// without this routine never stops it early.
uint16_t SoPutBreak(PROCtag *hProc, uint16_t wKind, uint32_t dwValue) {
    auto f = Slot<SOPUTBREAKPROC>(hProc, SLOT_PUTBREAK);
    return f ? f(wKind, dwValue, hProc->User1, hProc->User2) : 0;
}

void SoPutSectionType(PROCtag *hProc, uint16_t wType) {
    if (auto f = Slot<SOPUTSECTIONTYPEPROC>(hProc, SLOT_PUTSECTIONTYPE)) f(wType, hProc->User1, hProc->User2);
}

void SoBailOut(PROCtag *hProc, uint16_t wCode) {
    if (auto f = Slot<SOBAILOUTPROC>(hProc, SLOT_BAILOUT)) f(wCode, hProc->User1, hProc->User2);
}

void SoPutBitmapHeader(PROCtag *hProc, tagSOBITMAPHEADER *pHeader) {
    if (auto f = Slot<SOPUTBITMAPHEADERPROC>(hProc, SLOT_PUTBITMAPHEADER)) f(pHeader, hProc->User1, hProc->User2);
}

void SoStartPalette(PROCtag *hProc) {
    if (auto f = Slot<SOSTARTPALETTEPROC>(hProc, SLOT_STARTPALETTE)) f(hProc->User1, hProc->User2);
}

void SoPutPaletteEntry(PROCtag *hProc, uint8_t r, uint8_t g, uint8_t b) {
    if (auto f = Slot<SOPUTPALETTEENTRYPROC>(hProc, SLOT_PUTPALETTEENTRY)) f(r, g, b, hProc->User1, hProc->User2);
}

void SoEndPalette(PROCtag *hProc) {
    if (auto f = Slot<SOENDPALETTEPROC>(hProc, SLOT_ENDPALETTE)) f(hProc->User1, hProc->User2);
}

uint16_t SoPutScanLineData(PROCtag *hProc, uint8_t *pRow) {
    auto f = Slot<SOPUTSCANLINEDATAPROC>(hProc, SLOT_PUTSCANLINEDATA);
    return f ? f(pRow, hProc->User1, hProc->User2) : 0;
}

// LocalHandle looks the address up among the local blocks, so the instance's own fields are not
// read to decide.
bool ProcIsLive(const PROCtag *hProc) { return hProc != nullptr && LocalHandle(hProc) != nullptr; }

// ---- exported routines ---------------------------------------------------

extern "C" {

// Entries 0 to 17 are written whatever wLastRtn says, so the caller's table must have room for
// them; only DoSpecial depends on it.
FLTIFF_API void VwGetRtns(VWRTNStag *pRtns, uint16_t wLastRtn) {
    if (pRtns == nullptr) return;
    pRtns->StreamOpen = VwStreamOpen;
    pRtns->StreamSection = VwStreamSection;
    pRtns->StreamRead = VwStreamRead;
    pRtns->StreamTell = VwStreamTell;
    pRtns->StreamSeek = VwStreamSeek;
    pRtns->GetInfo = VwGetInfo;
    pRtns->GetData = VwGetData;
    pRtns->SetData = VwSetData;
    pRtns->LocalUp = VwLocalUp;
    pRtns->LocalDown = VwLocalDown;
    pRtns->AllocProc = VwAllocProc;
    pRtns->FreeProc = VwFreeProc;
    pRtns->SetUser = VwSetUser;
    pRtns->SetSoRtn = VwSetSoRtn;
    pRtns->StreamClose = VwStreamClose;
    pRtns->GetSectionData = nullptr;
    pRtns->SetSectionData = nullptr;
    pRtns->StreamReadRecord = VwStreamReadRecord;
    if (wLastRtn >= 19) pRtns->DoSpecial = VwDoSpecial;
}

// The block is zero-filled, and its locked address is itself the instance handle. The lock is held
// until VwFreeProc, which keeps that address valid while the host uses it.
FLTIFF_API HPROC VwAllocProc(void) {
    HLOCAL h = LocalAlloc(LHND, sizeof(PROCtag));
    if (h == nullptr) return nullptr;
    auto *p = static_cast<PROCtag *>(LocalLock(h));
    if (p == nullptr) {
        LocalFree(h);
        return nullptr;
    }
    return p;
}

FLTIFF_API void VwFreeProc(HPROC hProc) {
    HLOCAL h = hProc ? LocalHandle(hProc) : nullptr;
    if (h == nullptr) return;
    // A host that ends without closing the stream would otherwise lose the
    // blocks the loaded image still holds.
    TiffStreamClose(hProc, nullptr);
    // Releases the lock taken in VwAllocProc. The stream close above has to come first, since it
    // still works on the instance.
    LocalUnlock(h);
    LocalFree(h);
}

FLTIFF_API void VwSetUser(uint32_t dwUser1, uint32_t dwUser2, HPROC hProc) {
    if (!ProcIsLive(hProc)) return;
    hProc->User1 = dwUser1;
    hProc->User2 = dwUser2;
}

FLTIFF_API void VwSetSoRtn(int16_t wRtn, SOPROC pRtn, HPROC hProc) {
    if (!ProcIsLive(hProc)) return;
    int slot = SoSlotOfRoutine(wRtn);
    if (slot < 0) return;
    // Passing null uninstalls a routine: the slot goes back to the dummy and the helpers skip it.
    hProc->SoRtns.Rtns[slot] = pRtn ? pRtn : kDummy;
}

FLTIFF_API void VwLocalUp(HIOFILE hFile, SOFILE *phFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) {
        if (phFile) *phFile = nullptr;
        return;
    }
    // The reader may be null when it cannot be allocated; the host sees that in *phFile, and the
    // slots are reset all the same.
    VXIOtag *p = VwBlockToChar(hFile);
    if (phFile) *phFile = p;
    ResetSlots(hProc);
}

FLTIFF_API void VwLocalDown(SOFILE hFile, HIOFILE *phFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return;
    // VwCharToBlock frees the reader but leaves the host's file open, so hFile is finished after
    // this call and closing the file remains with the host.
    HIOFILE h = VxioIsLive(hFile) ? VwCharToBlock(hFile) : nullptr;
    if (phFile) *phFile = h;
}

FLTIFF_API int32_t VwGetInfo(void *pInfo, uint16_t wInfoId, HPROC hProc) {
    if (pInfo == nullptr) return 0;
    // Only this id needs a live instance; the ids in the switch can be asked with a null hProc.
    if (wInfoId == VWINFO_SECTION) return ProcIsLive(hProc) ? SectionInfoCopy(hProc, pInfo) : 0;
    // Copies bytes so that pInfo need not be aligned for the value.
    auto put16 = [pInfo](uint16_t v) { std::memcpy(pInfo, &v, sizeof v); };
    switch (wInfoId) {
        case VWINFO_SAVESIZE: put16(sizeof(tiff_save_data)); return 1;
        case VWINFO_DATASIZE: put16(2660); return 1;
        case VWINFO_INITSIZE: put16(sizeof(view_tiff_init)); return 1;
        case VWINFO_4: put16(400); return 1;
        case VWINFO_5: put16(410); return 1;
        case VWINFO_IDCOUNT: put16(2); return 1;
        case VWINFO_IDS: {
            uint16_t ids[2] = {static_cast<uint16_t>(VwTiffId[0].FilterId),
                               static_cast<uint16_t>(VwTiffId[1].FilterId)};
            std::memcpy(pInfo, ids, sizeof ids);
            return 1;
        }
        // sizeof counts the terminating zero: 11 characters of date make 12 bytes, and the time
        // below takes 9.
        case VWINFO_DATE: std::memcpy(pInfo, __DATE__, sizeof __DATE__); return 1;
        case VWINFO_TIME: std::memcpy(pInfo, __TIME__, sizeof __TIME__); return 1;
        case VWINFO_10:
        case VWINFO_11: put16(0); return 1;
        case VWINFO_MARKER: {
            uint32_t v = VWINFO_MARKER_VALUE;
            std::memcpy(pInfo, &v, sizeof v);
            return 1;
        }
        default: return 0;
    }
}

FLTIFF_API void VwGetData(tiff_save_data *pSaveData, HPROC hProc) {
    if (pSaveData == nullptr || !ProcIsLive(hProc)) return;
    std::memcpy(pSaveData, &hProc->VwData.save_data, sizeof(tiff_save_data));
}

// Replaces only the position record; the stream moves when VwStreamSeek or VwStreamSection next
// acts on it.
FLTIFF_API void VwSetData(const tiff_save_data *pSaveData, HPROC hProc) {
    if (pSaveData == nullptr || !ProcIsLive(hProc)) return;
    std::memcpy(&hProc->VwData.save_data, pSaveData, sizeof(tiff_save_data));
}

FLTIFF_API int16_t VwStreamOpen(SOFILE hFile, int16_t wFileId, const char * /*pFileName*/,
                                SOFILTERINFOtag *pFilterInfo, HPROC hProc) {
    // A dead instance gets the same -1 as a file that is not TIFF, whereas the other stream calls
    // return 0 for it.
    if (!ProcIsLive(hProc)) return -1;
    return TiffStreamOpen(hProc, hFile, wFileId, pFilterInfo);
}

FLTIFF_API int16_t VwStreamSection(SOFILE hFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return 0;
    return TiffStreamSection(hProc, hFile);
}

FLTIFF_API int16_t VwStreamRead(SOFILE hFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return 0;
    return TiffStreamRead(hProc, hFile);
}

FLTIFF_API int16_t VwStreamTell(SOFILE hFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return 0;
    return TiffStreamTell(hProc, hFile);
}

FLTIFF_API int16_t VwStreamSeek(SOFILE hFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return 0;
    return TiffStreamSeek(hProc, hFile);
}

FLTIFF_API void VwStreamClose(SOFILE hFile, HPROC hProc) {
    if (!ProcIsLive(hProc)) return;
    TiffStreamClose(hProc, hFile);
}

FLTIFF_API int16_t VwStreamReadRecord(SOFILE, uint32_t, HPROC) { return 0; }
FLTIFF_API int16_t VwDoSpecial(SOFILE, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, HPROC) { return 0; }
FLTIFF_API int16_t VwGetSectionData(void *, HPROC) { return 0; }
FLTIFF_API int16_t VwSetSectionData(void *, HPROC) { return 0; }

}  // extern "C"
