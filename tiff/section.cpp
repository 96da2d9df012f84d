// The section record kept in the instance for hosts.
#include "section.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t ReasonOfStatus(int16_t st) {
    switch (st) {
        case ST_IOERR: return FLREASON_IO;
        case ST_UNSUPPORTED: return FLREASON_LAYOUT;
        case ST_NOALLOC:
        case ST_NOLOCK:
        case ST_NOMEM: return FLREASON_MEMORY;
        case ST_FAX_NOCODE:
        case ST_FAX_OVERRUN:
        case ST_LZW_BAD:
        case ST_LZW_NOCLEAR: return FLREASON_DATA;
        default: return FLREASON_DIRECTORY;  // a rejection by validation
    }
}

}  // namespace

int16_t Refuse(IMAG *x, int16_t st, uint16_t reason, uint16_t tag, uint32_t value, const char *detail,
               uint64_t bytesNeeded) {
    SECTREFUSAL &r = x->Refusal;
    if (r.wReason != FLREASON_NONE) return st;
    r.wReason = reason;
    r.wTag = tag;
    r.dwValue = value;
    r.qwBytesNeeded = bytesNeeded;
    r.pDetail = detail;
    return st;
}

void SectionBegin(PROCtag *hProc, uint32_t dir) {
    view_tiff_data &d = hProc->VwData;
    std::memset(&d.Section, 0, sizeof d.Section);
    d.Section.dwSize = sizeof d.Section;
    d.Section.wVersion = FLSECTIONINFO_VERSION;
    d.Section.dwDirectory = dir;
    d.SectionRowsSeen = 0;
}

void SectionFacts(PROCtag *hProc, const IMAG *x) {
    FLSECTIONINFO &s = hProc->VwData.Section;
    auto stored = [x](uint16_t slot) -> uint16_t { return x->tf[slot].Texists ? Value16(x, slot) : 0; };
    s.dwImageWidth = stored(TS_IMAGEWIDTH);
    s.dwImageLength = stored(TS_IMAGELENGTH);
    s.wCompression = stored(TS_COMPRESSION);
    s.wPhotometric = stored(TS_PHOTOMETRIC);
    s.wBitsPerSample = stored(TS_BITSPERSAMPLE);
    s.wSamplesPerPixel = stored(TS_SAMPLESPERPIXEL);
    s.wPlanarConfig = stored(TS_PLANARCONFIG);
    s.wResolutionUnit = stored(TS_RESOLUTIONUNIT);
    // A tiled image's tile size, as validation found it.
    s.dwTileWidth = x->wTileWidth;
    s.dwTileLength = x->wTileWidth != 0 ? x->wTileLength : 0;
}

void SectionFailed(PROCtag *hProc, const IMAG *x, int16_t st) {
    FLSECTIONINFO &s = hProc->VwData.Section;
    if (s.wStatus != ST_OK) return;
    s.wStatus = st == ST_OK ? static_cast<int16_t>(ST_UNSUPPORTED) : st;
    const SECTREFUSAL &r = x->Refusal;
    if (r.wReason != FLREASON_NONE) {
        s.wReason = r.wReason;
        s.wReasonTag = r.wTag;
        s.dwReasonValue = r.dwValue;
        s.qwBytesNeeded = r.qwBytesNeeded;
        if (r.pDetail != nullptr) lstrcpynA(s.szDetail, r.pDetail, sizeof s.szDetail);
    } else {
        s.wReason = ReasonOfStatus(s.wStatus);
    }
}

void SectionRowDamaged(PROCtag *hProc, uint32_t row, uint16_t kind) {
    view_tiff_data &d = hProc->VwData;
    FLSECTIONINFO &s = d.Section;
    if (row < d.SectionRowsSeen) return;
    if (s.dwRowsDamaged == 0) {
        s.dwFirstDamagedRow = row;
        s.wDamage = kind;
    }
    if (s.dwRowsDamaged == 0 || row > s.dwLastDamagedRow) {
        s.dwRowsDamaged++;
        s.dwLastDamagedRow = row;
    }
}

void SectionRowDelivered(PROCtag *hProc, uint32_t row) {
    view_tiff_data &d = hProc->VwData;
    d.SectionRowsSeen = std::max(d.SectionRowsSeen, row + 1);
}

int32_t SectionInfoCopy(const PROCtag *hProc, void *pInfo) {
    uint32_t room;
    std::memcpy(&room, pInfo, sizeof room);
    if (room < FLSECTIONINFO_MIN) return 0;
    FLSECTIONINFO s = hProc->VwData.Section;
    s.dwSize = static_cast<uint32_t>(std::min<size_t>(room, sizeof s));
    s.wVersion = FLSECTIONINFO_VERSION;
    std::memcpy(pInfo, &s, s.dwSize);
    return static_cast<int32_t>(s.dwSize);
}
