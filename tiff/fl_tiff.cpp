// The stream routines: open, sections with their header and palette, row
// delivery with its breaks, position save and restore, close.
//
// The position record (save_data) belongs to the host as much as to the
// filter: the host may hand back any bytes with VwSetData.  Its fields are
// therefore brought within what the loaded image allows before they are
// used, and the image is used only while its strip reader is open.
#include <algorithm>
#include <cstring>

#include "fl_tiff.h"
#include "flblock.h"
#include "heldblock.h"
#include "fld_tiff.h"
#include "rowconv.h"
#include "section.h"
#include "tiffstrip.h"
#include "tiffstru.h"

namespace {

constexpr uint16_t kTiffVersion = 42;  // handed to every directory load
constexpr uint16_t kFilterType = 4;
constexpr uint16_t kFilterCharSet = 1;
constexpr int32_t kEmbeddedOffsetAt = 20;  // file id 1504: where the TIFF's offset is
constexpr uint32_t kNoFaxRow = 0xFFFFFFFFu;  // no row: the next fax row starts its strip

// A directory is loaded and its strip reader open: rows can be read.
bool ImageOpen(const PROCtag *hProc) {
    return hProc->VwData.CurIfdOffset != 0 && hProc->VwData.Ifd.hRowBuf != nullptr;
}

// Takes hFile as the file of the instance when it is a live local handle.
bool UseFile(PROCtag *hProc, VXIOtag *hFile) {
    if (!VxioIsLive(hFile)) return false;
    hProc->VwData.hFile = hFile;
    return true;
}

// ---- the directory stack -------------------------------------------------

void ClampStack(tiff_save_data &sd) {
    if (sd.IfdStackCount > IFD_STACK_MAX) sd.IfdStackCount = IFD_STACK_MAX;
}

// A push beyond the last slot in use is dropped, and counted in the
// section record.
void PushIfd(PROCtag *hProc, uint32_t offset) {
    tiff_save_data &sd = hProc->VwData.save_data;
    ClampStack(sd);
    if (sd.IfdStackCount >= IFD_STACK_MAX) {
        hProc->VwData.Section.dwDirsDropped++;
        return;
    }
    sd.IfdStack[sd.IfdStackCount++] = offset;
}

bool PopIfd(tiff_save_data &sd, uint32_t *offset) {
    ClampStack(sd);
    if (sd.IfdStackCount == 0) return false;
    *offset = sd.IfdStack[--sd.IfdStackCount];
    return true;
}

// Queues the directories that follow the one just loaded: its next
// directory, then its SubIFDs in order, so that the SubIFDs come out first,
// last one first.  A directory that failed to load queues what was read of
// it all the same.
void QueueFollowing(PROCtag *hProc) {
    view_tiff_data &d = hProc->VwData;
    if (d.NextIfdOffset != 0) PushIfd(hProc, d.NextIfdOffset);

    const TFIELD &f = d.Ifd.tf[TS_SUBIFDS];
    if (!f.Texists || f.Ttype != TT_LONG || f.Tlength == 0) return;
    if (!f.Talloc) {
        if (f.val.Tdword != 0) PushIfd(hProc, f.val.Tdword);
        return;
    }
    GlobalLockGuard<uint8_t> values(f.Thandle);
    if (!values) return;
    const uint64_t n = std::min<uint64_t>(f.Tlength, f.Tbytes / 4);
    for (uint64_t i = 0; i < n; i++) {
        uint32_t offset;
        std::memcpy(&offset, values.get() + 4 * i, 4);
        if (offset != 0) PushIfd(hProc, offset);
    }
}

// ---- header and palette ------------------------------------------------------

void SendBitmapHeader(PROCtag *hProc) {
    const IMAG *x = &hProc->VwData.Ifd;
    const uint16_t C = Value16(x, TS_COMPRESSION);
    // The kind and depth of the rows as delivered (the strip reader's row
    // format: as stored, or converted onto one of the header's kinds).
    const uint16_t B = x->Fmt.wOutBits;
    const uint16_t flags = x->Fmt.wOutFlags;

    tagSOBITMAPHEADER bh{};
    bh.wStructSize = sizeof(tagSOBITMAPHEADER);
    bh.wImageFlags = flags;
    bh.wImageWidth = Value16(x, TS_IMAGEWIDTH);
    bh.wImageLength = Value16(x, TS_IMAGELENGTH);
    bh.wTileWidth = bh.wImageWidth;
    // A tiled image is delivered a band of tiles at a time.
    const bool byRow = (C == COMP_NONE || IsFax(C)) && x->wTileWidth == 0;
    bh.wTileLength = byRow ? 1 : Value16(x, TS_ROWSPERSTRIP);
    bh.wBitsPerPixel = B;
    bh.wNPlanes = 1;
    bh.wHDpi = 0;
    bh.wVDpi = 0;
    SoPutBitmapHeader(hProc, &bh);
}

// 2^B entries from the ColorMap's three planes; values the ColorMap does
// not hold are sent as 0.
void SendPalette(PROCtag *hProc) {
    const IMAG *x = &hProc->VwData.Ifd;
    const TFIELD &f = x->tf[TS_COLORMAP];
    const uint16_t B = x->Fmt.wOutBits;
    const uint32_t n = B < 16 ? 1u << B : 0;
    // The ColorMap's planes hold 2^b entries for indices of b bits as
    // stored; a wider delivered index has the file's entries first.
    const uint16_t Bfile = x->Fmt.wConv == ROWCONV_IDENTITY ? B : x->Fmt.wFileBits;
    const uint32_t stride = Bfile < 16 ? 1u << Bfile : 0;

    SoStartPalette(hProc);
    if (n != 0) {
        GlobalLockGuard<uint8_t> block(f.Talloc ? f.Thandle : nullptr);
        const uint8_t *values = f.val.Tbyte;
        uint64_t held = std::min<uint32_t>(f.Tlength, 2);
        if (f.Talloc) {
            values = block.get();
            held = values ? std::min<uint64_t>(f.Tlength, f.Tbytes / 2) : 0;
        }
        auto high = [&](uint64_t i) -> uint8_t {
            if (i >= held) return 0;
            uint16_t v;
            std::memcpy(&v, values + 2 * i, 2);
            return static_cast<uint8_t>(v >> 8);
        };
        auto entry = [&](uint32_t i, uint32_t plane) -> uint8_t {
            return i < stride ? high(static_cast<uint64_t>(plane) * stride + i) : 0;
        };
        for (uint32_t i = 0; i < n; i++) SoPutPaletteEntry(hProc, entry(i, 0), entry(i, 1), entry(i, 2));
    }
    SoEndPalette(hProc);
}

// ---- the position record -------------------------------------------------------

// Brings the record within what the loaded image allows.  The fax
// position is checked by the strip reader against the strip it holds.
void CheckPosition(PROCtag *hProc) {
    tiff_save_data &sd = hProc->VwData.save_data;
    ClampStack(sd);
    if (!ImageOpen(hProc)) return;
    const IMAG *x = &hProc->VwData.Ifd;
    const uint32_t length = Value16(x, TS_IMAGELENGTH);
    if (sd.CurRow > length) sd.CurRow = length;
    // Only the two-dimensional fax decoder finds an end of the coded data.
    sd.bEndOfData = (sd.bEndOfData != 0 && IsTwoDimFax(x)) ? 1 : 0;
}

// Copies the saved reference row into the image's last decoded row.
void RestoreReferenceRow(PROCtag *hProc) {
    IMAG *x = &hProc->VwData.Ifd;
    if (!IsTwoDimFax(x)) return;
    GlobalLockGuard<uint8_t> un(x->hUnStrip);
    if (un) std::memcpy(un.get(), hProc->VwData.save_data.szRef, std::min<uint16_t>(x->BytesPerRow, REF_ROW_MAX));
}

// An ImageLength stored as a LONG (or, in a BigTIFF, as a LONG8 or a
// positive SLONG8) beyond 65,535 is delivered as 65,535 rows (the bitmap
// header's length is 16 bits): the rows beyond are held back, and the
// record says how many.  A length beyond 32 bits is given as 0xFFFFFFFF.
void NoteRowsHeldBack(PROCtag *hProc) {
    view_tiff_data &d = hProc->VwData;
    const TFIELD &f = d.Ifd.tf[TS_IMAGELENGTH];
    if (!f.Texists || Value16(&d.Ifd, TS_IMAGELENGTH) != 0xFFFF) return;
    const bool big = d.tfHeader.thVersion == HDR_VERSION_BIG;
    const uint16_t order = d.tfHeader.thByteOrder;
    DIRENTRY de{};
    if (GtTiffEntry(hProc, order, f.Tentryoffset, &de, big) != ST_OK) return;
    if (de.deTag != TAG_IMAGELENGTH || de.deLength == 0) return;
    uint64_t length = 0;
    if (de.deType == TT_LONG) {
        length = de.deVal;
    } else if (big && (de.deType == TT_LONG8 || de.deType == TT_SLONG8)) {
        // An 8-byte value stands in the entry; deVal is where.
        if (GtData(hProc, order, de.deVal, 1, TT_LONG8, &length) != ST_OK) return;
        if (de.deType == TT_SLONG8 && (length >> 63) != 0) return;
    } else {
        return;
    }
    if (length <= 0xFFFF) return;
    const uint32_t held = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    d.Section.dwImageLength = held;
    d.Section.dwRowsHeldBack = held - 0xFFFFu;
}

// Loads the directory named by the record's CurIfdOffset and opens its
// strip reader; on failure nothing stays loaded.  queue: push the
// directories that follow it.
int16_t LoadDirectory(PROCtag *hProc, bool fileOk, bool queue) {
    view_tiff_data &d = hProc->VwData;
    CloseImag(&d.Ifd);
    d.CurIfdOffset = d.save_data.CurIfdOffset;
    int16_t st = ST_IOERR;
    if (fileOk && d.CurIfdOffset != 0) {
        const uint16_t version = d.tfHeader.thVersion == HDR_VERSION_BIG ? HDR_VERSION_BIG : kTiffVersion;
        st = GtIfdInfo(hProc, d.CurIfdOffset, d.tfHeader.thByteOrder, version, &d.Ifd);
        if (queue) QueueFollowing(hProc);
        if (st == ST_OK) st = OpenBC(hProc, &d.Ifd);
        SectionFacts(hProc, &d.Ifd);
        if (st == ST_OK) NoteRowsHeldBack(hProc);
    }
    if (st != ST_OK) {
        SectionFailed(hProc, &d.Ifd, st);
        CloseImag(&d.Ifd);
        d.CurIfdOffset = 0;
        d.NextIfdOffset = 0;
    }
    return st;
}

// Reads n bytes at byte `at` of the host file, asking again for the rest
// while the host delivers some; returns how many came.
uint32_t ReadHostBytes(HIOFILE h, int32_t at, uint8_t *buf, uint16_t n) {
    VwBlockSeek(h, at, 0);
    uint32_t done = 0;
    while (done < n) {
        uint16_t more = 0;
        VwBlockRead(h, buf + done, static_cast<uint16_t>(n - done), &more);
        if (more == 0) break;
        done += more;
    }
    return done;
}

// Reads the header of the file the instance reads (hFile), and for file id
// 1504 one that does not start with a byte-order mark, the header at the
// offset stored at byte 20, setting TiffStart.  False when there is no
// header to be had.
bool ReadHeader(PROCtag *hProc, VXIOtag *hFile, int16_t wFileId, TIFFHDR *hdr) {
    if (GtTiffHdr(hProc, hdr) != ST_OK) return false;
    if (hdr->thByteOrder == ORDER_II || hdr->thByteOrder == ORDER_MM) return true;
    if (wFileId != FI_EPSTIFF) return false;
    // The TIFF data begin at the offset stored at byte 20, least
    // significant byte first.
    uint8_t at[4] = {0, 0, 0, 0};
    if (ReadHostBytes(hFile->hFile, kEmbeddedOffsetAt, at, sizeof at) != sizeof at) return false;
    hProc->VwData.TiffStart = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                              static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    return GtTiffHdr(hProc, hdr) == ST_OK;
}

}  // namespace

