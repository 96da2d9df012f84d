// The strip reader: the working blocks of one image, the strip held in
// memory, and the row asked for, read straight from the file (uncompressed)
// or decoded from its strip (LZW, PackBits, CCITT), with bit order and
// predictor undone.
#include <algorithm>
#include <cstring>

#include "fax.h"
#include "flblock.h"
#include "flwork.h"
#include "lzw.h"
#include "section.h"
#include "tiffax.h"
#include "tiffstrip.h"
#include "tiffstru.h"

namespace {

constexpr uint32_t kSafetyMargin = 128;   // after decoded rows and strips
constexpr uint32_t kCmSlack = 16;         // after a compressed strip
constexpr uint32_t kPredictorSlack = 12;  // after predictor rows
constexpr uint32_t kStagingBytes = 4096;  // staging block for big strips
constexpr uint32_t kMaxSingleRead = 65535;
constexpr uint64_t kPackBitsMaxRatio = 128;  // decoded bytes per compressed byte, at most
// What the decoders allocate beside the strip reader's blocks: the LZW
// handles, string table and code buffer, and the two fax lookup tables.
uint64_t LzwBytes(uint64_t StripSize) {
    return sizeof(LZWDE) + LZW_TABLE_BYTES + LzwCodeBufCodes(static_cast<uint32_t>(StripSize)) * sizeof(uint16_t);
}
constexpr uint64_t kFaxTableBytes = 2ull * FAX_LUT_SIZE;

bool IsDecoded(uint16_t c) { return IsFax(c) || c == COMP_LZW || c == COMP_PACKBITS; }

bool FillOrder2(const IMAG *x) { return x->tf[TS_FILLORDER].Texists && Value16(x, TS_FILLORDER) == FILL_LSB2MSB; }

bool Predictor2(const IMAG *x) { return Value16(x, TS_PREDICTOR) == PRED_HORIZONTAL; }

// The number of values of a LONG strip field that can be read: its count,
// bounded by what its block holds; 0 when the field has none.
uint32_t StripValueCount(const IMAG *x, uint16_t slot) {
    const TFIELD &f = x->tf[slot];
    if (!x->tf[TS_STRIPOFFSETS].Texists || !f.Texists || f.Ttype != TT_LONG) return 0;
    if (!f.Talloc) return f.Tlength >= 1 ? 1 : 0;
    if (f.Thandle == nullptr) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(f.Tlength, GlobalSize(f.Thandle) / 4));
}

// Rows of a PackBits or LZW strip of `count` compressed bytes that the
// decoder can reach; the rows after them decode to zeros.  PackBits takes
// at least one byte for every row it writes while bytes remain, and no run
// gives more than 128 bytes for each of its bytes (a replicate run gives
// 128 for 2), so the rows it fills whole hold at most 128 bytes per byte,
// and one row more may be reached in part.  An LZW
// code of at least 9 bits adds at most one byte to the longest string, and
// no string is longer than the table, so n codes give at most
// min(n(n + 1) / 2, 4096 n) bytes.  The decoders are asked for these rows
// only, so that a small file claiming a huge strip costs work in
// proportion to its bytes; the strip reader serves the other rows as zeros.
uint32_t RowsReached(uint16_t c, uint32_t count, uint32_t bpr, uint32_t stripRows) {
    if (bpr == 0) return 0;
    uint64_t rows = stripRows;
    if (c == COMP_PACKBITS) {
        rows = std::min<uint64_t>(count, static_cast<uint64_t>(count) * kPackBitsMaxRatio / bpr + 1);
    } else if (c == COMP_LZW) {
        const uint64_t codes = static_cast<uint64_t>(count) * 8 / 9 + 1;
        const uint64_t bytes = std::min(codes * (codes + 1) / 2, codes * 4096);
        rows = (bytes + bpr - 1) / bpr;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(rows, stripRows));
}

// One block of the image: where its handle goes, its size and its flags.
struct BlockPlan {
    HGLOBAL *ph;
    uint64_t bytes;
    unsigned flags;
};

void FreeBlocks(BlockPlan *plans, int n) {
    for (int i = n - 1; i >= 0; i--) GlobalFreeAndClear(*plans[i].ph);
}

}  // namespace

