// The strip reader: the working blocks of one image, the strip held in
// memory, and the row asked for, read straight from the file (uncompressed)
// or decoded from its strip (through the codec table, or the fax decoder
// row by row), with bit order and predictor undone, then converted from
// the file's sample layout to the delivered row.
//
// A strip whose decoded rows come to more than FL_BIG_STRIP_BYTES (16 MiB,
// codec.h) is decoded in turns by a codec that can: the strip is kept
// compressed and one band of its rows is held (see BigStripRow).  So are
// the strips of separate planes whose rows together come to more: each
// plane's strip by a codec state of its own (see PlanesBigRow).
#include <algorithm>
#include <cstring>
#include <utility>

#include "codec.h"
#include "fax.h"
#include "flblock.h"
#include "flwork.h"
#include "heldblock.h"
#include "rowconv.h"
#include "section.h"
#include "tiffax.h"
#include "tiffstrip.h"
#include "tiffstru.h"
#include "tiles.h"
#include "colorrows.h"

namespace {

constexpr uint32_t kSafetyMargin = 128;   // after decoded rows and strips
constexpr uint32_t kCmSlack = 16;         // after a compressed strip
constexpr uint32_t kPredictorSlack = 12;  // after predictor rows
constexpr uint32_t kStagingBytes = 4096;  // staging block for big strips
constexpr uint32_t kMaxSingleRead = 65535;
constexpr uint64_t kFaxTableBytes = 2ull * FAX_LUT_SIZE;

bool FillOrder2(const IMAG *x) { return x->tf[TS_FILLORDER].Texists && Value16(x, TS_FILLORDER) == FILL_LSB2MSB; }

bool Predictor2(const IMAG *x) { return Value16(x, TS_PREDICTOR) == PRED_HORIZONTAL; }

// The decoded row is delivered as it stands (the classic paths).
bool Direct(const IMAG *x) { return x->Fmt.wConv == ROWCONV_IDENTITY && x->Fmt.wPlanes == 1; }

// The number of values of a LONG strip field that can be read: its count,
// bounded by what its block holds; 0 when the field has none.
uint32_t StripValueCount(const IMAG *x, uint16_t slot) {
    const TFIELD &f = x->tf[slot];
    if (!x->tf[TS_STRIPOFFSETS].Texists || !f.Texists || f.Ttype != TT_LONG) return 0;
    if (!f.Talloc) return f.Tlength >= 1 ? 1 : 0;
    if (f.Thandle == nullptr) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(f.Tlength, f.Tbytes / 4));
}

// Strips listed in both strip fields.
uint32_t StripsListed(const IMAG *x) {
    return std::min(StripValueCount(x, TS_STRIPOFFSETS), StripValueCount(x, TS_STRIPBYTECOUNTS));
}

// Rows of a strip of `count` compressed bytes that the codec can reach;
// the rows after them decode to zeros.  The codecs are asked for these
// rows only, so that a small file claiming a huge strip costs work in
// proportion to its bytes; the strip reader serves the other rows as zeros.
uint32_t RowsReached(const IMAG *x, uint32_t count, uint32_t bpr, uint32_t stripRows) {
    if (bpr == 0) return 0;
    if (x->pCodec == nullptr || x->pCodec->RowsReached == nullptr) return stripRows;
    return x->pCodec->RowsReached(count, bpr, stripRows);
}

// Whether the image's strips are decoded in turns, a band of rows at a
// time: a codec that can, one plane, and a decoded strip (the rows its
// bytes can reach) above FL_BIG_STRIP_BYTES whose offsets fit the codecs'
// 32-bit counts.  Smaller strips are decoded whole, unless the codec gives
// no bound on what its bytes reach (JPEG, ZSTD) and the strip claims more
// than a band and more than kMaxReachPerByte decoded bytes for each of its
// compressed bytes (cmBytes, the largest strip's): then the file's numbers,
// not its bytes, would size the block.
constexpr uint64_t kMaxReachPerByte = 4096;  // as much as an LZW byte reaches

bool BigStrips(const IMAG *x, uint64_t stripSize, uint64_t cmBytes) {
    if (x->pCodec == nullptr || x->pCodec->Begin == nullptr || x->Fmt.wPlanes != 1 || stripSize >= NO_DAMAGE)
        return false;
    if (stripSize > FL_BIG_STRIP_BYTES) return true;
    return x->pCodec->RowsReached == nullptr && stripSize > FL_STRIP_BAND_BYTES && stripSize / kMaxReachPerByte > cmBytes;
}

// The planes decoded in turns: those the delivered row is made from (its
// samples, and one more: CMYK's four inks make three), not the extra
// samples the conversion drops, so that a file claiming many planes is
// given a decoder for those only.  The others are zeros in hConvRow.
uint32_t TurnPlanes(const IMAG *x) { return std::min<uint32_t>(x->Fmt.wPlanes, x->Fmt.wOutSamples + 1u); }

// Whether the strips of an image of separate planes are decoded in turns:
// a codec that can, and the planes' strips for the same rows (stripSize,
// every row of every plane, which a delivered row is put together from)
// above FL_BIG_STRIP_BYTES, each plane's strip within the codecs' 32-bit
// counts (planeBytes).  Each plane's strip is then decoded by a codec
// state of its own, a band of rows at a time (see PlanesBigRow).
// Smaller ones too, as for one plane, when the codec gives no bound on what
// its bytes reach and the strips claim far more than their bytes
// (cmBytes: the largest strip's).
bool BigPlanes(const IMAG *x, uint64_t stripSize, uint64_t planeBytes, uint64_t cmBytes) {
    if (x->pCodec == nullptr || x->pCodec->Begin == nullptr || x->Fmt.wPlanes < 2 || planeBytes >= NO_DAMAGE)
        return false;
    if (stripSize > FL_BIG_STRIP_BYTES) return true;
    return x->pCodec->RowsReached == nullptr && stripSize > FL_STRIP_BAND_BYTES &&
           stripSize / kMaxReachPerByte > cmBytes * TurnPlanes(x);
}

// One plane of an image of separate planes decoded in turns: the codec's
// state for the plane's strip (hDePrivate, lpCodecState and the band
// record, in which the codecs keep all they know of a strip), its
// compressed strip (in hCmStrip, at the plane's place) and its damage.
// These are put into the image record around every call of the codec
// (PlaneIn), so that each plane is decoded as a strip of its own.
struct PLANETURN {
    HGLOBAL hDePrivate;
    void *lpCodecState;
    STRIPBAND band;
    uint32_t dwCmBytes;     // dwCmStripByteCount of the plane's strip held
    uint32_t dwDamageFrom;  // where its damage begins, from its first byte
    uint16_t wDamageKind;
    uint8_t bListed;        // the strip fields list the plane's strip held
    uint8_t bConvZero;      // the plane's part of hConvRow holds zeros
};