int16_t TiffStreamOpen(PROCtag *hProc, VXIOtag *hFile, int16_t wFileId, SOFILTERINFOtag *pFilterInfo) {
    if (pFilterInfo != nullptr) {
        pFilterInfo->wFilterType = kFilterType;
        pFilterInfo->wFilterCharSet = kFilterCharSet;
        lstrcpynA(pFilterInfo->szFilterName, VwTiffId[0].FileDescription, sizeof pFilterInfo->szFilterName);
    }
    if (!VxioIsLive(hFile)) return -1;

    // The stream in hand stays as it was until the new file is known to be
    // TIFF: a failed open changes nothing.  The header is read through the
    // new file, which the instance takes only on success.
    view_tiff_data &d = hProc->VwData;
    VXIOtag *const lastFile = d.hFile;
    const uint32_t lastStart = d.TiffStart;
    d.hFile = hFile;
    d.TiffStart = 0;
    TIFFHDR hdr{};
    if (!ReadHeader(hProc, hFile, wFileId, &hdr)) {
        d.hFile = lastFile;
        d.TiffStart = lastStart;
        return -1;
    }

    // A new stream starts from nothing, whatever the last one left.
    CloseImag(&d.Ifd);
    d.tfHeader = hdr;
    d.CurIfdOffset = 0;
    d.NextIfdOffset = 0;
    d.save_data.CurIfdOffset = hdr.thIfdOffset;
    d.save_data.IfdStackCount = 0;
    d.save_data.CurRow = 0;
    return 0;
}

