// PackBits decoder: one row per sUnpackBits call, a whole strip per
// PbDeStrip call.
#include <algorithm>
#include <cstring>

#include "flblock.h"
#include "flclones.h"
#include "flwork.h"
#include "tiffstrip.h"

namespace {

// Runs are moved in blocks of 16 bytes where there is room for it.
constexpr size_t kBlock = 16;
// A run takes at most 129 source bytes and produces at most 128; moved in
// whole blocks it still reads at most 129 and writes at most 128.
constexpr size_t kFastSrc = 1 + 128;
constexpr size_t kFastDst = 128;

inline void Copy16(uint8_t *d, const uint8_t *s) { std::memcpy(d, s, kBlock); }

// Writes count bytes of b at d in whole blocks (up to kBlock - 1 more).
inline void FillBlocks(uint8_t *d, uint8_t b, size_t count) {
    uint8_t blk[kBlock];
    std::memset(blk, b, kBlock);
    for (size_t i = 0; i < count; i += kBlock) std::memcpy(d + i, blk, kBlock);
}

// One row: exactly dstBytes bytes at *lplpDst from the runs at *lplpSrc,
// reading no byte at or past srcEnd.  Runs may be moved in whole blocks
// that write past the row's end, up to dstLimit (>= the row's end), and
// read past the run's bytes, never past srcEnd; where there is no room for
// that, they are moved exactly.
// True when the data held out for the whole row.
[[gnu::always_inline]] inline bool UnpackRow(const uint8_t **lplpSrc, const uint8_t *srcEnd, uint8_t **lplpDst, size_t dstBytes,
               uint8_t *dstLimit) {
    const uint8_t *src = *lplpSrc;
    uint8_t *dst = *lplpDst;
    uint8_t *const rowEnd = dst + dstBytes;

    FlWorkBytes(dstBytes);
    while (dst != rowEnd) {
        FlWork(1);
        if (static_cast<size_t>(srcEnd - src) >= kFastSrc && static_cast<size_t>(dstLimit - dst) >= kFastDst) {
            const int n = static_cast<int8_t>(*src++);
            const size_t room = static_cast<size_t>(rowEnd - dst);
            if (n >= 0) {
                // Literal: n + 1 bytes, or as many as the row still takes.
                const size_t count = std::min(static_cast<size_t>(n) + 1, room);
                Copy16(dst, src);
                for (size_t i = kBlock; i < count; i += kBlock) Copy16(dst + i, src + i);
                src += count;
                dst += count;
            } else if (n != -128) {
                // Replicate: the next byte 1 - n times, cut at the row's end.
                const size_t count = std::min(static_cast<size_t>(1 - n), room);
                FillBlocks(dst, *src++, count);
                dst += count;
            }
            continue;
        }
        // Near the end of the data or of the room: exact moves.
        const size_t room = static_cast<size_t>(rowEnd - dst);
        const size_t avail = src < srcEnd ? static_cast<size_t>(srcEnd - src) : 0;
        if (avail == 0) break;
        const int n = static_cast<int8_t>(*src++);
        if (n >= 0) {
            const size_t want = std::min(static_cast<size_t>(n) + 1, room);
            const size_t count = std::min(want, avail - 1);
            std::memcpy(dst, src, count);
            src += count;
            dst += count;
            if (count < want) break;  // the data ended inside the run
        } else if (n != -128) {
            if (avail < 2) break;
            const size_t count = std::min(static_cast<size_t>(1 - n), room);
            std::memset(dst, *src++, count);
            dst += count;
        }
    }
    // Bytes the data did not reach.
    const bool whole = dst == rowEnd;
    if (!whole) std::memset(dst, 0, static_cast<size_t>(rowEnd - dst));

    *lplpSrc = src;
    *lplpDst = rowEnd;
    return whole;
}

}  // namespace

// Produces exactly dstBytes bytes at *lplpDst from the runs at *lplpSrc,
// reading no byte at or past lpSrcEnd and writing nothing past the row.  A
// run that reaches past the row's end is cut there: a cut replicate run
// consumes its byte, a cut literal run only the bytes it copied.  When the
// compressed bytes end first, the rest of the row is set to 0.  Both
// positions are advanced.
int16_t sUnpackBits(const uint8_t **lplpSrc, const uint8_t *lpSrcEnd, uint8_t **lplpDst, uint16_t dstBytes) {
    UnpackRow(lplpSrc, lpSrcEnd, lplpDst, dstBytes, *lplpDst + dstBytes);
    return ST_OK;
}

