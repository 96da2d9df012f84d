// Colour conversions into RGB.
//
// YCbCr (TIFF 6.0, section 21): with luma coefficients Lr, Lg, Lb,
//   R = Y + (2 - 2 Lr) Cr
//   B = Y + (2 - 2 Lb) Cb
//   G = Y - (Lb (2 - 2 Lb) / Lg) Cb - (Lr (2 - 2 Lr) / Lg) Cr
// where each code is first brought to its reference range: Y from
// [black, white] to [0, 255], Cb and Cr from [black, white] (counted from
// 128) to [0, 127].  The codes' values are whole numbers (truncated), the
// products are formed in 16-bit fixed point and rounded.
//
// CIE L*a*b* (CIE 15): L* to the luminance Y, a* and b* to X and Z through
// the cube-root function against the D50 white that TIFF's CIELab refers
// to; then straight through the matrix of the sRGB primaries (white D65,
// no chromatic adaptation, as libtiff's RGBA rendering does), and a display
// of black level 1 and white 100 (in Y units), gamma 2.4, sampled at 1500
// steps and rounded.
#include "colorspace.h"

#include <cmath>

namespace {

constexpr int kFixShift = 16;
constexpr int32_t kFixHalf = 1 << (kFixShift - 1);

int32_t Fix(float v) { return static_cast<int32_t>(v * static_cast<float>(1 << kFixShift) + 0.5f); }

// A code brought to its reference range; whole, clamped far outside any
// range a real file uses so that the fixed-point products cannot overflow.
int32_t Scaled(float code, float black, float white, float range) {
    const float span = white - black != 0.0f ? white - black : 1.0f;
    float v = (code - black) * range / span;
    if (!(v > -4096.0f)) v = -4096.0f;  // also NaN
    if (v > 4096.0f) v = 4096.0f;
    return static_cast<int32_t>(v);
}

// D50 white (CIE 1931, 2 degrees), Y = 100.
constexpr float kWhiteX = 96.4250f;
constexpr float kWhiteY = 100.0f;
constexpr float kWhiteZ = 82.4680f;
// sRGB primaries: XYZ to linear RGB.
constexpr float kXyzToRgb[3][3] = {
    {3.2410f, -1.5374f, -0.4986f},
    {-0.9692f, 1.8760f, 0.0416f},
    {0.0556f, -0.2040f, 1.0570f},
};
constexpr float kBlackLevel = 1.0f;
constexpr float kWhiteLevel = 100.0f;
constexpr int kGammaSteps = CIELAB_GAMMA_STEPS;
constexpr float kGamma = 2.4f;

// The CIE function's inverse: f^3 above the knee, its linear segment below.
float InverseF(float f) {
    constexpr float kKnee = 0.2069f;  // (6/29), where f^3 = 0.008856
    return f >= kKnee ? f * f * f : (f - 16.0f / 116.0f) / 7.787f;
}

uint8_t Display(const CIELABCONV *c, float v) {
    if (!(v > kBlackLevel)) v = kBlackLevel;  // also NaN
    constexpr float step = (kWhiteLevel - kBlackLevel) / kGammaSteps;
    const float at = (v - kBlackLevel) / step;
    const int i = at < static_cast<float>(kGammaSteps) ? static_cast<int>(at) : kGammaSteps;
    return c->Display[i];
}

}  // namespace

void YCbCrDefaults(float lumaRGB[3], float refBW[6]) {
    lumaRGB[0] = 0.299f;
    lumaRGB[1] = 0.587f;
    lumaRGB[2] = 0.114f;
    const float bw[6] = {0.0f, 255.0f, 128.0f, 255.0f, 128.0f, 255.0f};
    for (int i = 0; i < 6; i++) refBW[i] = bw[i];
}