int16_t TiffStreamSection(PROCtag *hProc, VXIOtag *hFile) {
    tiff_save_data &sd = hProc->VwData.save_data;
    const bool fileOk = UseFile(hProc, hFile);
    SoPutSectionType(hProc, SO_SECTION_BITMAP);
    sd.bEndOfData = 0;
    sd.CurRow = 0;
    sd.dwCmOffset = 0;
    sd.wCmBitOffset = 0;
    SectionBegin(hProc, sd.CurIfdOffset);
    if (LoadDirectory(hProc, fileOk, true) != ST_OK) {
        SoBailOut(hProc, SO_BAILOUT_CODE);
        return 0;
    }
    SendBitmapHeader(hProc);
    if (hProc->VwData.Ifd.tf[TS_COLORMAP].Texists) SendPalette(hProc);
    return 0;
}

int16_t TiffStreamRead(PROCtag *hProc, VXIOtag *hFile) {
    ClampStack(hProc->VwData.save_data);
    if (!UseFile(hProc, hFile) || !ImageOpen(hProc)) return 0;
    CheckPosition(hProc);
    tiff_save_data &sd = hProc->VwData.save_data;
    IMAG *x = &hProc->VwData.Ifd;
    const uint32_t length = Value16(x, TS_IMAGELENGTH);
    const uint16_t bpr = x->BytesPerRow;
    if (sd.CurRow >= length) return 0;

    int16_t failed = ST_OK;
    {
        // The image's working blocks are locked once for the whole call,
        // not at every row.
        ImageBlocksHold hold(x);
        ImageBlock<uint8_t> row(x, x->hRowBuf);
        if (!hold.ok() || !row) failed = ST_NOMEM;
        while (failed == ST_OK && sd.CurRow < length) {
            // The row handed to the host: the row buffer, or a row lent
            // from the strip held.
            uint8_t *out = row.get();
            if (sd.bEndOfData) {
                std::memset(out, 0, bpr);
                SectionRowDamaged(hProc, sd.CurRow, FLDAMAGE_FAX_END);
            } else {
                failed = RdBCRowLent(hProc, x, static_cast<uint16_t>(sd.CurRow), bpr, row.get(), &out);
                if (failed != ST_OK) break;
            }
            SectionRowDelivered(hProc, sd.CurRow);
            sd.CurRow++;
            SoPutScanLineData(hProc, out);
            if (sd.CurRow == length) {
                uint32_t next = 0;
                if (PopIfd(sd, &next)) {
                    sd.CurIfdOffset = next;
                    SoPutBreak(hProc, SO_BREAK_SECTION, 0);
                } else {
                    SoPutBreak(hProc, SO_BREAK_EOF, 0);
                }
                break;
            }
            if (SoPutBreak(hProc, SO_BREAK_SCANLINE, 0) != 0) break;
        }
    }
    // No block is locked when the host's bail-out runs.
    if (failed != ST_OK) {
        SectionFailed(hProc, x, failed);
        SoBailOut(hProc, SO_BAILOUT_CODE);
        return failed;
    }
    return 0;
}

