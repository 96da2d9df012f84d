// The section record kept in the instance for hosts.
#include "section.h"

#include "flblock.h"

#include <algorithm>
#include <cstring>

namespace {

// Used when a failed call left no refusal in the image record. The status alone then selects the
// reason, and a status not listed here counts as a directory fault.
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

// Hands st back unchanged whether or not the refusal is stored, so a caller can return the result
// of this call directly. The detail text is kept as a pointer, not copied, so it must stay valid
// until SectionFailed has copied it.
int16_t Refuse(IMAG *x, int16_t st, uint16_t reason, uint16_t tag, uint32_t value, const char *detail,
               uint64_t bytesNeeded) {
    SECTREFUSAL &r = x->Refusal;
    // The first refusal wins: a later, more general one met while unwinding does not overwrite it.
    if (r.wReason != FLREASON_NONE) return st;
    r.wReason = reason;
    r.wTag = tag;
    r.dwValue = value;
    r.qwBytesNeeded = bytesNeeded;
    r.pDetail = detail;
    return st;
}

// Must run before the other routines fill the record for a directory: they add flags, count rows
// and skip fields on the assumption that it starts zeroed.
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
    // An absent tag is reported as 0, not as whatever value Value16 would give for it.
    auto stored = [x](uint16_t slot) -> uint16_t { return x->tf[slot].Texists ? Value16(x, slot) : 0; };
    s.dwImageWidth = stored(TS_IMAGEWIDTH);
    s.dwImageLength = stored(TS_IMAGELENGTH);
    s.wCompression = stored(TS_COMPRESSION);
    s.wPhotometric = stored(TS_PHOTOMETRIC);
    s.wBitsPerSample = stored(TS_BITSPERSAMPLE);
    s.wSamplesPerPixel = stored(TS_SAMPLESPERPIXEL);
    s.wPlanarConfig = stored(TS_PLANARCONFIG);
    s.wResolutionUnit = stored(TS_RESOLUTIONUNIT);
    s.wSampleFormat = stored(TS_SAMPLEFORMAT);

    // The extra samples, and how many of them the rows leave out.
    const TFIELD &ex = x->tf[TS_EXTRASAMPLES];
    s.wExtraSamples = ex.Texists ? static_cast<uint16_t>(std::min<uint32_t>(ex.Tlength, 0xFFFF)) : 0;
    if (s.wExtraSamples != 0) {
        const uint16_t first = Value16(x, TS_EXTRASAMPLES);
        s.wExtraKind = first == 1 ? FLEXTRA_ASSOCALPHA : first == 2 ? FLEXTRA_UNASSALPHA : FLEXTRA_UNSPECIFIED;
    }
    // The row buffer's handle marks an opened image. Without it the Fmt fields are not consulted,
    // and the dropped count and format flags stay as they were.
    const bool open = x->hRowBuf != nullptr;
    if (open && x->Fmt.wConv != 0 && s.wExtraSamples > 0) {
        const uint16_t spp = Value16(x, TS_SAMPLESPERPIXEL);
        const uint16_t P = Value16(x, TS_PHOTOMETRIC);
        // Colour samples in the file against those in the output row: separated data stores 4 but
        // yields 3. RGB with 5 samples and 4 output samples gives kept = 1 and dropped = 5 - 3 - 1
        // = 1.
        const int colourStored = P == PHOTO_RGB ? 3 : P == PHOTO_SEPARATED ? 4 : 1;
        const int colourOut = P == PHOTO_SEPARATED ? 3 : colourStored;
        const int kept = x->Fmt.wOutSamples > colourOut ? 1 : 0;
        const int dropped = static_cast<int>(spp) - colourStored - kept;
        s.wExtraDropped = static_cast<uint16_t>(dropped > 0 ? dropped : 0);
    }
    if (open) s.dwFlags |= x->Fmt.dwFlags;
    if (hProc->VwData.tfHeader.thVersion == HDR_VERSION_BIG) s.dwFlags |= FLSECT_BIGTIFF;

    // Resolutions as the file gives them: a rational, or a whole number.
    auto resolution = [x](uint16_t slot, uint32_t *num, uint32_t *den) {
        const TFIELD &f = x->tf[slot];
        *num = *den = 0;
        if (!f.Texists || f.Tlength == 0) return;
        if (f.Ttype == TT_LONG) {
            *num = f.val.Tdword;
            *den = 1;
            return;
        }
        // Any other type, or a rational without its own block, leaves 0/0. The block must hold 8
        // bytes, numerator first.
        if (f.Ttype != TT_RATIONAL || !f.Talloc) return;
        GlobalLockGuard<const uint8_t> v(f.Thandle);
        if (!v || f.Tbytes < 8) return;
        std::memcpy(num, v.get(), 4);
        std::memcpy(den, v.get() + 4, 4);
    };
    resolution(TS_XRESOLUTION, &s.dwXResNum, &s.dwXResDen);
    resolution(TS_YRESOLUTION, &s.dwYResNum, &s.dwYResDen);
    // A tiled image's tile size, as validation found it.
    s.dwTileWidth = x->wTileWidth;
    s.dwTileLength = x->wTileWidth != 0 ? x->wTileLength : 0;
    s.dwRowsPerStrip = x->wTileWidth == 0 ? Value16(x, TS_ROWSPERSTRIP) : 0;
}

void SectionFailed(PROCtag *hProc, const IMAG *x, int16_t st) {
    FLSECTIONINFO &s = hProc->VwData.Section;
    if (s.wStatus != ST_OK) return;
    // A failure reported with ST_OK still has to read as one, so it becomes ST_UNSUPPORTED, which
    // ReasonOfStatus maps to the layout reason.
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
    // Rows below SectionRowsSeen are not counted again.
    if (row < d.SectionRowsSeen) return;
    if (s.dwRowsDamaged == 0) {
        s.dwFirstDamagedRow = row;
        s.wDamage = kind;
    }
    // Counts a row only when it lies beyond the last one counted, so reports for rows 5, 5 and 7
    // give a count of 2.
    if (s.dwRowsDamaged == 0 || row > s.dwLastDamagedRow) {
        s.dwRowsDamaged++;
        s.dwLastDamagedRow = row;
    }
}

// The caller puts its buffer size in the first four bytes of pInfo. A size below the minimum
// returns 0 and writes nothing; a smaller or larger structure gets the common leading part, and
// dwSize and the result both give the bytes copied.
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
