// Row post-processing: bit-order reversal (FillOrder 2) of strips and of
// uncompressed rows, and the undoing of horizontal differencing (Predictor
// 2) on decoded rows, with the 4-bit sample forms it needs.  Nothing here
// allocates or keeps state; every routine works in buffers its caller
// provides.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tiffstrip.h"

int16_t BuildReverseTable(uint8_t *lpTable) {
    for (unsigned v = 0; v < 256; v++) {
        uint8_t r = 0;
        uint8_t setMask = 0x01;
        for (unsigned testMask = 0x80; testMask != 0; testMask >>= 1) {
            if (v & testMask) r = static_cast<uint8_t>(r | setMask);
            setMask = static_cast<uint8_t>(setMask << 1);
        }
        lpTable[v] = r;
    }
    return ST_OK;
}

namespace {

// Each byte with its bits in the other order, built at compile time.
constexpr auto kReversed = [] {
    struct {
        uint8_t v[256];
    } t{};
    for (unsigned b = 0; b < 256; b++) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; bit++)
            if (b & (1u << bit)) r |= 0x80u >> bit;
        t.v[b] = static_cast<uint8_t>(r);
    }
    return t;
}();
static_assert(kReversed.v[0x01] == 0x80 && kReversed.v[0x80] == 0x01 && kReversed.v[0xF0] == 0x0F &&
              kReversed.v[0x12] == 0x48);

}  // namespace

int16_t ReverseBits(uint8_t *hpCmStrip, uint32_t dwStripByteCount) {
    for (uint32_t i = 0; i < dwStripByteCount; i++) hpCmStrip[i] = kReversed.v[hpCmStrip[i]];
    return ST_OK;
}

// Unrolled in groups of 8 samples after the first: the last group always
// completes, so up to 8 bytes after the row are rewritten (the caller's
// buffer carries that slack).
void HorizAdd(uint16_t ImWidth, uint8_t *lpRow) {
    unsigned nGroups = (static_cast<unsigned>(ImWidth) + 7) / 8;
    uint8_t LastVal = lpRow[0];
    uint8_t *p = lpRow + 1;
    while (nGroups--) {
        p[0] = LastVal = static_cast<uint8_t>(p[0] + LastVal);
        p[1] = LastVal = static_cast<uint8_t>(p[1] + LastVal);
        p[2] = LastVal = static_cast<uint8_t>(p[2] + LastVal);
        p[3] = LastVal = static_cast<uint8_t>(p[3] + LastVal);
        p[4] = LastVal = static_cast<uint8_t>(p[4] + LastVal);
        p[5] = LastVal = static_cast<uint8_t>(p[5] + LastVal);
        p[6] = LastVal = static_cast<uint8_t>(p[6] + LastVal);
        p[7] = LastVal = static_cast<uint8_t>(p[7] + LastVal);
        p += 8;
    }
}

// Pixels of three samples, in groups of three pixels (9 bytes) after the
// first pixel; lpL trails lpR by one pixel, so every sample is added to the
// already undone same sample of the pixel before.  Up to 9 bytes after the
// row are rewritten.
void HorizRgbAdd(uint16_t ImWidth, uint8_t *lpRow) {
    const uint8_t *lpL = lpRow;
    uint8_t *lpR = lpRow + 3;
    unsigned nGroups = (static_cast<unsigned>(ImWidth) + 2) / 3;
    while (nGroups--) {
        for (int i = 0; i < 9; i++) {
            *lpR = static_cast<uint8_t>(*lpR + *lpL);
            lpR++;
            lpL++;
        }
    }
}

namespace {

// Any other number of samples per pixel: each sample is added to the same
// sample of the pixel before, exactly over the row.
void HorizSampleAdd(uint16_t SamplesPerPixel, uint32_t SamplesPerRow, uint8_t *lpRow) {
    for (uint32_t i = SamplesPerPixel; i < SamplesPerRow; i++)
        lpRow[i] = static_cast<uint8_t>(lpRow[i] + lpRow[i - SamplesPerPixel]);
}

// 8-bit samples undone in one pass from lpIn to lpOut (which may be the
// same row), the running sums in registers: no working row, no copies.
void AddRow8(uint16_t SamplesPerPixel, uint32_t n, const uint8_t *lpIn, uint8_t *lpOut) {
    if (SamplesPerPixel == 1) {
        uint32_t i = 0;
        uint8_t sum = 0;
#if defined(__SSE2__)
        // 16 samples at a time: a prefix sum in four shifted adds, plus the
        // sum so far in every lane.
        __m128i carry = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lpIn + i));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
            v = _mm_add_epi8(v, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lpOut + i), v);
            // The last lane in every lane.
            __m128i t = _mm_unpackhi_epi8(v, v);
            t = _mm_unpackhi_epi16(t, t);
            carry = _mm_shuffle_epi32(t, 0xFF);
        }
        if (i != 0) sum = lpOut[i - 1];