int16_t OpenBC(PROCtag *hProc, IMAG *x) {
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const uint64_t width = Value16(x, TS_IMAGEWIDTH);
    const uint64_t spp = Value16(x, TS_SAMPLESPERPIXEL);
    const uint64_t bps = Value16(x, TS_BITSPERSAMPLE);
    const uint64_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint64_t bpr = x->BytesPerRow;

    // BytesPerRow is kept in 16 bits: a row that does not fit, or has no
    // bytes at all, cannot be delivered.
    if (bpr == 0 || (spp * width * bps + 7) / 8 != bpr || rps == 0) return ST_UNSUPPORTED;

    x->CurStrip = NO_STRIP;
    x->FaxNextRow = 0;
    x->dwCmStripByteCount = 0;
    x->qwNoEolFrom = 0;
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;
    // No strip can hold more bytes than the file; bytes past its end are
    // rows the file does not hold.
    uint32_t fileBytes = 0;
    x->dwFileBytes = GtTiffFileSize(hProc, &fileBytes) == ST_OK ? fileBytes : 0xFFFFFFFFu;

    if (c == COMP_NONE) {
        x->hRowBuf = GlobalAlloc(GHND, static_cast<size_t>(bpr));
        return x->hRowBuf ? ST_OK : ST_NOMEM;
    }

    uint64_t StripSize = rps * bpr;
    const bool fax = IsFax(c);
    const bool twoDim = IsTwoDimFax(x);

    // A StripByteCounts that validation could not build has no values.
    const TFIELD &counts = x->tf[TS_STRIPBYTECOUNTS];
    if (!x->bStripsOk || (counts.Talloc && counts.Thandle == nullptr)) return ST_NOMEM;
    uint32_t MaxByteCount = 0;
    int16_t st = GtMaxTLong(x, TS_STRIPBYTECOUNTS, &MaxByteCount);
    if (st != ST_OK) return st;
    MaxByteCount = std::min(MaxByteCount, x->dwFileBytes);
    const uint64_t CmBytes = static_cast<uint64_t>(MaxByteCount) + kCmSlack;
    // A decoded strip holds no more rows than the largest strip's bytes can
    // reach: a small file that claims a huge strip is given memory, and
    // work, in proportion to its bytes.
    if (c == COMP_LZW || c == COMP_PACKBITS)
        StripSize = static_cast<uint64_t>(RowsReached(c, MaxByteCount, static_cast<uint32_t>(bpr), static_cast<uint32_t>(rps))) * bpr;

    BlockPlan plans[7];
    int nPlans = 0;
    plans[nPlans++] = {&x->hRowBuf, bpr, GHND};
    plans[nPlans++] = {&x->hUnStrip, (fax ? bpr : StripSize) + kSafetyMargin, GHND};
    if (twoDim) plans[nPlans++] = {&x->hUnStripRef, bpr + kSafetyMargin, GHND};
    plans[nPlans++] = {&x->hCmStrip, CmBytes, GMEM_MOVEABLE};
    if (CmBytes > kMaxSingleRead) plans[nPlans++] = {&x->hCm2Strip, kStagingBytes, GMEM_MOVEABLE};
    if (Predictor2(x)) {
        plans[nPlans++] = {&x->hUnRow, spp * width + kPredictorSlack, GHND};
        plans[nPlans++] = {&x->hBuf1, bpr + kPredictorSlack, GHND};
    }

    // The whole image's working memory, decoder tables included, is
    // bounded before anything is allocated.
    uint64_t total = 0;
    for (int i = 0; i < nPlans; i++) total += plans[i].bytes;
    if (c == COMP_LZW) total += LzwBytes(StripSize);
    if (fax) total += kFaxTableBytes;
    if (total > FL_IMAGE_MEMORY_LIMIT) return ST_NOMEM;

    for (int i = 0; i < nPlans; i++) {
        *plans[i].ph = GlobalAlloc(plans[i].flags, static_cast<size_t>(plans[i].bytes));
        if (*plans[i].ph == nullptr) {
            FreeBlocks(plans, i);
            return ST_NOMEM;
        }
    }

    st = ST_OK;
    if (c == COMP_LZW) {
        st = ImLzwDeOpen(x, static_cast<uint32_t>(StripSize));
        if (st != ST_OK) GlobalFreeAndClear(x->hDePrivate);
    } else if (fax) {
        st = OpenTiff2(hProc, x);
        if (st != ST_OK) {
            GlobalFreeAndClear(x->hBCodeLut);
            GlobalFreeAndClear(x->hWCodeLut);
        }
    }
    if (st != ST_OK) {
        FreeBlocks(plans, nPlans);
        return st;
    }
    return ST_OK;
}