void YCbCrConvInit(YCBCRCONV *c, const float lumaRGB[3], const float refBW[6]) {
    const float lr = lumaRGB[0];
    const float lg = lumaRGB[1] != 0.0f ? lumaRGB[1] : 1.0f;
    const float lb = lumaRGB[2];
    const float crToR = 2.0f - 2.0f * lr;
    const float cbToB = 2.0f - 2.0f * lb;
    const int32_t fCrR = Fix(crToR);
    const int32_t fCbB = Fix(cbToB);
    const int32_t fCrG = -Fix(lr * crToR / lg);
    const int32_t fCbG = -Fix(lb * cbToB / lg);
    for (int i = 0; i < 256; i++) {
        const float chroma = static_cast<float>(i - 128);
        const int32_t cb = Scaled(chroma, refBW[2] - 128.0f, refBW[3] - 128.0f, 127.0f);
        const int32_t cr = Scaled(chroma, refBW[4] - 128.0f, refBW[5] - 128.0f, 127.0f);
        c->CrR[i] = (fCrR * cr + kFixHalf) >> kFixShift;
        c->CbB[i] = (fCbB * cb + kFixHalf) >> kFixShift;
        c->CrG[i] = fCrG * cr;
        c->CbG[i] = fCbG * cb + kFixHalf;
        c->Y[i] = Scaled(static_cast<float>(i), refBW[0], refBW[1], 255.0f);
    }
}

uint64_t YCbCrUnitRowBytes(uint32_t width, uint16_t h, uint16_t v) {
    if (h == 0 || v == 0) return 0;
    const uint64_t units = (static_cast<uint64_t>(width) + h - 1) / h;
    return units * (static_cast<uint64_t>(h) * v + 2);
}

void YCbCrUnitRowToRgb(const YCBCRCONV *c, const uint8_t *units, uint32_t width, uint16_t h, uint16_t v,
                       uint16_t sub, uint8_t *rgb) {
    const uint32_t lumas = static_cast<uint32_t>(h) * v;
    const uint8_t *unit = units;
    for (uint32_t x = 0; x < width; unit += lumas + 2) {
        const uint8_t cb = unit[lumas];
        const uint8_t cr = unit[lumas + 1];
        const uint8_t *y = unit + static_cast<uint32_t>(sub) * h;
        for (uint32_t k = 0; k < h && x < width; k++, x++, rgb += 3) YCbCrToRgb(c, y[k], cb, cr, rgb);
    }
}

void CieLabConvInit(CIELABCONV *c) {
    for (int i = 0; i <= kGammaSteps; i++) {
        const float out = 255.0f * std::pow(static_cast<float>(i) / kGammaSteps, 1.0f / kGamma);
        c->Display[i] = Clamp8(static_cast<int32_t>(out + 0.5f));
    }
}

void CieLabRowToRgb(const CIELABCONV *c, const uint8_t *lab, uint32_t width, uint16_t stride, uint8_t *rgb) {
    for (uint32_t x = 0; x < width; x++, lab += stride, rgb += 3) {
        const float L = static_cast<float>(lab[0]) * 100.0f / 255.0f;
        const float a = static_cast<float>(static_cast<int8_t>(lab[1]));
        const float b = static_cast<float>(static_cast<int8_t>(lab[2]));
        float fy, Y;
        if (L < 8.856f) {
            Y = L * kWhiteY / 903.292f;
            fy = 7.787f * (Y / kWhiteY) + 16.0f / 116.0f;
        } else {
            fy = (L + 16.0f) / 116.0f;
            Y = kWhiteY * fy * fy * fy;
        }
        const float X = kWhiteX * InverseF(a / 500.0f + fy);
        const float Z = kWhiteZ * InverseF(fy - b / 200.0f);
        for (int k = 0; k < 3; k++) {
            const float lin = kXyzToRgb[k][0] * X + kXyzToRgb[k][1] * Y + kXyzToRgb[k][2] * Z;
            rgb[k] = Display(c, lin);
        }
    }
}