// Plane t's state in the image record for the guard's lifetime (an
// exchange, undone at the end: the record's own values wait in t).
class PlaneIn {
public:
    PlaneIn(IMAG *x, PLANETURN *t) : x_(x), t_(t) { Exchange(); }
    ~PlaneIn() { Exchange(); }
    PlaneIn(const PlaneIn &) = delete;
    PlaneIn &operator=(const PlaneIn &) = delete;

private:
    void Exchange() {
        std::swap(x_->hDePrivate, t_->hDePrivate);
        std::swap(x_->lpCodecState, t_->lpCodecState);
        std::swap(x_->Band, t_->band);
        std::swap(x_->dwCmStripByteCount, t_->dwCmBytes);
        std::swap(x_->dwDamageFrom, t_->dwDamageFrom);
        std::swap(x_->wDamageKind, t_->wDamageKind);
    }
    IMAG *x_;
    PLANETURN *t_;
};

// The bytes of `rows` rows of `prb` bytes as a codec's 32-bit count: the
// most it can hold when they are more.
uint32_t Bytes32(uint64_t rows, uint64_t prb) { return static_cast<uint32_t>(std::min<uint64_t>(rows * prb, 0xFFFFFFFFu)); }

// One block of the image: where its handle goes, its size and its flags.
struct BlockPlan {
    HGLOBAL *ph;
    uint64_t bytes;
    unsigned flags;
};

void FreeBlocks(BlockPlan *plans, int n) {
    for (int i = n - 1; i >= 0; i--) GlobalFreeAndClear(*plans[i].ph);
}

// Opens a codec state for every plane of an image of separate planes
// decoded in turns, each told a strip of StripSize bytes.
int16_t OpenPlaneCodecs(IMAG *x, uint32_t StripSize) {
    ImageBlock<PLANETURN> turns(x, x->hPlaneTurns);
    if (!turns) return ST_NOMEM;
    for (uint32_t p = 0; p < TurnPlanes(x); p++) {
        PLANETURN &t = turns.get()[p];
        t.band.dwRows = x->Band.dwRows;
        t.dwDamageFrom = NO_DAMAGE;
        if (x->pCodec->Open == nullptr) continue;
        PlaneIn in(x, &t);
        const int16_t st = x->pCodec->Open(x, StripSize);
        if (st != ST_OK) return st;
    }
    return ST_OK;
}

// Ends and closes the codec state of every plane decoded in turns, and
// releases the planes' records.
void ClosePlaneCodecs(IMAG *x) {
    if (x->hPlaneTurns == nullptr) return;
    // The states are reachable only through the records: a close, which
    // has no failure path, tries the lock once more before it gives them
    // up.
    auto *turns = static_cast<PLANETURN *>(GlobalLock(x->hPlaneTurns));
    if (turns == nullptr) turns = static_cast<PLANETURN *>(GlobalLock(x->hPlaneTurns));
    if (turns != nullptr) {
        for (uint32_t p = 0; p < TurnPlanes(x); p++) {
            PlaneIn in(x, &turns[p]);
            if (x->pCodec != nullptr && x->Band.bBegun != 0 && x->pCodec->End != nullptr) x->pCodec->End(x);
            x->Band.bBegun = 0;
            if (x->pCodec != nullptr && x->pCodec->Close != nullptr) x->pCodec->Close(x);
            GlobalFreeAndClear(x->hDePrivate);
        }
        GlobalUnlock(x->hPlaneTurns);
    }
    GlobalFreeAndClear(x->hPlaneTurns);
}

}  // namespace

