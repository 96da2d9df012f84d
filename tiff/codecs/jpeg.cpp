// JPEG strips and tiles through libjpeg (jpegdec.c does the decoding).
#include "jpeg.h"

#include <algorithm>
#include <cstring>

#if FLTIFF_WITH_JPEG
#include "jpegdec.h"
#endif

bool JpegAvailable() {
#if FLTIFF_WITH_JPEG
    return true;
#else
    return false;
#endif
}

int16_t JpegDecodeBlock(const uint8_t *tables, uint32_t nTables, const uint8_t *cm, uint32_t cmBytes,
                        const JPEGBLOCK &blk, uint32_t *goodRows, uint16_t *kind) {
    *goodRows = 0;
    *kind = FLDAMAGE_JPEG;
    const uint64_t need = static_cast<uint64_t>(blk.width) * blk.comps;
    if (blk.out == nullptr || blk.rowBytes < need) return ST_UNSUPPORTED;
#if FLTIFF_WITH_JPEG
    FLJPEGJOB job{};
    job.pTables = nTables != 0 ? tables : nullptr;
    job.cbTables = nTables;
    job.pData = cm;
    job.cbData = cmBytes;
    job.pOut = blk.out;
    job.cbRow = blk.rowBytes;
    job.nRows = blk.rows;
    job.nWidth = blk.width;
    job.nComps = blk.comps;
    job.bYCbCrToRgb = blk.toRgb ? 1 : 0;
    FlJpegDecode(&job);
    const uint32_t done = job.nRowsDone <= blk.rows ? job.nRowsDone : blk.rows;
    // Rows the stream did not deliver hold zeros, never what the block
    // held before.
    if (done < blk.rows)
        std::memset(blk.out + static_cast<size_t>(done) * blk.rowBytes, 0,
                    static_cast<size_t>(blk.rows - done) * blk.rowBytes);
    *goodRows = job.nFirstSuspect <= done ? job.nFirstSuspect : done;
    if (job.iResult == FLJPEG_OK) *kind = FLDAMAGE_NONE;
    return job.iResult == FLJPEG_NOMEM ? ST_NOMEM : ST_OK;
#else
    (void)tables;
    (void)nTables;
    (void)cm;
    (void)cmBytes;
    std::memset(blk.out, 0, static_cast<size_t>(blk.rows) * blk.rowBytes);
    return ST_UNSUPPORTED;
#endif
}

#if FLTIFF_WITH_JPEG

#include "codec.h"
#include "flblock.h"
#include "section.h"

namespace {

// Samples of one pixel as decoded: a plane holds one.
uint16_t JpegComps(const IMAG *x) { return x->Fmt.wPlanes > 1 ? 1 : Value16(x, TS_SAMPLESPERPIXEL); }

int16_t JpegOpen(IMAG *x, uint32_t /*StripSize*/) {
    const uint16_t bits = Value16(x, TS_BITSPERSAMPLE);
    if (bits != 8)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits, "JPEG of other than 8-bit samples");
    const uint16_t comps = JpegComps(x);
    if (comps != 1 && comps != 3 && comps != 4)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_SAMPLESPERPIXEL, Value16(x, TS_SAMPLESPERPIXEL),
                      "JPEG of other than 1, 3 or 4 samples");
    if (Value16(x, TS_PHOTOMETRIC) == PHOTO_YCBCR && comps != 3)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_PLANARCONFIG, Value16(x, TS_PLANARCONFIG),
                      "JPEG YCbCr in separate planes");
    return ST_OK;
}

bool JpegYCbCrToRgb(const IMAG *x, uint16_t comps) { return Value16(x, TS_PHOTOMETRIC) == PHOTO_YCBCR && comps == 3; }

// The tables the streams leave out, when the directory keeps them
// (JPEGTables), locked while the guard lives.
struct JpegTables {
    GlobalLockGuard<uint8_t> block;
    uint32_t bytes = 0;
    explicit JpegTables(const IMAG *x) : block(Present(x) ? x->tf[TS_JPEGTABLES].Thandle : nullptr) {
        const TFIELD &t = x->tf[TS_JPEGTABLES];
        bytes = block ? static_cast<uint32_t>(std::min<uint64_t>(t.Tlength, t.Tbytes)) : 0;
    }
    static bool Present(const IMAG *x) {
        const TFIELD &t = x->tf[TS_JPEGTABLES];
        return t.Texists && t.Talloc && (t.Ttype == TT_UNDEFINED || t.Ttype == TT_BYTE);
    }
};

// The stream is the bytes the file holds: the zeros read for the rest
// would decode as data, where libjpeg is to see the stream end.
uint32_t JpegStreamBytes(const CODECIO &io) { return std::min(io.inFile, io.cmBytes); }