int16_t TiffStreamTell(PROCtag *hProc, VXIOtag * /*hFile*/) {
    if (!ImageOpen(hProc)) return 0;
    IMAG *x = &hProc->VwData.Ifd;
    if (!IsTwoDimFax(x)) return 0;
    GlobalLockGuard<uint8_t> un(x->hUnStrip);
    if (un)
        std::memcpy(hProc->VwData.save_data.szRef, un.get(), std::min<uint16_t>(x->BytesPerRow, REF_ROW_MAX));
    return 0;
}

int16_t TiffStreamSeek(PROCtag *hProc, VXIOtag *hFile) {
    view_tiff_data &d = hProc->VwData;
    tiff_save_data &sd = d.save_data;
    const bool fileOk = UseFile(hProc, hFile);
    ClampStack(sd);

    if (sd.CurIfdOffset == d.CurIfdOffset && ImageOpen(hProc)) {
        // The directory stays, with the strip it holds.  A fax position
        // restored within that strip goes on from the restored row; one
        // saved before a strip's first row belongs to the strip before,
        // so that row starts its strip afresh.
        RestoreReferenceRow(hProc);
        IMAG *x = &d.Ifd;
        const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
        if (IsFax(Value16(x, TS_COMPRESSION)) && rps != 0) {
            const bool inHeldStrip = x->CurStrip != NO_STRIP && sd.CurRow / rps == x->CurStrip;
            x->FaxNextRow = inHeldStrip && sd.CurRow % rps != 0 ? sd.CurRow : kNoFaxRow;
        }
    } else {
        // Another directory.  Its first row decodes its strip from the
        // start, so the restored row agrees with the first pass; the saved
        // reference row is put back all the same, so that a save before
        // the next read gives the record back as it was restored.
        SectionBegin(hProc, sd.CurIfdOffset);
        if (LoadDirectory(hProc, fileOk, false) != ST_OK) {
            SoBailOut(hProc, SO_BAILOUT_CODE);
            return 0;
        }
        RestoreReferenceRow(hProc);
    }
    CheckPosition(hProc);
    return 0;
}

void TiffStreamClose(PROCtag *hProc, VXIOtag * /*hFile*/) { CloseImag(&hProc->VwData.Ifd); }