int16_t OpenBC(PROCtag *hProc, IMAG *x) {
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const uint64_t width = Value16(x, TS_IMAGEWIDTH);
    const uint64_t spp = Value16(x, TS_SAMPLESPERPIXEL);
    const uint64_t rps = Value16(x, TS_ROWSPERSTRIP);

    x->CurStrip = NO_STRIP;
    x->bPlainRows = 0;
    x->bLendRows = 0;
    x->FaxNextRow = 0;
    x->dwCmStripByteCount = 0;
    x->dwCmStripBlockBytes = 0;
    x->qwNoEolFrom = 0;
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;
    x->Band = STRIPBAND{};
    x->qwUnStripBytes = 0;
    x->bConvZero = 0;
    // No strip can hold more bytes than the file; bytes past its end are
    // rows the file does not hold.
    uint32_t fileBytes = 0;
    x->dwFileBytes = GtTiffFileSize(hProc, &fileBytes) == ST_OK ? fileBytes : 0xFFFFFFFFu;
    x->pCodec = nullptr;
    if (rps == 0) return ST_UNSUPPORTED;
    int16_t st = PlanRowFormat(x);
    if (st != ST_OK) return st;
    const uint64_t bpr = x->BytesPerRow;
    const ROWFORMAT &fmt = x->Fmt;
    const bool fax = IsFax(c);
    if (c != COMP_NONE && !fax) {
        x->pCodec = FindCodec(c);
        if (x->pCodec == nullptr)
            return Refuse(x, ST_UNSUPPORTED, FLREASON_COMPRESSION, TAG_COMPRESSION, c, CompressionName(c));
    }
    // The file's rows of all planes, before their conversion.
    const uint64_t fileRowBytes = static_cast<uint64_t>(fmt.wPlanes) * fmt.dwPlaneRowBytes;
    const bool direct = Direct(x);
    if (IsTiled(x)) return OpenTiles(hProc, x);
    // The fax decoders give one bilevel row at a time, as delivered: rows
    // that need converting or putting together from planes (which are
    // read from a decoded strip) cannot come from them.
    if (fax && !direct)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_COMPRESSION, c, "CCITT-coded rows of this sample layout");

    if (c == COMP_NONE && direct) {
        x->hRowBuf = GlobalAlloc(GHND, static_cast<size_t>(bpr));
        if (x->hRowBuf == nullptr) return ST_NOMEM;
        x->bPlainRows = 1;
        return ST_OK;
    }

    BlockPlan plans[9];
    int nPlans = 0;
    plans[nPlans++] = {&x->hRowBuf, bpr, GHND};
    if (!direct) plans[nPlans++] = {&x->hConvRow, fileRowBytes + kPredictorSlack, GHND};
    // A file row of zeros (rows the strips' bytes do not reach, or past the
    // end of the file) always converts to the same row: converted once.
    x->bZeroRowReady = 0;
    if (!direct) plans[nPlans++] = {&x->hZeroRow, bpr, GHND};

    uint64_t StripSize = rps * fileRowBytes;
    const bool twoDim = IsTwoDimFax(x);
    uint64_t CmBytes = 0;
    // Separate planes decoded in turns hold a compressed strip and a codec
    // state per plane, each state told the size of one plane's strip.
    uint64_t planesHeld = 1;
    uint64_t codecStripSize = StripSize;
    if (c != COMP_NONE) {
        // A StripByteCounts that validation could not build has no values.
        const TFIELD &counts = x->tf[TS_STRIPBYTECOUNTS];
        if (!x->bStripsOk || (counts.Talloc && counts.Thandle == nullptr)) return ST_NOMEM;
        uint32_t MaxByteCount = 0;
        st = GtMaxTLong(x, TS_STRIPBYTECOUNTS, &MaxByteCount);
        if (st != ST_OK) return st;
        MaxByteCount = std::min(MaxByteCount, x->dwFileBytes);
        CmBytes = static_cast<uint64_t>(MaxByteCount) + kCmSlack;
        // A decoded strip of one plane holds no more rows than the largest
        // strip's bytes can reach: a small file that claims a huge strip is
        // given memory, and work, in proportion to its bytes.  (Planes put
        // together need every row of the strip.)
        if (!fax && fmt.wPlanes == 1)
            StripSize = static_cast<uint64_t>(RowsReached(x, MaxByteCount, fmt.dwPlaneRowBytes, static_cast<uint32_t>(rps))) *
                        fileRowBytes;

        // A big strip is decoded in turns: the block holds one band of its
        // rows.
        // Separate planes: a band of rows of every plane, each plane's
        // strip kept compressed at its own place in hCmStrip.
        uint64_t unBytes = fax ? bpr : StripSize;
        const uint64_t planeBytes = rps * fmt.dwPlaneRowBytes;
        const bool bigPlanes = BigPlanes(x, StripSize, planeBytes, MaxByteCount);
        if (bigPlanes) planesHeld = TurnPlanes(x);
        if (BigStrips(x, StripSize, MaxByteCount) || bigPlanes) {
            // (Planes decoded in turns: a row of the planes decoded.)
            const uint64_t rowBytes = bigPlanes ? planesHeld * fmt.dwPlaneRowBytes : fileRowBytes;
            const uint64_t bandRows = std::clamp<uint64_t>(FL_STRIP_BAND_BYTES / rowBytes, 1, rps);
            x->Band.dwRows = static_cast<uint32_t>(bandRows);
            unBytes = bandRows * rowBytes;
        }
        if (bigPlanes) {
            // Each plane's strip is decoded in turns whatever its own size:
            // its codec state is told so.
            const uint64_t reached =
                static_cast<uint64_t>(RowsReached(x, MaxByteCount, fmt.dwPlaneRowBytes, static_cast<uint32_t>(rps))) *
                fmt.dwPlaneRowBytes;
            codecStripSize = std::max<uint64_t>(reached, FL_BIG_STRIP_BYTES + 1);
        }
        x->qwUnStripBytes = unBytes + kSafetyMargin;
        plans[nPlans++] = {&x->hUnStrip, x->qwUnStripBytes, GHND};
        if (twoDim) plans[nPlans++] = {&x->hUnStripRef, bpr + kSafetyMargin, GHND};
        plans[nPlans++] = {&x->hCmStrip, planesHeld * CmBytes, GMEM_MOVEABLE};
        if (bigPlanes) plans[nPlans++] = {&x->hPlaneTurns, planesHeld * sizeof(PLANETURN), GHND};
        if (CmBytes > kMaxSingleRead) plans[nPlans++] = {&x->hCm2Strip, kStagingBytes, GMEM_MOVEABLE};
        if (Predictor2(x) && direct) {
            plans[nPlans++] = {&x->hUnRow, spp * width + kPredictorSlack, GHND};
            plans[nPlans++] = {&x->hBuf1, bpr + kPredictorSlack, GHND};
        }
    }

    // The whole image's working memory, decoder tables included, is
    // bounded before anything is allocated.
    uint64_t total = 0;
    for (int i = 0; i < nPlans; i++) total += plans[i].bytes;
    if (x->pCodec != nullptr && x->pCodec->StateBytes != nullptr)
        total += planesHeld * x->pCodec->StateBytes(codecStripSize);
    if (fax) total += kFaxTableBytes;
    if (total > FL_IMAGE_MEMORY_LIMIT) return Refuse(x, ST_NOMEM, FLREASON_MEMORY, 0, 0, nullptr, total);

    for (int i = 0; i < nPlans; i++) {
        *plans[i].ph = GlobalAlloc(plans[i].flags, static_cast<size_t>(plans[i].bytes));
        if (*plans[i].ph == nullptr) {
            FreeBlocks(plans, i);
            return ST_NOMEM;
        }
    }
    x->dwCmStripBlockBytes = static_cast<uint32_t>(CmBytes);  // within the image bound above

    st = ST_OK;
    if (x->hPlaneTurns != nullptr) {
        st = OpenPlaneCodecs(x, static_cast<uint32_t>(codecStripSize));
        if (st != ST_OK) CloseBC(x);
    } else if (x->pCodec != nullptr && x->pCodec->Open != nullptr) {
        st = x->pCodec->Open(x, static_cast<uint32_t>(StripSize));
        if (st != ST_OK) {
            CloseBC(x);
            GlobalFreeAndClear(x->hDePrivate);
        }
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
    ClosePlaneCodecs(x);
    if (x->pCodec != nullptr && x->Band.bBegun != 0 && x->pCodec->End != nullptr) x->pCodec->End(x);
    x->Band.bBegun = 0;
    if (x->pCodec != nullptr && x->pCodec->Close != nullptr) x->pCodec->Close(x);
}

// Every block OpenBC, the codec and the fax decoder made for the image.
void ReleaseStripBlocks(IMAG *p) {
    GlobalFreeAndClear(p->hUnRow);
    GlobalFreeAndClear(p->hBuf1);
    GlobalFreeAndClear(p->hWCodeLut);
    GlobalFreeAndClear(p->hBCodeLut);
    // The codec's own close releases what its state block points to.
    CloseBC(p);
    // The decoder's state block goes in any case: no block outlives the
    // record.
    GlobalFreeAndClear(p->hDePrivate);
    GlobalFreeAndClear(p->hRowBuf);
    GlobalFreeAndClear(p->hUnStrip);
    GlobalFreeAndClear(p->hUnStripRef);
    GlobalFreeAndClear(p->hCmStrip);
    GlobalFreeAndClear(p->hCm2Strip);
    GlobalFreeAndClear(p->hConvRow);
    GlobalFreeAndClear(p->hZeroRow);
    p->bZeroRowReady = 0;
    GlobalFreeAndClear(p->hTile);
    GlobalFreeAndClear(p->hColorConv);
    p->pCodec = nullptr;
    p->bPlainRows = 0;
    p->bLendRows = 0;
}

int16_t ReadCompressedBytes(PROCtag *hProc, IMAG *x, uint32_t dwStripOffset, uint32_t dwStripByteCount, uint8_t *cm,
                            size_t capacity, uint32_t *pdwCount, uint32_t *inFile) {
    *pdwCount = 0;
    *inFile = dwStripOffset < x->dwFileBytes
                  ? static_cast<uint32_t>(std::min<uint64_t>(dwStripByteCount, x->dwFileBytes - dwStripOffset))
                  : 0;
    if (capacity < kCmSlack) return ST_NOMEM;
    dwStripByteCount = static_cast<uint32_t>(std::min<uint64_t>(dwStripByteCount, capacity - kCmSlack));
    x->dwCmStripByteCount = dwStripByteCount;
    *pdwCount = dwStripByteCount;
    FlWorkBytes(dwStripByteCount);
    // Only the bytes the file holds are asked for (a read that begins at
    // its end fails, and the staging block's pieces would bring stale
    // bytes); a strip that begins past the end is read as before, and
    // fails.
    const uint32_t toRead = *inFile != 0 ? std::min(dwStripByteCount, *inFile) : dwStripByteCount;
    int16_t st;
    uint32_t got = 0;
    if (toRead > kMaxSingleRead) {
        ImageBlock<uint8_t> staging(x, x->hCm2Strip);
        if (!staging) return ST_NOMEM;
        st = GtBytes(hProc, dwStripOffset, toRead, cm, staging.get(), &got);
    } else {
        st = GtBytes(hProc, dwStripOffset, toRead, cm, nullptr, &got);
    }
    if (st != ST_OK) return st;
    // Bytes the host did not deliver (a strip that runs past the end of
    // the file, a short read) read as zeros, never as what the block held
    // before; decoders may look a few bytes past the strip and see zeros
    // too.  Only those are cleared.
    std::memset(cm + got, 0, static_cast<size_t>(dwStripByteCount - got) + kCmSlack);
    if (FillOrder2(x)) ReverseBits(cm, dwStripByteCount);
    return ST_OK;
}