int16_t JpegDecode(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    const uint16_t comps = JpegComps(x);
    // Rows of 8-bit samples: a strip's or a tile's width of pixels.
    if (io.rowBytes == 0 || io.rowBytes % comps != 0) return ST_UNSUPPORTED;
    JPEGBLOCK blk{io.lpOut, io.rowBytes, io.outBytes / io.rowBytes, io.rowBytes / comps, comps,
                  JpegYCbCrToRgb(x, comps)};
    const JpegTables tables(x);
    uint32_t good = 0;
    uint16_t kind = FLDAMAGE_NONE;
    const int16_t st = JpegDecodeBlock(tables.block.get(), tables.bytes, io.lpCm, JpegStreamBytes(io), blk, &good, &kind);
    // Every row asked for is written: what libjpeg made of a damaged
    // stream, zeros where it gave nothing.  The damage begins at the first
    // row that may be wrong.
    const uint32_t clean = good * io.rowBytes;
    if (kind != FLDAMAGE_NONE || clean < io.fullBytes) StreamDamage(io, clean, FLDAMAGE_JPEG, pDamage);
    return st;
}

// ---- in turns: libjpeg's decompressor lives across the calls in a block
// that does not move (lpCodecState); it is given the strip's bytes again
// on every call.  Band.bDamageTold: the strip's damage has been reported.

FLJPEGJOB TurnJob(const IMAG *x, const CODECIO &io) {
    const uint16_t comps = JpegComps(x);
    FLJPEGJOB job{};
    job.pData = io.lpCm;
    job.cbData = JpegStreamBytes(io);
    job.cbRow = io.rowBytes;
    job.nRows = io.outBytes / io.rowBytes;
    job.nWidth = io.rowBytes / comps;
    job.nComps = comps;
    job.bYCbCrToRgb = JpegYCbCrToRgb(x, comps) ? 1 : 0;
    return job;
}

int16_t JpegBegin(IMAG *x, const CODECIO &io) {
    const uint16_t comps = JpegComps(x);
    if (io.rowBytes == 0 || io.rowBytes % comps != 0) return ST_UNSUPPORTED;
    if (x->lpCodecState == nullptr) x->lpCodecState = FlJpegNew();
    auto *d = static_cast<FLJPEGDEC *>(x->lpCodecState);
    if (d == nullptr) return ST_NOMEM;
    FLJPEGJOB job = TurnJob(x, io);
    const JpegTables tables(x);
    job.pTables = tables.bytes != 0 ? tables.block.get() : nullptr;
    job.cbTables = tables.bytes;
    FlJpegBegin(d, &job);
    x->Band.bDamageTold = 0;
    return ST_OK;
}

int16_t JpegNext(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage) {
    auto *d = static_cast<FLJPEGDEC *>(x->lpCodecState);
    if (d == nullptr || io.rowBytes == 0) return ST_NOMEM;
    FLJPEGJOB job = TurnJob(x, io);
    const uint32_t rows = span.bytes / io.rowBytes;
    FlJpegNext(d, &job, span.lpOut, rows);
    if (span.bytes > rows * io.rowBytes) std::memset(span.lpOut + rows * io.rowBytes, 0, span.bytes - rows * io.rowBytes);
    // The damage as the whole strip's decode gives it, told once it is
    // known: where libjpeg first warned (final from then on), or where the
    // rows ended once no more will come.
    STRIPBAND &b = x->Band;
    if (b.bDamageTold == 0 && (FlJpegOver(d) || job.iResult != FLJPEG_OK)) {
        const uint32_t clean = std::min(job.nFirstSuspect, job.nRowsDone) * io.rowBytes;
        if (job.iResult != FLJPEG_OK || clean < io.fullBytes) StreamDamage(io, clean, FLDAMAGE_JPEG, pDamage);
        b.bDamageTold = 1;
    }
    return job.iResult == FLJPEG_NOMEM ? ST_NOMEM : ST_OK;
}

void JpegEnd(IMAG *x) {
    if (x->lpCodecState != nullptr) FlJpegEnd(static_cast<FLJPEGDEC *>(x->lpCodecState));
}

void JpegClose(IMAG *x) {
    FlJpegFree(static_cast<FLJPEGDEC *>(x->lpCodecState));
    x->lpCodecState = nullptr;
}

}  // namespace

extern const CODEC kJpegCodec = {COMP_JPEG, "JPEG", nullptr,   JpegOpen, JpegDecode, JpegClose, nullptr,
                                 JpegBegin, JpegNext, JpegEnd};

#endif
