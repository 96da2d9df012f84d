// PackBits decoder: one row per sUnpackBits call, a whole strip per
// PbDeStrip call.
#include <algorithm>
#include <cstring>

#include "flblock.h"
#include "tiffstrip.h"

// Produces exactly dstBytes bytes at *lplpDst from the runs at *lplpSrc,
// reading no byte at or past lpSrcEnd.  A run that reaches past the row's
// end is cut there: a cut replicate run consumes its byte, a cut literal
// run only the bytes it copied.  When the compressed bytes end first, the
// rest of the row is set to 0.  Both positions are advanced.
int16_t sUnpackBits(const uint8_t **lplpSrc, const uint8_t *lpSrcEnd, uint8_t **lplpDst, uint16_t dstBytes) {
    const uint8_t *src = *lplpSrc;
    uint8_t *dst = *lplpDst;
    uint8_t *const dstEnd = dst + dstBytes;

    while (dst != dstEnd) {
        const size_t room = static_cast<size_t>(dstEnd - dst);
        const size_t avail = src < lpSrcEnd ? static_cast<size_t>(lpSrcEnd - src) : 0;
        if (avail == 0) break;
        const int n = static_cast<int8_t>(*src++);
        if (n >= 0) {
            // Literal: n + 1 bytes copied, as many as the row and the data hold.
            const size_t want = std::min(static_cast<size_t>(n) + 1, room);
            const size_t count = std::min(want, avail - 1);
            std::memcpy(dst, src, count);
            src += count;
            dst += count;
            if (count < want) break;  // the data ended inside the run
        } else if (n != -128) {
            // Replicate: the next byte 1 - n times.
            if (avail < 2) break;
            const size_t count = std::min(static_cast<size_t>(1 - n), room);
            std::memset(dst, *src++, count);
            dst += count;
        }
    }
    if (dst != dstEnd) std::memset(dst, 0, static_cast<size_t>(dstEnd - dst));

    *lplpSrc = src;
    *lplpDst = dstEnd;
    return ST_OK;
}

// Decodes RowsInThisStrip rows of BytesPerRow bytes, each row packed by
// itself, from the dwCmByteCount bytes of hCmStrip into hUnStrip.  Rows
// that the bytes do not reach are set to 0.  The compressed bytes are read
// no further than the byte count or the block, and rows are written only
// as far as hUnStrip holds them.
int16_t PbDeStrip(HGLOBAL hCmStrip, uint32_t dwCmByteCount, HGLOBAL hUnStrip, uint16_t BytesPerRow,
                  uint16_t RowsInThisStrip) {
    if (BytesPerRow == 0 || RowsInThisStrip == 0) return ST_OK;
    GlobalLockGuard<uint8_t> un(hUnStrip);
    if (!un) return ST_NOMEM;
    const uint64_t rowsFit = GlobalSize(hUnStrip) / BytesPerRow;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(RowsInThisStrip, rowsFit));

    GlobalLockGuard<const uint8_t> cm(hCmStrip);
    const size_t cmBytes = cm ? std::min<size_t>(dwCmByteCount, GlobalSize(hCmStrip)) : 0;
    const uint8_t *src = cm.get();
    const uint8_t *const srcEnd = src + cmBytes;
    uint8_t *dst = un.get();
    for (uint32_t r = 0; r < rows; r++) sUnpackBits(&src, srcEnd, &dst, BytesPerRow);
    return cm ? ST_OK : ST_NOMEM;
}