namespace {

// Reads strip s into hCmStrip, bit order undone; *inFile: how many of
// its bytes the file holds.  The count is bounded by the block, which
// holds the largest strip the file can hold.
int16_t ReadStrip(PROCtag *hProc, IMAG *x, uint16_t s, uint8_t *cm, uint32_t *inFile) {
    uint32_t count = 0;
    return ReadCompressedBytes(hProc, x, GetTagValue(x, TS_STRIPOFFSETS, s), GetTagValue(x, TS_STRIPBYTECOUNTS, s), cm,
                               x->dwCmStripBlockBytes, &count, inFile);
}

// Rows in strip band s: the last holds what is left of the image, never
// more than a strip's worth.
uint32_t StripRows(const IMAG *x, uint32_t s) {
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint32_t length = Value16(x, TS_IMAGELENGTH);
    const uint32_t n = x->Fmt.wPlanes > 1 ? x->Fmt.wStripsPerPlane : x->nStrips;
    if (n == 0 || s != n - 1) return FileRowsOf(x, rps);
    const uint64_t before = static_cast<uint64_t>(rps) * (n - 1u);
    return FileRowsOf(x, before < length ? static_cast<uint32_t>(std::min<uint64_t>(length - before, rps)) : rps);
}

// ---- big strips, decoded in turns -------------------------------------------
//
// The strip held is kept compressed in hCmStrip, and hUnStrip holds one
// band of its decoded rows, Band.dwRows rows from a multiple of dwRows.
// Rows are decoded forward as they are asked for; a row before the band
// held begins the strip again.  The damage found on the way is kept as for
// a strip decoded whole (dwDamageFrom, from the strip's first byte).

// The codec's view of big strip s, held in hCmStrip at cm: the bytes
// wanted are the rows its compressed bytes can reach.
CODECIO BigStripIo(const IMAG *x, uint16_t s, const uint8_t *cm) {
    const uint32_t prb = x->Fmt.dwPlaneRowBytes;
    const uint32_t rows = StripRows(x, s);
    const uint32_t reached = RowsReached(x, x->dwCmStripByteCount, prb, rows);
    return {cm, x->dwCmStripByteCount, x->Band.dwInFile, x->dwCmStripBlockBytes, nullptr, Bytes32(reached, prb),
            Bytes32(rows, prb), 0, prb};
}

void EndBigStrip(IMAG *x) {
    STRIPBAND &b = x->Band;
    if (b.bBegun != 0 && x->pCodec->End != nullptr) x->pCodec->End(x);
    b.bBegun = 0;
    b.bEnded = 0;
    b.dwHeld = 0;
    b.dwNext = 0;
}

// Reads big strip s and begins its decoding; no band is held yet.
int16_t BeginBigStrip(PROCtag *hProc, IMAG *x, uint16_t s) {
    EndBigStrip(x);
    ImageBlock<uint8_t> cm(x, x->hCmStrip);
    if (!cm) return ST_NOMEM;
    int16_t st = ReadStrip(hProc, x, s, cm.get(), &x->Band.dwInFile);
    if (st != ST_OK) return st;
    st = x->pCodec->Begin(x, BigStripIo(x, s, cm.get()));
    if (st != ST_OK) return st;
    x->Band.bBegun = 1;
    x->CurStrip = s;
    return ST_OK;
}

// Decodes the band of the big strip held that holds its row `row`, on
// from where the decoding stands, or from the strip's start for a row
// before it.  *pAt: where the row lies in hUnStrip, NO_DAMAGE for a row
// the strip's bytes cannot reach (zeros, as decoded); the decoding then
// goes on to the end of what they reach, so that the damage is known.
// The strip is held in hCmStrip from cmAt on, its band goes to hUnStrip
// from unAt on (a plane's places, for separate planes).
int16_t BigStripRow(IMAG *x, uint32_t row, uint32_t *pAt, size_t cmAt = 0, uint32_t unAt = 0) {
    STRIPBAND &b = x->Band;
    const uint32_t prb = x->Fmt.dwPlaneRowBytes;
    *pAt = NO_DAMAGE;
    if (b.dwHeld != 0 && row >= b.dwFirst && row - b.dwFirst < b.dwHeld) {
        *pAt = unAt + (row - b.dwFirst) * prb;
        return ST_OK;
    }
    ImageBlock<uint8_t> cm(x, x->hCmStrip);
    ImageBlock<uint8_t> un(x, x->hUnStrip);
    if (!cm || !un) return ST_NOMEM;
    const CODECIO io = BigStripIo(x, x->CurStrip, cm.get() + cmAt);
    const uint32_t reached = io.outBytes / prb;
    const bool zero = row >= reached;
    if (zero) {
        // Zeros; what the damage is depends on where the decoding ends.
        if ((b.bBegun != 0 && b.bEnded != 0) || x->dwDamageFrom != NO_DAMAGE) return ST_OK;
        row = reached != 0 ? reached - 1 : 0;
    }
    if (b.bBegun == 0 || static_cast<uint64_t>(row) * prb < b.dwNext) {
        // An earlier row: the strip is decoded again from its start.
        EndBigStrip(x);
        int16_t st = x->pCodec->Begin(x, io);
        if (st != ST_OK) return st;
        b.bBegun = 1;
    }
    for (;;) {
        // (No rows reached at all: one empty span, for the damage.)
        const uint32_t first = b.dwNext / prb;
        const uint32_t rows = std::min(b.dwRows, reached - std::min(first, reached));
        b.dwHeld = 0;
        STRIPDAMAGE damage = {NO_DAMAGE, FLDAMAGE_NONE};
        const CODECSPAN span = {un.get() + unAt, b.dwNext, rows * prb};
        int16_t st = x->pCodec->Next(x, io, span, &damage);
        if (damage.dwFrom != NO_DAMAGE && x->dwDamageFrom == NO_DAMAGE) {
            x->dwDamageFrom = damage.dwFrom;
            x->wDamageKind = damage.wKind;
        }
        if (st != ST_OK) {
            EndBigStrip(x);
            return st;
        }
        b.dwFirst = first;
        b.dwHeld = rows;
        b.dwNext += rows * prb;
        if (b.dwNext >= io.outBytes) b.bEnded = 1;
        if (row - first < rows || rows == 0) break;
    }
    if (!zero) *pAt = unAt + (row - b.dwFirst) * prb;
    return ST_OK;
}

// ---- separate planes decoded in turns ---------------------------------------
//
// Each plane's strip of the band of strips held is a big strip of its own
// (above), with its own codec state and compressed strip (PLANETURN, put
// into the image record around each use); hUnStrip holds a band of rows
// of every plane decoded (TurnPlanes), plane p's from p x dwRows rows on.
// A row is put together from the planes' rows of the same number.  The
// damage of the rows is where the earliest of the planes' damage begins
// (from a plane strip's first byte), as for planes decoded whole.

// The planes' damage as one: the earliest, of the first plane that has it.
void PlanesDamage(IMAG *x, const PLANETURN *turns) {
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;
    for (uint32_t p = 0; p < TurnPlanes(x); p++) {
        const PLANETURN &t = turns[p];
        if (t.dwDamageFrom != NO_DAMAGE && (x->dwDamageFrom == NO_DAMAGE || t.dwDamageFrom < x->dwDamageFrom)) {
            x->dwDamageFrom = t.dwDamageFrom;
            x->wDamageKind = t.wDamageKind;
        }
    }
}

// Reads the strip of every plane at band s and begins its decoding.
int16_t BeginBigPlanes(PROCtag *hProc, IMAG *x, uint16_t s) {
    ImageBlock<PLANETURN> turns(x, x->hPlaneTurns);
    ImageBlock<uint8_t> cm(x, x->hCmStrip);
    if (!turns || !cm) return ST_NOMEM;
    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t listed = StripsListed(x);
    for (uint32_t p = 0; p < TurnPlanes(x); p++) {
        PLANETURN &t = turns.get()[p];
        const uint64_t index = static_cast<uint64_t>(p) * fmt.wStripsPerPlane + s;
        PlaneIn in(x, &t);
        EndBigStrip(x);
        x->dwDamageFrom = NO_DAMAGE;
        x->wDamageKind = FLDAMAGE_NONE;
        t.bListed = index < listed ? 1 : 0;
        if (t.bListed == 0) {
            // A plane the strip fields do not list: zeros, every row damaged.
            x->dwDamageFrom = 0;
            x->wDamageKind = FLDAMAGE_MISSING;
            continue;
        }
        uint8_t *planeCm = cm.get() + static_cast<size_t>(p) * x->dwCmStripBlockBytes;
        int16_t st = ReadStrip(hProc, x, static_cast<uint16_t>(index), planeCm, &x->Band.dwInFile);
        if (st != ST_OK) return st;
        st = x->pCodec->Begin(x, BigStripIo(x, s, planeCm));
        if (st != ST_OK) return st;
        x->Band.bBegun = 1;
    }
    PlanesDamage(x, turns.get());
    x->CurStrip = s;
    return ST_OK;
}

// Puts file row `row` of the band of strips held together from every
// plane's row into lpFile (zeros for a plane whose strip holds no such
// row), decoding each plane's strip on to the band that holds the row,
// the predictor undone.  A plane's part of lpFile that holds zeros from
// the row before is left as it is: the rows past what a strip's bytes
// reach cost no work in proportion to the rows the file claims.
int16_t PlanesBigRow(IMAG *x, uint32_t row, uint8_t *lpFile) {
    ImageBlock<PLANETURN> turns(x, x->hPlaneTurns);
    ImageBlock<uint8_t> un(x, x->hUnStrip);
    if (!turns || !un) return ST_NOMEM;
    const uint32_t prb = x->Fmt.dwPlaneRowBytes;
    const uint64_t slot = static_cast<uint64_t>(x->Band.dwRows) * prb;
    int16_t result = ST_OK;
    for (uint32_t p = 0; p < TurnPlanes(x); p++) {
        PLANETURN &t = turns.get()[p];
        uint8_t *dst = lpFile + static_cast<size_t>(p) * prb;
        uint32_t at = NO_DAMAGE;
        if (t.bListed != 0) {
            PlaneIn in(x, &t);
            const int16_t st = BigStripRow(x, row, &at, static_cast<size_t>(p) * x->dwCmStripBlockBytes,
                                           static_cast<uint32_t>(p * slot));
            if (st != ST_OK) {
                at = NO_DAMAGE;
                if (result == ST_OK) result = st;
            }
        }
        if (at == NO_DAMAGE || at + static_cast<uint64_t>(prb) > x->qwUnStripBytes) {
            if (t.bConvZero == 0) {
                std::memset(dst, 0, prb);
                FlWorkBytes(prb);
            }
            t.bConvZero = 1;
        } else {
            std::memcpy(dst, un.get() + at, prb);
            FlWorkBytes(prb);
            t.bConvZero = 0;
            if (Predictor2(x))
                UndoPredictor(dst, x->Fmt.wFileBits, 1, Value16(x, TS_IMAGEWIDTH), x->iFileType);
        }
    }
    PlanesDamage(x, turns.get());
    return result;
}

// Loads strip s (for separate planes: the strip of every plane at band s)
// and decodes it, or sets the fax position to its start.  On a failed
// read no strip is held any more.
int16_t LoadStrip(PROCtag *hProc, IMAG *x, uint16_t s) {
    tiff_save_data &sd = hProc->VwData.save_data;
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    // The held strip is overwritten from here on.
    x->CurStrip = NO_STRIP;
    x->dwLentTo = 0;
    x->bLendRows = 0;
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;

    if (x->pCodec == nullptr) {
        // Fax: rows are decoded one at a time from the strip's start.
        {
            ImageBlock<uint8_t> cm(x, x->hCmStrip);
            if (!cm) return ST_NOMEM;
            uint32_t inFile = 0;
            int16_t st = ReadStrip(hProc, x, s, cm.get(), &inFile);
            if (st != ST_OK) return st;
        }
        sd.dwCmOffset = 0;
        sd.wCmBitOffset = 0;
        x->FaxNextRow = static_cast<uint32_t>(s) * rps;
        x->qwNoEolFrom = 0;
        x->CurStrip = s;
        return ST_OK;
    }
    if (x->hPlaneTurns != nullptr) return BeginBigPlanes(hProc, x, s);
    if (x->Band.dwRows != 0) return BeginBigStrip(hProc, x, s);

    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t prb = fmt.dwPlaneRowBytes;
    const uint32_t dwStripRows = StripRows(x, s);
    const uint64_t planeBytes = static_cast<uint64_t>(rps) * prb;
    const uint32_t listed = StripsListed(x);
    int16_t result = ST_OK;
    ImageBlock<uint8_t> cm(x, x->hCmStrip);
    ImageBlock<uint8_t> un(x, x->hUnStrip);
    if (!cm || !un) return ST_NOMEM;
    const uint64_t unRoom = x->qwUnStripBytes;
    for (uint32_t p = 0; p < fmt.wPlanes; p++) {
        const uint64_t index = static_cast<uint64_t>(p) * fmt.wStripsPerPlane + s;
        const uint64_t at = p * planeBytes;
        // One plane holds the rows its bytes reach; planes put together
        // hold every row.
        if (fmt.wPlanes > 1 && at + static_cast<uint64_t>(dwStripRows) * prb > unRoom) return ST_NOMEM;
        uint8_t *out = un.get() + at;
        uint32_t reached = 0;
        if (index < listed) {
            uint32_t inFile = 0;
            int16_t st = ReadStrip(hProc, x, static_cast<uint16_t>(index), cm.get(), &inFile);
            if (st != ST_OK) return st;
            reached = RowsReached(x, x->dwCmStripByteCount, prb, dwStripRows);
            // Asked for at every row: kept with the strip.
            if (p == 0) x->dwRowsReached = reached;
            if (at + static_cast<uint64_t>(reached) * prb > unRoom) return ST_NOMEM;
            const CODECIO io = {cm.get(), x->dwCmStripByteCount, inFile, x->dwCmStripBlockBytes, out,
                                reached * prb, Bytes32(dwStripRows, prb), static_cast<size_t>(unRoom - at), prb};
            STRIPDAMAGE damage = {NO_DAMAGE, FLDAMAGE_NONE};
            st = x->pCodec->Decode(x, io, &damage);
            // Where the decoded rows' damage begins, from a plane strip's
            // first byte: the earliest of the planes' (of the first plane
            // that has it), and why.
            if (damage.dwFrom != NO_DAMAGE && (x->dwDamageFrom == NO_DAMAGE || damage.dwFrom < x->dwDamageFrom)) {
                x->dwDamageFrom = damage.dwFrom;
                x->wDamageKind = damage.wKind;
            }
            if (st != ST_OK && result == ST_OK) result = st;
        } else if (x->dwDamageFrom != 0) {
            // A plane the strip fields do not list: every row.
            x->dwDamageFrom = 0;
            x->wDamageKind = FLDAMAGE_MISSING;
        }
        // With a single plane the rows not reached are served as zeros by
        // RdBCRow; planes put together need them in the strip.
        if (fmt.wPlanes > 1 && reached < dwStripRows)
            std::memset(out + static_cast<size_t>(reached) * prb, 0,
                        static_cast<size_t>(dwStripRows - reached) * prb);
    }
    // Its rows, as delivered, can be lent to the host.
    x->bLendRows =
        x->pCodec != nullptr && Direct(x) && !Predictor2(x) && x->qwUnStripBytes <= FL_LEND_STRIP_BYTES + kSafetyMargin
            ? 1
            : 0;
    x->CurStrip = s;
    return result;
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
            if (x->FaxNextRow == firstRow) {
                ImageBlock<uint8_t> ref(x, x->hUnStripRef);
                if (!ref) return ST_NOMEM;
                std::memset(ref.get(), 0, bpr);
            } else {
                // The row decoded last becomes the reference row by an
                // exchange of the two blocks (of the same size), not a
                // copy; the next row is decoded into the other one.
                std::swap(x->hUnStrip, x->hUnStripRef);
            }
        }
        Tiff2LineDeStrip(hProc, x);
        x->FaxNextRow++;
    }
    return ST_OK;
}