#endif
        for (; i < n; i++) lpOut[i] = sum = static_cast<uint8_t>(sum + lpIn[i]);
        return;
    }
    if (SamplesPerPixel == 3) {
        uint8_t r = 0, g = 0, b = 0;
        uint32_t i = 0;
        for (; i + 3 <= n; i += 3) {
            lpOut[i] = r = static_cast<uint8_t>(r + lpIn[i]);
            lpOut[i + 1] = g = static_cast<uint8_t>(g + lpIn[i + 1]);
            lpOut[i + 2] = b = static_cast<uint8_t>(b + lpIn[i + 2]);
        }
        return;  // n is whole pixels
    }
    for (uint32_t i = 0; i < n; i++)
        lpOut[i] = i < SamplesPerPixel ? lpIn[i] : static_cast<uint8_t>(lpIn[i] + lpOut[i - SamplesPerPixel]);
}

}  // namespace

int16_t UnHorDiff(uint16_t BitsPerSample, uint16_t SamplesPerPixel, uint32_t PixelsWide, const uint8_t *lpIn,
                  uint8_t *lpExp, uint8_t *lpOut) {
    if (BitsPerSample != 4 && BitsPerSample != 8) return ST_UNSUPPORTED;
    uint64_t SamplesPerRow = static_cast<uint64_t>(SamplesPerPixel) * PixelsWide;
    // The working forms count samples and pixels in 16 bits; a longer row
    // cannot be undone here.
    if (SamplesPerRow > 0xFFFF) return ST_UNSUPPORTED;
    if (SamplesPerRow == 0) return ST_OK;
    uint16_t n = static_cast<uint16_t>(SamplesPerRow);

    if (BitsPerSample == 8) {
        AddRow8(SamplesPerPixel, n, lpIn, lpOut);
        return ST_OK;
    }
    if (BitsPerSample == 4) {
        int16_t st = P4toP8Hi(n, 0, lpIn, lpExp);
        if (st != ST_OK) return st;
    } else {
        std::memcpy(lpExp, lpIn, n);
    }

    if (SamplesPerPixel == 1)
        HorizAdd(n, lpExp);
    else if (SamplesPerPixel == 3)
        HorizRgbAdd(static_cast<uint16_t>(PixelsWide), lpExp);
    else
        HorizSampleAdd(SamplesPerPixel, n, lpExp);

    if (BitsPerSample == 4)
        P8HiToP4(n, lpExp, lpOut);
    else
        std::memcpy(lpOut, lpExp, n);
    return ST_OK;
}

int16_t P4toP8Hi(uint16_t n, uint16_t startbit, const uint8_t *frombuf, uint8_t *tobuf) {
    if (n == 0) return ST_OK;
    if (startbit == 4) {
        *tobuf++ = static_cast<uint8_t>(*frombuf++ << 4);
        n--;
    } else if (startbit != 0) {
        return ST_UNSUPPORTED;
    }
    baP4P8Hi(static_cast<uint16_t>(n / 2), frombuf, tobuf);
    if (n & 1) tobuf[n - 1] = static_cast<uint8_t>(frombuf[n / 2] & 0xF0);
    return ST_OK;
}

void baP4P8Hi(uint16_t p, const uint8_t *frombuf, uint8_t *tobuf) {
    for (unsigned i = 0; i < p; i++) {
        uint8_t b = frombuf[i];
        tobuf[2 * i] = static_cast<uint8_t>(b & 0xF0);
        tobuf[2 * i + 1] = static_cast<uint8_t>(b << 4);
    }
}

int16_t P8HiToP4(uint16_t n, const uint8_t *frombuf, uint8_t *tobuf) {
    unsigned pairs = n / 2u;
    for (unsigned i = 0; i < pairs; i++)
        tobuf[i] = static_cast<uint8_t>((frombuf[2 * i] & 0xF0) | (frombuf[2 * i + 1] >> 4));
    if (n & 1) tobuf[pairs] = static_cast<uint8_t>(frombuf[n - 1] & 0xF0);
    return ST_OK;
}
