// Colour conversions of decoded samples into RGB: YCbCr (with its
// coefficients, reference black and white, and subsampled data units) and
// CIE L*a*b* (8-bit, to an sRGB display).  Pure arithmetic over buffers the caller owns.
#ifndef COLORSPACE_H
#define COLORSPACE_H

#include <cstdint>

// Integer tables of one image's YCbCr to RGB conversion.
struct YCBCRCONV {
    int32_t Y[256];    // luma code -> Y on the 0..255 scale
    int32_t CrR[256];  // chroma code -> its term of R, of B, of G
    int32_t CbB[256];
    int32_t CrG[256];  // G terms in 16-bit fixed point (CbG carries the rounding)
    int32_t CbG[256];
};

// lumaRGB: YCbCrCoefficients (red, green, blue); refBW: ReferenceBlackWhite
// (Y black, Y white, Cb black, Cb white, Cr black, Cr white), chroma
// black and white counted with 128 as zero.
void YCbCrConvInit(YCBCRCONV *c, const float lumaRGB[3], const float refBW[6]);

// The defaults an image without the fields gets: ITU-R BT.601 luma and the
// full 8-bit range, chroma centred on 128.
void YCbCrDefaults(float lumaRGB[3], float refBW[6]);

inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void YCbCrToRgb(const YCBCRCONV *c, uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb) {
    const int32_t Y = c->Y[y];
    rgb[0] = Clamp8(Y + c->CrR[cr]);
    rgb[1] = Clamp8(Y + ((c->CbG[cb] + c->CrG[cr]) >> 16));
    rgb[2] = Clamp8(Y + c->CbB[cb]);
}

// Bytes of one row of data units: ceil(width / h) units of h * v luma
// samples and one Cb and one Cr sample; such a row covers v image rows.
uint64_t YCbCrUnitRowBytes(uint32_t width, uint16_t h, uint16_t v);

// Image row `sub` (0 .. v - 1) of the row of data units at `units`,
// converted to `width` RGB pixels in `rgb`.  Every pixel of a unit takes
// the unit's chroma.
void YCbCrUnitRowToRgb(const YCBCRCONV *c, const uint8_t *units, uint32_t width, uint16_t h, uint16_t v,
                       uint16_t sub, uint8_t *rgb);

// The display's response: linear light in 1500 steps to 8-bit values.
constexpr int CIELAB_GAMMA_STEPS = 1500;
struct CIELABCONV {
    uint8_t Display[CIELAB_GAMMA_STEPS + 1];
};
void CieLabConvInit(CIELABCONV *c);

// Pixels of 8-bit CIE L*a*b* (L* 0..255 for 0..100, a* and b* signed)
// converted to RGB for a display of sRGB primaries (white D65), gamma 2.4,
// from the D50 white of the samples.
// `stride` is the bytes of one source pixel (3, or more with extra
// samples, which are dropped).
void CieLabRowToRgb(const CIELABCONV *c, const uint8_t *lab, uint32_t width, uint16_t stride, uint8_t *rgb);

#endif