// A decoded row of one plane into dst (from src, or zeros for null), for
// the conversion: of a pixel with samples the conversion drops only those
// it reads, so that thousands of extra samples cost the delivered ones.
void UsedSamples(const IMAG *x, uint8_t *dst, const uint8_t *src) {
    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t prb = fmt.dwPlaneRowBytes;
    const uint16_t spp = fmt.wFileSamples;
    const uint16_t used = fmt.wPlanes > 1 ? spp : SamplesConverted(x);
    if (used >= spp || fmt.wFileBits % 8 != 0) {
        if (src != nullptr)
            std::memcpy(dst, src, prb);
        else
            std::memset(dst, 0, prb);
        FlWorkBytes(prb);
        return;
    }
    const uint32_t width = Value16(x, TS_IMAGEWIDTH);
    const size_t pixel = static_cast<size_t>(spp) * (fmt.wFileBits / 8);
    const size_t n = static_cast<size_t>(used) * (fmt.wFileBits / 8);
    if (static_cast<uint64_t>(width) * pixel > prb) return;
    for (uint32_t i = 0; i < width; i++) {
        if (src != nullptr)
            std::memcpy(dst + i * pixel, src + i * pixel, n);
        else
            std::memset(dst + i * pixel, 0, n);
    }
    FlWorkBytes(static_cast<uint64_t>(width) * n);
}

