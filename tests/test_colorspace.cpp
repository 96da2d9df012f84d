// Colour conversions: YCbCr with its coefficients, reference range and
// subsampled data units; CIE L*a*b* to an sRGB display.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "colorspace.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rgb {
    int r, g, b;
};

Rgb Convert(const YCBCRCONV &c, int y, int cb, int cr) {
    uint8_t out[3];
    YCbCrToRgb(&c, static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr), out);
    return {out[0], out[1], out[2]};
}

// The textbook conversion in floating point, for codes already in range.
Rgb Textbook(const float luma[3], float y, float cb, float cr) {
    const float r = y + (2 - 2 * luma[0]) * cr;
    const float b = y + (2 - 2 * luma[2]) * cb;
    const float g = (y - luma[2] * b - luma[0] * r) / luma[1];
    auto c = [](float v) { return static_cast<int>(std::lround(std::fmin(255.0f, std::fmax(0.0f, v)))); };
    return {c(r), c(g), c(b)};
}

TEST(YCbCr, DefaultsFollowTheTextbookWithinRounding) {
    float luma[3], bw[6];
    YCbCrDefaults(luma, bw);
    YCBCRCONV c;
    YCbCrConvInit(&c, luma, bw);
    for (int y = 0; y < 256; y += 15)
        for (int cb = 0; cb < 256; cb += 17)
            for (int cr = 0; cr < 256; cr += 19) {
                const Rgb got = Convert(c, y, cb, cr);
                const Rgb want = Textbook(luma, static_cast<float>(y), static_cast<float>(cb - 128),
                                          static_cast<float>(cr - 128));
                ASSERT_NEAR(got.r, want.r, 1) << y << " " << cb << " " << cr;
                ASSERT_NEAR(got.g, want.g, 1) << y << " " << cb << " " << cr;
                ASSERT_NEAR(got.b, want.b, 1) << y << " " << cb << " " << cr;
            }
    const Rgb white = Convert(c, 255, 128, 128), black = Convert(c, 0, 128, 128);
    EXPECT_EQ(white.r + white.g + white.b, 3 * 255);
    EXPECT_EQ(black.r + black.g + black.b, 0);
}

TEST(YCbCr, ReferenceRangeAndCoefficientsAreApplied) {
    // BT.709 luma, studio range: Y 16..235, chroma 16..240 around 128.
    const float luma[3] = {0.2126f, 0.7152f, 0.0722f};
    const float bw[6] = {16, 235, 128, 240, 128, 240};
    YCBCRCONV c;
    YCbCrConvInit(&c, luma, bw);
    const Rgb black = Convert(c, 16, 128, 128), white = Convert(c, 235, 128, 128);
    EXPECT_EQ(black.r + black.g + black.b, 0);
    EXPECT_EQ(white.r + white.g + white.b, 3 * 255);
    // Chroma code 240 is the full +127 on the 0..127 scale.
    const Rgb red = Convert(c, 126, 128, 240);
    const Rgb want = Textbook(luma, (126 - 16) * 255.0f / 219.0f, 0.0f, 127.0f);
    EXPECT_NEAR(red.r, want.r, 1);
    EXPECT_NEAR(red.g, want.g, 1);
    EXPECT_NEAR(red.b, want.b, 1);
    // A reference range of no width divides by 1 instead of 0.
    const float flat[6] = {10, 10, 128, 128, 128, 128};
    YCbCrConvInit(&c, luma, flat);
    const Rgb flatWhite = Convert(c, 11, 128, 128);
    EXPECT_EQ(flatWhite.r + flatWhite.g + flatWhite.b, 3 * 255);
}