void CloseBC(IMAG *x) {
    if (Value16(x, TS_COMPRESSION) == COMP_LZW && x->hDePrivate != nullptr) ImLzwDeClose(x);
}

namespace {

// Reads strip s into hCmStrip and decodes it (LZW, PackBits) or sets the
// fax position to its start.  On a failed read no strip is held any more.
int16_t LoadStrip(PROCtag *hProc, IMAG *x, uint16_t s) {
    tiff_save_data &sd = hProc->VwData.save_data;
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint32_t length = Value16(x, TS_IMAGELENGTH);

    const uint32_t dwStripOffset = GetTagValue(x, TS_STRIPOFFSETS, s);
    uint32_t dwStripByteCount = GetTagValue(x, TS_STRIPBYTECOUNTS, s);
    // Bytes of the strip that the file holds.
    const uint32_t inFile = dwStripOffset < x->dwFileBytes
                                ? static_cast<uint32_t>(std::min<uint64_t>(dwStripByteCount, x->dwFileBytes - dwStripOffset))
                                : 0;
    // The block holds the largest strip the file can hold.
    const size_t capacity = GlobalSize(x->hCmStrip);
    if (capacity < kCmSlack) return ST_NOMEM;
    dwStripByteCount = static_cast<uint32_t>(std::min<uint64_t>(dwStripByteCount, capacity - kCmSlack));

    {
        GlobalLockGuard<uint8_t> cm(x->hCmStrip);
        if (!cm) return ST_NOMEM;
        // The held strip is overwritten from here on.
        x->CurStrip = NO_STRIP;
        x->dwCmStripByteCount = dwStripByteCount;
        // Bytes the host does not deliver (a strip that runs past the end
        // of the file, a short read) read as zeros, never as what the
        // block held before; decoders may look a few bytes past the strip
        // and see zeros too.
        std::memset(cm.get(), 0, static_cast<size_t>(dwStripByteCount) + kCmSlack);
        FlWorkBytes(dwStripByteCount);
        int16_t st;
        if (dwStripByteCount > kMaxSingleRead) {
            GlobalLockGuard<uint8_t> staging(x->hCm2Strip);
            if (!staging) return ST_NOMEM;
            st = GtHugeData(hProc, x->iFileType, dwStripOffset, dwStripByteCount, TT_BYTE, cm.get(), staging.get());
        } else {
            st = GtData(hProc, x->iFileType, dwStripOffset, static_cast<uint16_t>(dwStripByteCount), TT_BYTE,
                        cm.get());
        }
        if (st != ST_OK) return st;
        if (FillOrder2(x)) ReverseBits(cm.get(), dwStripByteCount);
    }

    // Rows in this strip: the last strip holds what is left of the image,
    // never more than a strip's worth.
    uint32_t dwStripRows = rps;
    if (x->nStrips != 0 && s == x->nStrips - 1) {
        const uint64_t before = static_cast<uint64_t>(rps) * (x->nStrips - 1u);
        dwStripRows = before < length ? static_cast<uint32_t>(std::min<uint64_t>(length - before, rps)) : rps;
    }
    const uint32_t reached = RowsReached(c, dwStripByteCount, x->BytesPerRow, dwStripRows);
    const uint32_t dwOutExpected = x->BytesPerRow * reached;

    // Where the decoded rows' damage begins: where the decoding stopped
    // short of the strip's rows, and why.
    const uint64_t full = static_cast<uint64_t>(x->BytesPerRow) * dwStripRows;
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;
    int16_t st = ST_OK;
    if (c == COMP_LZW) {
        uint32_t written = 0;
        int16_t decoded = ST_OK;
        st = ImLzwDeStrip(x, dwStripByteCount, dwOutExpected, x->hUnStrip, &written, &decoded);
        if (written < full) {
            x->dwDamageFrom = written;
            x->wDamageKind = decoded == ST_LZW_BAD || decoded == ST_LZW_NOCLEAR ? FLDAMAGE_LZW_CODE : FLDAMAGE_MISSING;
        }
        if (inFile == 0 && dwStripByteCount != 0) x->dwDamageFrom = 0, x->wDamageKind = FLDAMAGE_MISSING;
    } else if (c == COMP_PACKBITS) {
        STRIPDAMAGE damage;
        st = PbDeStrip(x->hCmStrip, dwStripByteCount, x->hUnStrip, x->BytesPerRow, static_cast<uint16_t>(reached),
                       &damage, inFile);
        x->dwDamageFrom = damage.dwFrom;
        x->wDamageKind = damage.wKind;
        // Rows the bytes cannot reach are not decoded; they begin the damage
        // when the decoded rows did not.
        if (reached < dwStripRows && x->dwDamageFrom == NO_DAMAGE) {
            x->dwDamageFrom = dwOutExpected;
            x->wDamageKind = FLDAMAGE_PACKBITS_RUN;
        }
    } else {
        sd.dwCmOffset = 0;
        sd.wCmBitOffset = 0;
        x->FaxNextRow = static_cast<uint32_t>(s) * rps;
        x->qwNoEolFrom = 0;
    }
    x->CurStrip = s;
    return st;
}

// Decodes the rows of the fax strip held, whose first row is firstRow, up
// to row; the last one decoded stands at the start of hUnStrip.  Rows are
// decoded in order from the position the record holds; a row asked for
// before that position, or a position that cannot be right, starts the
// strip again from its first row.
int16_t DecodeFaxRows(PROCtag *hProc, IMAG *x, uint32_t row, uint32_t firstRow) {
    tiff_save_data &sd = hProc->VwData.save_data;
    const bool twoDim = IsTwoDimFax(x);
    const uint16_t bpr = x->BytesPerRow;

    if (sd.wCmBitOffset > 7 || x->FaxNextRow > row || x->FaxNextRow < firstRow) {
        sd.dwCmOffset = 0;
        sd.wCmBitOffset = 0;
        x->FaxNextRow = firstRow;
    }
    // A position past the strip's data gives white rows.
    if (sd.dwCmOffset > x->dwCmStripByteCount) sd.dwCmOffset = x->dwCmStripByteCount;

    while (x->FaxNextRow <= row) {
        // After the end of the coded data every row is white.
        if (sd.bEndOfData) return ST_OK;
        if (twoDim) {
            GlobalLockGuard<uint8_t> ref(x->hUnStripRef);
            if (!ref) return ST_NOMEM;
            if (x->FaxNextRow == firstRow) {
                std::memset(ref.get(), 0, bpr);
            } else {
                GlobalLockGuard<uint8_t> un(x->hUnStrip);
                if (!un) return ST_NOMEM;
                std::memcpy(ref.get(), un.get(), bpr);
            }
        }
        Tiff2LineDeStrip(hProc, x);
        x->FaxNextRow++;
    }
    return ST_OK;
}

}  // namespace