// Whether uncompressed row `row` of every plane lies wholly past the end
// of the file (or in a strip the strip fields do not list): a row of
// zeros.
bool RowPastTheFile(IMAG *x, uint32_t row) {
    if (x->dwFileBytes == 0 || x->dwFileBytes == 0xFFFFFFFFu) return false;
    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint32_t listed = StripValueCount(x, TS_STRIPOFFSETS);
    for (uint32_t p = 0; p < fmt.wPlanes; p++) {
        const uint64_t index = static_cast<uint64_t>(p) * fmt.wStripsPerPlane + row / rps;
        if (index >= listed) continue;
        const uint64_t pos = GetTagValue(x, TS_STRIPOFFSETS, static_cast<uint16_t>(index)) +
                             static_cast<uint64_t>(FileRowOf(x, row % rps)) * fmt.dwPlaneRowBytes;
        if (pos < x->dwFileBytes) return false;
    }
    return true;
}

// Reads uncompressed row `row` of every plane into lpFile.  Bytes the file
// does not have arrive as zeros.
void ReadPlaneRows(PROCtag *hProc, IMAG *x, uint32_t row, uint8_t *lpFile) {
    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint32_t prb = fmt.dwPlaneRowBytes;
    const uint32_t listed = StripValueCount(x, TS_STRIPOFFSETS);
    const uint32_t counted = StripValueCount(x, TS_STRIPBYTECOUNTS);
    bool held = true;
    for (uint32_t p = 0; p < fmt.wPlanes; p++) {
        uint8_t *dst = lpFile + static_cast<size_t>(p) * prb;
        const uint64_t index = static_cast<uint64_t>(p) * fmt.wStripsPerPlane + row / rps;
        if (index >= listed) {
            std::memset(dst, 0, prb);
            held = false;
            continue;
        }
        const uint64_t pos = GetTagValue(x, TS_STRIPOFFSETS, static_cast<uint16_t>(index)) +
                             static_cast<uint64_t>(FileRowOf(x, row % rps)) * prb;
        // No single read moves more than 65,535 bytes; only the bytes the
        // host did not deliver are cleared.
        uint32_t done = 0;
        while (done < prb) {
            const uint32_t n = std::min<uint32_t>(prb - done, kMaxSingleRead);
            if (pos + done + n > 0xFFFFFFFFu) break;
            uint16_t got = 0;
            VRead(hProc, static_cast<uint32_t>(pos + done), static_cast<uint16_t>(n), dst + done, &got);
            done += got;
            if (got < n) break;
        }
        if (done < prb) std::memset(dst + done, 0, prb - done);
        // A row the strip's byte count or the file does not hold.
        const uint64_t count = index < counted ? GetTagValue(x, TS_STRIPBYTECOUNTS, static_cast<uint16_t>(index))
                                               : 0xFFFFFFFFu;
        if (pos + prb > x->dwFileBytes || (static_cast<uint64_t>(FileRowOf(x, row % rps)) + 1) * prb > count)
            held = false;
        if (FillOrder2(x)) ReverseBits(dst, prb);
    }
    if (!held) SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
}

}  // namespace

