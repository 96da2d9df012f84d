// JPEG strips and tiles through libjpeg (jpegdec.c does the decoding).
#include "jpeg.h"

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
