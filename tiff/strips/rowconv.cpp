// The row conversion stage.
#include "rowconv.h"

#include <cstring>

#include "colorrows.h"
#include "section.h"

namespace {

// The bitmap header's image flags of a photometric interpretation (P),
// compression (C) and bits per pixel delivered (B).
uint16_t ImageFlags(uint16_t P, uint16_t C, uint16_t B) {
    if (P == PHOTO_WHITEISZERO || P == PHOTO_BLACKISZERO) {
        uint16_t flags = B > 1 ? SO_GRAYSCALE : SO_BILEVEL;
        if (P == PHOTO_WHITEISZERO || IsFax(C)) flags |= SO_WHITEZERO;
        return flags;
    }
    if (P == PHOTO_RGB || P == PHOTO_SEPARATED || P == PHOTO_YCBCR || P == PHOTO_CIELAB) return SO_RGBCOLOR;
    if (P == PHOTO_PALETTE) return SO_COLORPALETTE;
    return 0;
}

}  // namespace

bool RowFormatAccepts(IMAG * /*x*/) { return false; }

int16_t PlanRowFormat(IMAG *x) {
    ROWFORMAT &f = x->Fmt;
    std::memset(&f, 0, sizeof f);
    const uint16_t bits = Value16(x, TS_BITSPERSAMPLE);
    const uint16_t spp = Value16(x, TS_SAMPLESPERPIXEL);
    f.wConv = ROWCONV_IDENTITY;
    f.wPlanes = 1;
    f.wFileBits = bits;
    f.wFileSamples = spp;
    f.dwPlaneRowBytes = x->BytesPerRow;
    f.wStripsPerPlane = x->nStrips;
    f.wOutSamples = spp;
    f.wOutBits = static_cast<uint16_t>(bits * spp);
    f.wOutFlags = ImageFlags(Value16(x, TS_PHOTOMETRIC), Value16(x, TS_COMPRESSION), f.wOutBits);
    return PlanColorRows(x);
}

void ConvertRow(const IMAG *x, const uint8_t *lpFile, uint8_t *lpOut) {
    std::memcpy(lpOut, lpFile, x->BytesPerRow);
}

void UndoPredictor(uint8_t *lpRow, uint16_t bits, uint16_t spp, uint32_t width, uint16_t order) {
    const uint64_t n = static_cast<uint64_t>(spp) * width;
    if (bits == 8) {
        for (uint64_t i = spp; i < n; i++) lpRow[i] = static_cast<uint8_t>(lpRow[i] + lpRow[i - spp]);
        return;
    }
    if (bits != 16) return;
    const bool big = order == ORDER_MM;
    auto get = [&](uint64_t i) -> uint16_t {
        const uint8_t *p = lpRow + 2 * i;
        return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
    };
    auto put = [&](uint64_t i, uint16_t v) {
        uint8_t *p = lpRow + 2 * i;
        p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
        p[big ? 1 : 0] = static_cast<uint8_t>(v);
    };
    for (uint64_t i = spp; i < n; i++) put(i, static_cast<uint16_t>(get(i) + get(i - spp)));
}