namespace {

// Decodes RowsInThisStrip rows of BytesPerRow bytes, each row packed by
// itself, from the cmBytes bytes at lpCm into lpOut, which holds outRoom
// bytes.  Rows that the bytes do not reach are set to 0.  The compressed
// bytes are read no further than cmBytes; rows are written only as far as
// outRoom holds them, and the bytes after the rows (the following rows'
// place and the slack) serve as scratch for block moves.
FL_CLONES void DecodeRows(const uint8_t *lpCm, size_t cmBytes, size_t *pCmAt, uint8_t *lpOut, size_t outRoom,
                          uint16_t BytesPerRow, uint32_t RowsInThisStrip, STRIPDAMAGE *pDamage, uint32_t dwInFile) {
    if (pDamage) *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    if (BytesPerRow == 0 || RowsInThisStrip == 0) return;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(RowsInThisStrip, outRoom / BytesPerRow));
    const uint8_t *src = lpCm + std::min(*pCmAt, cmBytes);
    const uint8_t *const srcEnd = lpCm + cmBytes;
    uint8_t *dst = lpOut;
    uint8_t *const dstLimit = lpOut + outRoom;
    const uint8_t *const inFileEnd = lpCm + std::min<size_t>(cmBytes, dwInFile);
    for (uint32_t r = 0; r < rows; r++) {
        const uint32_t at = static_cast<uint32_t>(dst - lpOut);
        const bool whole = UnpackRow(&src, srcEnd, &dst, BytesPerRow, dstLimit);
        // A row that read bytes the file does not hold is missing, whole
        // or not.
        if (pDamage && pDamage->dwFrom == NO_DAMAGE) {
            if (src > inFileEnd) *pDamage = {at, FLDAMAGE_MISSING};
            else if (!whole) *pDamage = {at, FLDAMAGE_PACKBITS_RUN};
        }
    }
    *pCmAt = static_cast<size_t>(src - lpCm);
}

}  // namespace

void PbDeRows(const uint8_t *lpCm, size_t cmBytes, uint8_t *lpOut, size_t outRoom, uint16_t BytesPerRow,
              uint32_t RowsInThisStrip, STRIPDAMAGE *pDamage, uint32_t dwInFile) {
    size_t cmAt = 0;
    DecodeRows(lpCm, cmBytes, &cmAt, lpOut, outRoom, BytesPerRow, RowsInThisStrip, pDamage, dwInFile);
}

void PbDeRowsFrom(const uint8_t *lpCm, size_t cmBytes, size_t *pCmAt, uint8_t *lpOut, size_t outRoom,
                  uint16_t BytesPerRow, uint32_t RowsInThisStrip, STRIPDAMAGE *pDamage, uint32_t dwInFile) {
    DecodeRows(lpCm, cmBytes, pCmAt, lpOut, outRoom, BytesPerRow, RowsInThisStrip, pDamage, dwInFile);
}

// The same from block to block: the compressed bytes are read no further
// than the byte count or the block.
int16_t PbDeStrip(HGLOBAL hCmStrip, size_t cmRoom, uint32_t dwCmByteCount, HGLOBAL hUnStrip, size_t unRoom,
                  uint16_t BytesPerRow, uint16_t RowsInThisStrip, STRIPDAMAGE *pDamage, uint32_t dwInFile) {
    if (pDamage) *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    if (BytesPerRow == 0 || RowsInThisStrip == 0) return ST_OK;
    GlobalLockGuard<uint8_t> un(hUnStrip);
    if (!un) return ST_NOMEM;
    GlobalLockGuard<const uint8_t> cm(hCmStrip);
    const size_t cmBytes = cm ? std::min<size_t>(dwCmByteCount, cmRoom) : 0;
    PbDeRows(cm.get(), cmBytes, un.get(), unRoom, BytesPerRow, RowsInThisStrip, pDamage, dwInFile);
    return cm ? ST_OK : ST_NOMEM;
}