namespace {

// The strip that holds `row` (rps rows a strip), and the row's place in
// it.  A row of the strip held needs no division (rows are mostly asked
// for in order).
inline void StripOfRow(const IMAG *x, uint32_t row, uint32_t rps, uint32_t *pStrip, uint32_t *pStripRow) {
    const uint32_t heldFirst = static_cast<uint32_t>(x->CurStrip) * rps;
    if (x->CurStrip != NO_STRIP && row >= heldFirst && row - heldFirst < rps) {
        *pStrip = x->CurStrip;
        *pStripRow = row - heldFirst;
    } else {
        *pStrip = row / rps;
        *pStripRow = row % rps;
    }
}

// An uncompressed row as delivered (bPlainRows): one read from the file
// into lpBuf, BytesPerRow bytes.
[[gnu::noinline]] int16_t PlainRow(PROCtag *hProc, IMAG *x, uint32_t row, uint8_t *lpBuf) {
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint16_t bpr = x->BytesPerRow;
    if (x->hRowBuf == nullptr || rps == 0) return ST_UNSUPPORTED;
    uint32_t NeededStrip, StripRow;
    StripOfRow(x, row, rps, &NeededStrip, &StripRow);
    // The strip's offset is looked up once per strip, not per row.
    if (x->CurStrip != NeededStrip && NeededStrip < StripValueCount(x, TS_STRIPOFFSETS)) {
        x->dwCurStripOffset = GetTagValue(x, TS_STRIPOFFSETS, static_cast<uint16_t>(NeededStrip));
        x->dwCurStripBytes = NeededStrip < StripValueCount(x, TS_STRIPBYTECOUNTS)
                                 ? GetTagValue(x, TS_STRIPBYTECOUNTS, static_cast<uint16_t>(NeededStrip))
                                 : 0xFFFFFFFFu;
        x->CurStrip = static_cast<uint16_t>(NeededStrip);
    }
    bool held = false;
    // Bytes the file does not have arrive as zeros: only what the host
    // did not deliver is cleared.
    uint16_t got = 0;
    if (x->CurStrip != NO_STRIP && x->CurStrip == NeededStrip) {
        uint64_t pos = x->dwCurStripOffset + static_cast<uint64_t>(StripRow) * bpr;
        if (pos <= 0xFFFFFFFFu) VRead(hProc, static_cast<uint32_t>(pos), bpr, lpBuf, &got);
        // A row the strip's byte count or the file does not hold.
        held = pos + bpr <= x->dwFileBytes && (static_cast<uint64_t>(StripRow) + 1) * bpr <= x->dwCurStripBytes;
    }
    if (got < bpr) std::memset(lpBuf + got, 0, bpr - got);
    if (!held) SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
    // FillOrder describes the pixel data, stored or compressed alike.
    if (FillOrder2(x)) ReverseBits(lpBuf, bpr);
    return ST_OK;
}

// The row routine in full (kept out of line: the short paths in front of
// it stay small).
[[gnu::noinline]] int16_t ReadRow(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf,
                                          uint8_t **ppRow) {
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint16_t bpr = x->BytesPerRow;
    if (x->hRowBuf == nullptr || rps == 0) return ST_UNSUPPORTED;
    if (IsTiled(x)) return RdTileRow(hProc, x, row, rowbytes, lpBuf);
    rowbytes = std::min(rowbytes, bpr);

    uint32_t NeededStrip, StripRow;
    StripOfRow(x, row, rps, &NeededStrip, &StripRow);
    const bool direct = Direct(x);

    if (c == COMP_NONE && direct) return PlainRow(hProc, x, row, lpBuf);

    if (c != COMP_NONE && x->pCodec == nullptr && !IsFax(c)) return ST_UNSUPPORTED;

    const ROWFORMAT &fmt = x->Fmt;
    if (!direct) {
        // Rows put together from planes, or converted: the file's rows go
        // through hConvRow.
        ImageBlock<uint8_t> conv(x, x->hConvRow);
        if (!conv) return ST_NOMEM;
        const uint32_t prb = fmt.dwPlaneRowBytes;
        // A file row of zeros, once converted, is copied: a row far wider
        // than the one delivered (many extra samples) costs its conversion
        // once, not at every row the file does not hold.
        bool zero = false;
        auto zeroRow = [&]() -> bool {
            if (!zero || !x->bZeroRowReady) return false;
            ImageBlock<uint8_t> z(x, x->hZeroRow);
            if (!z) return false;
            std::memcpy(lpBuf, z.get(), rowbytes);
            return true;
        };
        // The predictor is undone on the rows as read (not on zeros, nor
        // on planes decoded in turns, whose rows come undone).
        bool undo = Predictor2(x) && c != COMP_NONE;
        if (c == COMP_NONE) {
            x->bConvZero = 0;
            zero = RowPastTheFile(x, row);
            if (zero) {
                SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
                if (zeroRow()) return ST_OK;
                for (uint32_t p = 0; p < fmt.wPlanes; p++) UsedSamples(x, conv.get() + static_cast<size_t>(p) * prb, nullptr);
            } else {
                ReadPlaneRows(hProc, x, row, conv.get());
            }
        } else {
            if (x->CurStrip != NeededStrip) {
                // A band past every listed strip has no data: zeros.
                const uint64_t bands = fmt.wPlanes > 1 ? fmt.wStripsPerPlane : StripsListed(x);
                if (NeededStrip >= bands) {
                    std::memset(lpBuf, 0, rowbytes);
                    SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
                    return ST_OK;
                }
                int16_t st = LoadStrip(hProc, x, static_cast<uint16_t>(NeededStrip));
                if (st != ST_OK) return st;
            }
            ImageBlock<uint8_t> un(x, x->hUnStrip);
            if (!un) return ST_NOMEM;
            const uint64_t planeBytes = static_cast<uint64_t>(rps) * prb;
            const bool single = fmt.wPlanes == 1;
            // A file row may cover several image rows (subsampled YCbCr).
            const uint32_t fileRow = FileRowOf(x, StripRow);
            const bool big = x->Band.dwRows != 0;
            const bool bigPlanes = x->hPlaneTurns != nullptr;
            uint32_t bandAt = 0;
            if (bigPlanes) {
                // Put together from the planes' bands as they are decoded.
                int16_t st = PlanesBigRow(x, fileRow, conv.get());
                if (st != ST_OK) return st;
            } else if (big) {
                int16_t st = BigStripRow(x, fileRow, &bandAt);
                if (st != ST_OK) return st;
            }
            zero = single && (big ? bandAt == NO_DAMAGE : fileRow >= x->dwRowsReached);
            // A row of the held strip that its decoding did not deliver
            // whole: from where the earliest damage of its planes begins.
            if (x->dwDamageFrom != NO_DAMAGE) {
                if (static_cast<uint64_t>(fileRow) * prb + prb > x->dwDamageFrom)
                    SectionRowDamaged(hProc, row, x->wDamageKind);
            } else if (zero) {
                SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
            }
            if (zeroRow()) return ST_OK;
            // A row beyond what the held block holds reads as zeros (none
            // should be: the block holds the rows the strip's bytes reach).
            // A row of zeros of one plane after another leaves hConvRow as
            // it is: the rows past what the strip's bytes reach cost no
            // work in proportion to the (stored) rows the file claims.
            const uint64_t unRoom = x->qwUnStripBytes;
            bool zeros = false;
            for (uint32_t p = 0; p < (bigPlanes ? 0u : fmt.wPlanes); p++) {
                uint8_t *dst = conv.get() + static_cast<size_t>(p) * prb;
                const uint64_t at = big ? bandAt : p * planeBytes + static_cast<uint64_t>(fileRow) * prb;
                zeros = zero || at + prb > unRoom;
                if (!zeros)
                    UsedSamples(x, dst, un.get() + at);
                else if (!single || x->bConvZero == 0)
                    UsedSamples(x, dst, nullptr);
            }
            x->bConvZero = single && zeros ? 1 : 0;
            if (bigPlanes || x->bConvZero != 0) undo = false;
        }
        if (undo) {
            // Only on the samples the conversion reads: a pixel of
            // thousands of extra samples costs the delivered ones.
            const uint16_t samples = fmt.wPlanes > 1 ? 1 : fmt.wFileSamples;
            const uint16_t used = fmt.wPlanes > 1 ? 1 : SamplesConverted(x);
            for (uint32_t p = 0; p < fmt.wPlanes; p++)
                UndoPredictorOf(conv.get() + static_cast<size_t>(p) * prb, fmt.wFileBits, samples, used,
                                Value16(x, TS_IMAGEWIDTH), x->iFileType);
        }
        ImageBlock<uint8_t> row1(x, x->hRowBuf);
        if (rowbytes == bpr) {
            ConvertRowAt(x, conv.get(), StripRow, lpBuf);
        } else {
            if (!row1) return ST_NOMEM;
            ConvertRowAt(x, conv.get(), StripRow, row1.get());
            std::memmove(lpBuf, row1.get(), rowbytes);
        }
        if (zero) {
            ImageBlock<uint8_t> z(x, x->hZeroRow);
            if (z) {
                std::memcpy(z.get(), rowbytes == bpr ? lpBuf : row1.get(), bpr);
                x->bZeroRowReady = 1;
            }
        }
        return ST_OK;
    }

    // A row at or before one lent to the host: the strip is decoded again.
    if (x->CurStrip != NeededStrip || StripRow < x->dwLentTo) {
        // A strip the strip fields do not list has no data: its rows are
        // zeros.  (A strip held was listed.)
        if (NeededStrip >= StripsListed(x)) {
            std::memset(lpBuf, 0, rowbytes);
            SectionRowDamaged(hProc, row, FLDAMAGE_MISSING);
            return ST_OK;
        }
        int16_t st = LoadStrip(hProc, x, static_cast<uint16_t>(NeededStrip));
        if (st != ST_OK) return st;
    }

    uint32_t rowAt = StripRow * bpr;
    // Where the row lies in hUnStrip: in the band held, for a big strip.
    uint32_t unAt = rowAt;
    const bool big = x->Band.dwRows != 0;
    if (big) {
        int16_t st = BigStripRow(x, StripRow, &unAt);
        if (st != ST_OK) return st;
    }
    // A row of the held strip that its decoding did not deliver whole.
    const bool damaged = x->dwDamageFrom != NO_DAMAGE && static_cast<uint64_t>(rowAt) + bpr > x->dwDamageFrom;
    if (x->pCodec != nullptr && (big ? unAt == NO_DAMAGE : StripRow >= x->dwRowsReached)) {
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
        unAt = 0;
        if (x->dwDamageFrom != NO_DAMAGE) SectionRowDamaged(hProc, row, x->wDamageKind);
    } else if (damaged) {
        SectionRowDamaged(hProc, row, x->wDamageKind);
    }

    ImageBlock<uint8_t> un(x, x->hUnStrip);
    if (!un) return ST_NOMEM;
    uint8_t *lpRow = un.get() + unAt;
    if (!Predictor2(x)) {
        if (ppRow != nullptr && x->bLendRows != 0 && rowbytes == bpr && un.held()) {
            *ppRow = lpRow;
            x->dwLentTo = std::max(x->dwLentTo, StripRow + 1);
            return ST_OK;
        }
        std::memcpy(lpBuf, lpRow, rowbytes);
        return ST_OK;
    }
    ImageBlock<uint8_t> unRow(x, x->hUnRow);
    if (!unRow) return ST_NOMEM;
    // The undone row is exactly BytesPerRow bytes: asked for whole, it goes
    // straight into the caller's row; a shorter request goes through hBuf1.
    // A row that cannot be undone leaves the caller's row as it was.
    const bool whole = rowbytes == bpr;
    ImageBlock<uint8_t> buf1(x, whole ? nullptr : x->hBuf1);
    if (!whole && !buf1) return ST_NOMEM;
    int16_t st = UnHorDiff(Value16(x, TS_BITSPERSAMPLE), Value16(x, TS_SAMPLESPERPIXEL), Value16(x, TS_IMAGEWIDTH),
                           lpRow, unRow.get(), whole ? lpBuf : buf1.get());
    if (st == ST_OK && !whole) std::memcpy(lpBuf, buf1.get(), rowbytes);
    return st;
}

}  // namespace