int16_t RdBCRow(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf) {
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint16_t bpr = x->BytesPerRow;
    if (x->hRowBuf == nullptr || rps == 0) return ST_UNSUPPORTED;
    rowbytes = std::min(rowbytes, bpr);

    const uint32_t NeededStrip = row / rps;
    const uint32_t StripRow = row % rps;

    if (c == COMP_NONE) {
        // Bytes the file does not have arrive as zeros.
        std::memset(lpBuf, 0, bpr);
        // The strip's offset is looked up once per strip, not per row.
        if (x->CurStrip != NeededStrip && NeededStrip < StripValueCount(x, TS_STRIPOFFSETS)) {
            x->dwCurStripOffset = GetTagValue(x, TS_STRIPOFFSETS, static_cast<uint16_t>(NeededStrip));
            x->dwCurStripBytes = NeededStrip < StripValueCount(x, TS_STRIPBYTECOUNTS)
                                     ? GetTagValue(x, TS_STRIPBYTECOUNTS, static_cast<uint16_t>(NeededStrip))
                                     : 0xFFFFFFFFu;
            x->CurStrip = static_cast<uint16_t>(NeededStrip);
        }
        bool held = false;
        if (x->CurStrip != NO_STRIP && x->CurStrip == NeededStrip) {
            uint64_t pos = x->dwCurStripOffset + static_cast<uint64_t>(StripRow) * bpr;
            if (pos <= 0xFFFFFFFFu) VRead(hProc, static_cast<uint32_t>(pos), bpr, lpBuf);
            // A row the strip's byte count or the file does not hold.
            held = pos + bpr <= x->dwFileBytes && (static_cast<uint64_t>(StripRow) + 1) * bpr <= x->dwCurStripBytes;
        }
        if (!held) SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
        // FillOrder describes the pixel data, stored or compressed alike.
        if (FillOrder2(x)) ReverseBits(lpBuf, bpr);
        return ST_OK;
    }

    if (!IsDecoded(c)) return ST_UNSUPPORTED;

    if (x->CurStrip != NeededStrip) {
        // A strip the strip fields do not list has no data: its rows are
        // zeros.  (A strip held was listed.)
        if (NeededStrip >= std::min(StripValueCount(x, TS_STRIPOFFSETS), StripValueCount(x, TS_STRIPBYTECOUNTS))) {
            std::memset(lpBuf, 0, rowbytes);
            SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
            return ST_OK;
        }
        int16_t st = LoadStrip(hProc, x, static_cast<uint16_t>(NeededStrip));
        if (st != ST_OK) return st;
    }

    uint32_t rowAt = StripRow * bpr;
    // A row of the held strip that its decoding did not deliver whole.
    const bool damaged = x->dwDamageFrom != NO_DAMAGE && static_cast<uint64_t>(rowAt) + bpr > x->dwDamageFrom;
    if ((c == COMP_LZW || c == COMP_PACKBITS) && StripRow >= RowsReached(c, x->dwCmStripByteCount, bpr, rps)) {
        // A row the strip's bytes cannot reach: zeros, as decoded.
        std::memset(lpBuf, 0, rowbytes);
        SectionRowDamaged(hProc, row, damaged ? x->wDamageKind : FLDAMAGE_MISSING);
        return ST_OK;
    }
    if (IsFax(c)) {
        int16_t st = DecodeFaxRows(hProc, x, row, NeededStrip * rps);
        if (st != ST_OK) return st;
        if (x->FaxNextRow != static_cast<uint32_t>(row) + 1) {
            // The coded data ended before this row.
            std::memset(lpBuf, 0, rowbytes);
            SectionRowDamaged(hProc, row, FLDAMAGE_FAX_END);
            return ST_OK;
        }
        rowAt = 0;
        if (x->dwDamageFrom != NO_DAMAGE) SectionRowDamaged(hProc, row, x->wDamageKind);
    } else if (damaged) {
        SectionRowDamaged(hProc, row, x->wDamageKind);
    }

    GlobalLockGuard<uint8_t> un(x->hUnStrip);
    if (!un) return ST_NOMEM;
    const uint8_t *lpRow = un.get() + rowAt;
    if (!Predictor2(x)) {
        std::memcpy(lpBuf, lpRow, rowbytes);
        return ST_OK;
    }
    GlobalLockGuard<uint8_t> unRow(x->hUnRow);
    if (!unRow) return ST_NOMEM;
    // The undone row is exactly BytesPerRow bytes: asked for whole, it goes
    // straight into the caller's row; a shorter request goes through hBuf1.
    // A row that cannot be undone leaves the caller's row as it was.
    const bool whole = rowbytes == bpr;
    GlobalLockGuard<uint8_t> buf1(whole ? nullptr : x->hBuf1);
    if (!whole && !buf1) return ST_NOMEM;
    int16_t st = UnHorDiff(Value16(x, TS_BITSPERSAMPLE), Value16(x, TS_SAMPLESPERPIXEL), Value16(x, TS_IMAGEWIDTH),
                           lpRow, unRow.get(), whole ? lpBuf : buf1.get());
    if (st == ST_OK && !whole) std::memcpy(lpBuf, buf1.get(), rowbytes);
    return st;
}