TEST(YCbCr, DataUnitsSpreadOverTheirPixels) {
    // Flat chroma (128) so that a pixel's grey value is its own Y sample:
    // which Y sample lands on which pixel is then visible.
    float luma[3], bw[6];
    YCbCrDefaults(luma, bw);
    YCBCRCONV c;
    YCbCrConvInit(&c, luma, bw);
    struct Case {
        uint16_t h, v;
        uint32_t width;
    } cases[] = {{1, 1, 3}, {2, 1, 5}, {2, 2, 5}, {4, 2, 6}, {4, 4, 9}, {1, 2, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.h) + "x" + std::to_string(k.v) + " width " + std::to_string(k.width));
        const uint32_t units = (k.width + k.h - 1) / k.h;
        const uint32_t unitBytes = k.h * k.v + 2u;
        ASSERT_EQ(YCbCrUnitRowBytes(k.width, k.h, k.v), static_cast<uint64_t>(units) * unitBytes);
        Bytes row(units * unitBytes);
        // Unit u, luma (sub, k) holds 10 + 40u + 8 sub + k.
        for (uint32_t u = 0; u < units; u++) {
            for (uint32_t s = 0; s < k.v; s++)
                for (uint32_t i = 0; i < k.h; i++) row[u * unitBytes + s * k.h + i] = static_cast<uint8_t>(10 + 40 * u + 8 * s + i);
            row[u * unitBytes + k.h * k.v] = 128;
            row[u * unitBytes + k.h * k.v + 1] = 128;
        }
        for (uint16_t s = 0; s < k.v; s++) {
            Bytes rgb(k.width * 3 + 3, 0xEE);
            YCbCrUnitRowToRgb(&c, row.data(), k.width, k.h, k.v, s, rgb.data());
            for (uint32_t x = 0; x < k.width; x++)
                ASSERT_EQ(rgb[3 * x + 1], 10 + 40 * (x / k.h) + 8 * s + x % k.h) << "pixel " << x << " of row " << s;
            EXPECT_EQ(rgb[3 * k.width], 0xEE) << "wrote past the row";
        }
    }
    // Every pixel of a unit takes the unit's chroma.
    Bytes unit = {100, 100, 100, 100, 60, 200};
    Bytes rgb(6);
    YCbCrUnitRowToRgb(&c, unit.data(), 2, 2, 2, 1, rgb.data());
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), Bytes(rgb.begin() + 3, rgb.end()));
    EXPECT_GT(rgb[0], rgb[2]);
}

TEST(CieLab, GreyAxisAndExtremes) {
    CIELABCONV conv;
    CieLabConvInit(&conv);
    // Values libtiff's RGBA rendering gives for the same samples: its white
    // is D50 seen through sRGB primaries, so grey is warm.
    struct Case {
        uint8_t L;
        int8_t a, b;
        Rgb want;
    } cases[] = {
        {0, 0, 0, {0, 0, 0}},
        {255, 0, 0, {255, 252, 222}},
        {128, 0, 0, {133, 123, 107}},
        {128, 127, 0, {255, 0, 114}},
        {128, -120, 0, {0, 157, 104}},
        {128, 0, -120, {0, 136, 255}},
    };
    for (const Case &k : cases) {
        const uint8_t lab[4] = {k.L, static_cast<uint8_t>(k.a), static_cast<uint8_t>(k.b), 77};
        uint8_t rgb[3];
        CieLabRowToRgb(&conv, lab, 1, 4, rgb);
        EXPECT_EQ(rgb[0], k.want.r) << int(k.L) << " " << int(k.a) << " " << int(k.b);
        EXPECT_EQ(rgb[1], k.want.g) << int(k.L) << " " << int(k.a) << " " << int(k.b);
        EXPECT_EQ(rgb[2], k.want.b) << int(k.L) << " " << int(k.a) << " " << int(k.b);
    }
    // Along the grey axis every channel only grows.
    uint8_t prev[3] = {0, 0, 0};
    for (int L = 0; L < 256; L++) {
        const uint8_t lab[3] = {static_cast<uint8_t>(L), 0, 0};
        uint8_t rgb[3];
        CieLabRowToRgb(&conv, lab, 1, 3, rgb);
        for (int k = 0; k < 3; k++) ASSERT_GE(rgb[k], prev[k]) << "L " << L;
        std::copy(rgb, rgb + 3, prev);
    }
}

}  // namespace