int16_t RdBCRow(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf) {
    if (x->bPlainRows != 0) return PlainRow(hProc, x, row, lpBuf);
    return ReadRow(hProc, x, row, rowbytes, lpBuf, nullptr);
}

int16_t RdBCRowLent(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf, uint8_t **ppRow) {
    *ppRow = lpBuf;
    if (x->bLendRows != 0 && x->CurStrip != NO_STRIP && rowbytes == x->BytesPerRow) {
        // The common row, as ReadRow would lend it: past those lent, in
        // the held strip, reached by its bytes and not damaged.
        const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
        const uint32_t first = static_cast<uint32_t>(x->CurStrip) * rps;
        const uint32_t r = row - first;
        const uint64_t at = static_cast<uint64_t>(r) * x->BytesPerRow;
        if (row >= first && r < rps && r >= x->dwLentTo && r < x->dwRowsReached &&
            (x->dwDamageFrom == NO_DAMAGE || at + x->BytesPerRow <= x->dwDamageFrom)) {
            auto *un = static_cast<uint8_t *>(HeldMemory(x, x->hUnStrip));
            if (un != nullptr) {
                *ppRow = un + at;
                x->dwLentTo = r + 1;
                return ST_OK;
            }
        }
    }
    if (x->bPlainRows != 0) return PlainRow(hProc, x, row, lpBuf);
    return ReadRow(hProc, x, row, rowbytes, lpBuf, ppRow);
}
