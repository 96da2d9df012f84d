// CCITT lookup tables: a direct 13-bit lookup table per colour, built when a
// fax image is opened.
#include <cstring>

#include "fax.h"
#include "flblock.h"
#include "tiffax.h"

int16_t MhBuildLut(uint8_t inlen, const uint8_t *lpCode, const uint8_t *lpLen, uint16_t lutbits, uint8_t *lpLut) {
    if (lutbits > 16) return ST_OK;  // no such table is used
    const uint32_t entries = 1u << lutbits;
    std::memset(lpLut, FAX_NO_CODE, entries);
    for (uint32_t i = 0; i < inlen; ++i) {
        // A code of len bits claims every window that begins with it.  A
        // code longer than the window claims nothing.
        if (lpLen[i] > lutbits) continue;
        const uint32_t s = lutbits - lpLen[i];
        const uint32_t first = static_cast<uint32_t>(lpCode[i]) << s;
        const uint32_t count = 1u << s;
        if (first + count > entries) continue;  // a value wider than its length
        std::memset(lpLut + first, static_cast<int>(i), count);
    }
    return ST_OK;
}

int16_t OpenTiff2(PROCtag *hProc, IMAG *x) {
    (void)hProc;
    x->lpT2Wlen = VwTiffInit.wlen;
    x->lpT2Blen = VwTiffInit.blen;

    // Tables of an earlier open of this record are replaced, not leaked.
    GlobalFreeAndClear(x->hWCodeLut);
    GlobalFreeAndClear(x->hBCodeLut);
    x->hWCodeLut = GlobalAlloc(GMEM_MOVEABLE, FAX_LUT_SIZE);
    if (!x->hWCodeLut) return ST_NOMEM;
    GlobalLockGuard<> white(x->hWCodeLut);
    if (!white) return ST_NOMEM;

    x->hBCodeLut = GlobalAlloc(GMEM_MOVEABLE, FAX_LUT_SIZE);
    if (!x->hBCodeLut) return ST_NOMEM;
    GlobalLockGuard<> black(x->hBCodeLut);
    if (!black) return ST_NOMEM;

    MhBuildLut(FAX_CODES, VwTiffInit.wstr, VwTiffInit.wlen, FAX_LUT_BITS, white.get());
    MhBuildLut(FAX_CODES, VwTiffInit.bstr, VwTiffInit.blen, FAX_LUT_BITS, black.get());
    return ST_OK;
}
