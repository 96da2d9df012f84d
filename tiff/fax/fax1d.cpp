// One-dimensional (Modified Huffman) rows, and TiffSkipTo, the walk over a
// decoded row from a pixel to the next pixel of a colour.  The
// two-dimensional decoder finds its changing elements with FaxNextChange
// (fax.h), a word at a time, instead.
#include "fax.h"
#include "flclones.h"

namespace {

FL_CLONES int16_t DecodeRowMh(const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut,
                              const uint8_t *lpBCodeLut, const uint8_t **plpSrc, uint16_t *lpinbo,
                              const uint8_t *lpSrcEnd, uint8_t *lpDst, uint16_t DstPixels) {
    const FAXTABLES t{lpWlen, lpBlen, lpWCodeLut, lpBCodeLut};
    const uint8_t *src = *plpSrc;
    const uint64_t startBit = *lpinbo;
    FAXBITS in;
    if (!FaxBitsStart(in, src + (startBit >> 3), lpSrcEnd, startBit & 7)) return DstPixels ? ST_FAX_NOCODE : ST_OK;
    const uint32_t rowBytes = (static_cast<uint32_t>(DstPixels) + 7) / 8;
    uint32_t a0 = 0;
    unsigned color = 0;  // every row begins with a white run
    uint32_t idle = 0;   // runs of 0 pixels
    while (a0 < DstPixels) {
        uint32_t run;
        const int16_t st = FaxReadRun(t, color, in, a0, DstPixels, &run);
        if (st != ST_OK) return st;
        if (run == 0 && ++idle > rowBytes + FAX_IDLE_CODES_SLACK) return ST_FAX_NOCODE;
        if (color) FaxOrBlack(lpDst, rowBytes, a0, run);
        a0 += run;
        color ^= 1;
    }
    const uint64_t pos = FaxBitsPos(in, src);
    *plpSrc = src + (pos >> 3);
    *lpinbo = static_cast<uint16_t>(pos & 7);
    return ST_OK;
}

}  // namespace

int16_t MhDecomp(const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut, const uint8_t *lpBCodeLut,
                 const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd, uint8_t *lpDst,
                 uint16_t DstPixels) {
    return DecodeRowMh(lpWlen, lpBlen, lpWCodeLut, lpBCodeLut, plpSrc, lpinbo, lpSrcEnd, lpDst, DstPixels);
}

uint16_t TiffSkipTo(uint16_t color, const uint8_t **plpSrc, uint16_t *lpoutbo, uint16_t wMaxOut) {
    const uint64_t start = *lpoutbo;
    const uint8_t *row = *plpSrc + (start >> 3);
    const uint32_t bo = static_cast<uint32_t>(start & 7);
    // The bytes that hold the pixels this walk may pass.
    const uint32_t rowBytes = (bo + wMaxOut + 7) / 8;
    const uint32_t count = FaxSkipTo(row, rowBytes, bo, color ? 1u : 0u, wMaxOut);
    const uint32_t end = bo + count;
    *plpSrc = row + (end >> 3);
    *lpoutbo = static_cast<uint16_t>(end & 7);
    return static_cast<uint16_t>(count);
}
