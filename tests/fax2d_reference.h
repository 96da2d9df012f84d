// A frozen copy of the row decoders (Decomp2d, MhDecomp) and the helpers
// they were built on, as they stood before their loops were tightened.  The
// differential tests hold the decoders in use to it: same rows, statuses
// and positions for every input.
#ifndef FAX2D_REFERENCE_H
#define FAX2D_REFERENCE_H

#include <cstdint>
#include <cstring>

#include "fax.h"

namespace fax2dref {

// ORs a black run of n pixels into lpRow from pixel `pos` on: the rest of
// the first byte, whole bytes by a fill, the start of the last byte.
inline void FaxPutBlack(uint8_t *lpRow, uint32_t pos, uint32_t n) {
    if (n == 0) return;
    uint8_t *p = lpRow + (pos >> 3);
    const uint32_t room = 8 - (pos & 7);
    if (n <= room) {
        *p |= static_cast<uint8_t>(VwTiffInit.ormask2[n] << (room - n));
        return;
    }
    *p++ |= VwTiffInit.ormask2[room];
    n -= room;
    const uint32_t whole = n >> 3;
    if (whole != 0) {
        std::memset(p, 0xFF, whole);
        p += whole;
    }
    n &= 7;
    if (n != 0) *p |= static_cast<uint8_t>(VwTiffInit.ormask2[n] << (8 - n));
}

// The pixels from pixel `pos` of lpRow (rowBytes bytes) up to the first one
// of colour `color`, at most wMax (pos + wMax within the row).  Looks at up
// to 64 pixels per step, from one 8-byte load, where the row has them.
inline uint32_t FaxSkipTo(const uint8_t *lpRow, uint32_t rowBytes, uint32_t pos, unsigned color, uint32_t wMax) {
    // After the XOR, pixels of the colour looked for are 1 bits.
    const uint64_t flip = color ? 0 : ~uint64_t{0};
    uint32_t count = 0;
    while (count < wMax) {
        const uint32_t at = pos + count;
        const uint32_t byte = at >> 3, bo = at & 7;
        uint64_t v;
        uint32_t valid;  // pixels of the row in v, from bit 63 down
        if (byte + 8 <= rowBytes) {
            std::memcpy(&v, lpRow + byte, 8);
            v = (__builtin_bswap64(v) ^ flip) << bo;
            valid = 64 - bo;
        } else {
            if (byte >= rowBytes) break;
            v = 0;
            for (uint32_t i = byte; i < rowBytes; ++i) v |= static_cast<uint64_t>(lpRow[i]) << (56 - 8 * (i - byte));
            valid = 8 * (rowBytes - byte) - bo;
            v = ((v ^ flip) << bo) & ~(~uint64_t{0} >> valid);
        }
        if (v != 0) {
            count += static_cast<uint32_t>(__builtin_clzll(v));
            return count < wMax ? count : wMax;
        }
        count += valid;
    }
    return wMax;
}

// Eight bytes of a decoded row of rowBytes bytes from byte b on, the first
// topmost; bytes past the row read as 0.
inline uint64_t FaxRowWord(const uint8_t *lpRow, uint32_t rowBytes, uint64_t b) {
    uint64_t v;
    if (b + 8 <= rowBytes) {
        std::memcpy(&v, lpRow + b, 8);
        return __builtin_bswap64(v);
    }
    v = 0;
    for (uint64_t i = b; i < rowBytes && i < b + 8; ++i) v |= static_cast<uint64_t>(lpRow[i]) << (56 - 8 * (i - b));
    return v;
}

// The changing element of a decoded row (rowBytes bytes, DstPixels pixels)
// after pixel `start` (below DstPixels): the first pixel p > start of
// colour `to` whose left neighbour has the other colour, or DstPixels when
// there is none.  This is where the walk of TiffSkipTo over pixels of
// colour `to` and then over pixels of the other colour ends; it looks at 64
// pixels per step.
inline uint32_t FaxNextChange(const uint8_t *lpRow, uint32_t rowBytes, uint32_t DstPixels, uint32_t start,
                              unsigned to) {
    // After the XOR with flip, pixels of colour `to` (0 or 1) are 1 bits.
    const uint64_t flip = static_cast<uint64_t>(to) - 1;
    uint64_t b = start >> 3;
    // First word: pixel `start` at bit 63.  Bit k counts when its pixel has
    // colour `to` and the pixel before it (bit k + 1) has not; bits past the
    // row may count, but give a pixel at or past DstPixels.
    uint64_t y = FaxRowWord(lpRow, rowBytes, b) ^ flip;
    const uint64_t ys = y << (start & 7);
    // Pixel start + 1 on at bit 63, each with its left neighbour in ys.
    uint64_t z = (ys << 1) & ~ys;
    if (z != 0) [[likely]] {
        const uint64_t p = start + 1 + static_cast<uint64_t>(__builtin_clzll(z));
        return p < DstPixels ? static_cast<uint32_t>(p) : DstPixels;
    }
    // Whole words; the last pixel of the word before stands left of bit 63.
    for (;;) {
        if (b * 8 + 64 >= DstPixels) return DstPixels;
        const uint64_t carry = y << 63;
        b += 8;
        y = FaxRowWord(lpRow, rowBytes, b) ^ flip;
        z = y & ~((y >> 1) | carry);
        if (z != 0) {
            const uint64_t p = b * 8 + static_cast<uint64_t>(__builtin_clzll(z));
            return p < DstPixels ? static_cast<uint32_t>(p) : DstPixels;
        }
    }
}

// A bit reader that holds the next bits of the stream in one word and takes
// in whole bytes: up to eight at a time, or one at a time near the end of
// the data, past which it takes in nothing.
struct FAXBITS {
    const uint8_t *p;    // next byte to take in
    const uint8_t *end;  // end of the data
    uint64_t acc;        // the stream from the current bit on, first bit topmost
    uint32_t bits;       // stream bits counted in acc; the bits after them are
                         // the stream's following bits or zeros
};

inline void FaxBitsFill(FAXBITS &b) {
    if (b.end - b.p >= 8) {
        uint64_t v;
        std::memcpy(&v, b.p, 8);
        b.acc |= __builtin_bswap64(v) >> b.bits;
        const uint32_t n = (63 - b.bits) >> 3;  // whole bytes that fit
        b.p += n;
        b.bits += n * 8;
    } else {
        while (b.bits <= 56 && b.p < b.end) {
            b.acc |= static_cast<uint64_t>(*b.p++) << (56 - b.bits);
            b.bits += 8;
        }
    }
}

// Starts at bit `bit` (0..7) of byte `p`; false when the data end before it.
inline bool FaxBitsStart(FAXBITS &b, const uint8_t *p, const uint8_t *end, uint32_t bit) {
    b.p = p;
    b.end = end;
    b.acc = 0;
    b.bits = 0;
    FaxBitsFill(b);
    if (b.bits < bit) return false;
    b.acc <<= bit;
    b.bits -= bit;
    return true;
}

// The tables a row decoder works with, locked for the row.
struct FAXTABLES {
    const uint8_t *lpWlen;
    const uint8_t *lpBlen;
    const uint8_t *lpWCodeLut;
    const uint8_t *lpBCodeLut;
};

// Reads one run of colour `color` (make-up codes, then a terminating code)
// for a row of DstPixels pixels whose run starts at pixel a0.  0: *pRun is
// the run and the reader lies past its codes.  34: a window that begins no
// code, or a code that ends past the data.  35: the run would pass the end
// of the row.  The reader is not meaningful after a failure.
inline int16_t FaxReadRun(const FAXTABLES &t, unsigned color, FAXBITS &in, uint32_t a0, uint32_t DstPixels,
                          uint32_t *pRun) {
    const uint8_t *lut = color ? t.lpBCodeLut : t.lpWCodeLut;
    const uint8_t *lens = color ? t.lpBlen : t.lpWlen;
    const uint32_t room = DstPixels - a0;  // a0 <= DstPixels
    uint32_t run = 0;
    for (;;) {
        if (in.bits < FAX_LUT_BITS) [[unlikely]]
            FaxBitsFill(in);
        const uint32_t idx = lut[in.acc >> (64 - FAX_LUT_BITS)];
        if (idx >= FAX_CODES) [[unlikely]]
            return ST_FAX_NOCODE;
        const uint32_t len = lens[idx];
        if (len > in.bits) [[unlikely]]
            return ST_FAX_NOCODE;  // the code would end past the data
        in.acc <<= len;
        in.bits -= len;
        if (idx < 64) {
            run += idx;
            if (run > room) return ST_FAX_OVERRUN;
            *pRun = run;
            return ST_OK;
        }
        // A make-up code; make-up codes in succession add up.  Past the
        // row's end the sum is held at room + 1, which fails at the
        // terminating code all the same.
        run += (idx - 63) * 64;
        if (run > room) run = room + 1;
    }
}

// The reader's position in bits from `base`.
inline uint64_t FaxBitsPos(const FAXBITS &in, const uint8_t *base) {
    return static_cast<uint64_t>(in.p - base) * 8 - in.bits;
}

// Mode of the last mode code read in a row.
enum : unsigned { MODE_PASS = 0, MODE_HORIZ = 1, MODE_VERT = 2, MODE_UNCOMP = 3 };

// b1 - a0 (and, with wantB2, b2 - a0) on the reference row (rowBytes
// bytes) for a0 of colour `color` (a0 below DstPixels); never past the end
// of the row.  b1 is the first pixel right of a0 of the other colour whose
// left neighbour has a0's colour; at the start of a white row a0 stands
// before the first pixel, so a black first pixel is b1.  b2 is the next
// pixel after b1 of a0's colour.
inline uint32_t FindChange(const uint8_t *lpRef, uint32_t rowBytes, uint32_t a0, unsigned color,
                           uint32_t DstPixels, bool wantB2) {
    uint32_t b;
    if (a0 == 0 && color == 0)
        b = (lpRef[0] & 0x80) ? 0 : FaxNextChange(lpRef, rowBytes, DstPixels, 0, 1);
    else
        b = FaxNextChange(lpRef, rowBytes, DstPixels, a0, color ^ 1);
    if (wantB2 && b < DstPixels) b = FaxNextChange(lpRef, rowBytes, DstPixels, b, color);
    return b - a0;
}

// Writes a run of `color` at a0, as far as it lies within the row.
inline void PutRun(uint8_t *lpDst, uint32_t a0, uint32_t run, unsigned color, uint32_t DstPixels) {
    if (color == 0 || a0 >= DstPixels) return;
    const uint32_t room = DstPixels - a0;
    FaxPutBlack(lpDst, a0, run < room ? run : room);
}

inline int16_t Decomp2d(PROCtag *hProc, const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut,
                 const uint8_t *lpBCodeLut, const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd,
                 uint8_t *lpDst, uint16_t DstPixels, const uint8_t *lpRef) {
    const FAXTABLES t{lpWlen, lpBlen, lpWCodeLut, lpBCodeLut};
    const uint8_t *src = *plpSrc;
    const uint32_t width = DstPixels;
    const uint32_t rowBytes = (width + 7) / 8;
    uint32_t a0 = 0;       // may pass the row's end by a vertical or uncompressed-mode code
    unsigned color = 0;    // colour of a0
    unsigned mode = MODE_PASS;
    unsigned eolCount = 0;
    FAXBITS in;
    const uint64_t startBit = *lpinbo;
    if (!FaxBitsStart(in, src + (startBit >> 3), lpSrcEnd, startBit & 7)) return width ? ST_FAX_NOCODE : ST_OK;

    while (a0 < width) {
        if (in.bits < 25) [[unlikely]]
            FaxBitsFill(in);
        uint32_t w = static_cast<uint32_t>(in.acc >> 32);
        int vdist;
        unsigned used;  // bits the code takes

        if ((w >> 30) != 0) [[likely]] {
            // The commonest codes: V0 (1), VR1 and VL1 (01x).
            if (w >> 31) {
                vdist = 0;
                used = 1;
            } else {
                vdist = (w >> 29) & 1 ? 1 : -1;
                used = 3;
            }
        } else [[unlikely]] {
            // Place of the first 1 bit in the 13-bit window, the window's
            // first bit counting as 1; 14 when the window holds none.  T is
            // the bit after that 1.
            const uint32_t window = w & 0xFFF80000u;
            const unsigned len = window ? static_cast<unsigned>(__builtin_clz(window)) + 1 : 14;
            const unsigned T = len <= 13 ? (w >> (31 - len)) & 1 : 0;
            switch (len) {
            case 5:  // VR2, VL2
                vdist = T ? 2 : -2;
                used = 6;
                break;
            case 6:  // VR3, VL3
                vdist = T ? 3 : -3;
                used = 7;
                break;
            case 3:  // horizontal: two runs, a0's colour first
                if (in.bits < 3) return ST_FAX_NOCODE;
                in.acc <<= 3;
                in.bits -= 3;
                mode = MODE_HORIZ;
                for (int k = 0; k < 2; ++k) {
                    uint32_t run;
                    const int16_t st = FaxReadRun(t, color, in, a0, width, &run);
                    if (st != ST_OK) return st;
                    PutRun(lpDst, a0, run, color, width);
                    a0 += run;
                    color ^= 1;
                }
                continue;
            case 4: {  // pass: a0 moves to b2, its colour stays
                if (in.bits < 4) return ST_FAX_NOCODE;
                in.acc <<= 4;
                in.bits -= 4;
                mode = MODE_PASS;
                const uint32_t run = FindChange(lpRef, rowBytes, a0, color, width, true);
                PutRun(lpDst, a0, run, color, width);
                a0 += run;
                continue;
            }
            case 7:  // extension 0000001xxx: uncompressed mode
            case 8:  // 00000001xxx, taken as the same
                if (in.bits < len + 3) return ST_FAX_NOCODE;
                in.acc <<= len + 3;
                in.bits -= len + 3;
                color ^= 1;  // the closing step of a code with mode not pass
                // Uncompressed-mode codes up to the exit code or the row's end.
                mode = MODE_UNCOMP;
                while (mode == MODE_UNCOMP && a0 < width) {
                    if (in.bits < 25) FaxBitsFill(in);
                    w = static_cast<uint32_t>(in.acc >> 32);
                    const uint32_t uw = w & 0xFFF80000u;
                    const unsigned ulen = uw ? static_cast<unsigned>(__builtin_clz(uw)) + 1 : 14;
                    const unsigned uT = ulen <= 13 ? (w >> (31 - ulen)) & 1 : 0;
                    uint32_t run = 0;
                    bool flip;  // the closing step flips a0's colour
                    if (ulen <= 5) {
                        // ulen - 1 white pixels, then one black
                        a0 += ulen - 1;
                        color = 1;
                        run = 1;
                        used = ulen;
                        flip = true;
                    } else if (ulen == 6) {
                        a0 += 5;  // five white pixels
                        used = 6;
                        flip = true;
                    } else {
                        // Exit: ulen - 7 white pixels, then a0's colour is T;
                        // the longest forms are taken as exits too.
                        a0 += ulen - 7;
                        color = ulen <= 12 ? uT : 0;
                        mode = MODE_PASS;
                        used = ulen + 1;
                        flip = false;
                    }
                    if (in.bits < used) return ST_FAX_NOCODE;
                    in.acc <<= used;
                    in.bits -= used;
                    PutRun(lpDst, a0, run, color, width);
                    if (flip) color ^= 1;
                    a0 += run;
                }
                continue;
            case 12:  // EOL
                if (in.bits < 12) return ST_FAX_NOCODE;
                in.acc <<= 12;
                in.bits -= 12;
                if (++eolCount == 2) {
                    // The end of the coded data; the position stays at the row's start.
                    hProc->VwData.save_data.bEndOfData = 1;
                    return ST_OK;
                }
                if (mode != MODE_PASS) color ^= 1;
                continue;
            default:  // 9, 10, 11, 13, 14: no code; passed over
                if (in.bits < len) return ST_FAX_NOCODE;
                in.acc <<= len;
                in.bits -= len;
                if (mode != MODE_PASS) color ^= 1;
                continue;
            }
        }

        // A vertical code: a1 = b1 + vdist, not before a0.
        if (in.bits < used) [[unlikely]]
            return ST_FAX_NOCODE;
        in.acc <<= used;
        in.bits -= used;
        mode = MODE_VERT;
        const int64_t a1 = static_cast<int64_t>(FindChange(lpRef, rowBytes, a0, color, width, false)) + vdist;
        const uint32_t run = a1 > 0 ? static_cast<uint32_t>(a1) : 0;
        PutRun(lpDst, a0, run, color, width);
        color ^= 1;
        a0 += run;
    }

    if (a0 > width) return ST_FAX_OVERRUN;
    const uint64_t pos = FaxBitsPos(in, src);
    *plpSrc = src + (pos >> 3);
    *lpinbo = static_cast<uint16_t>(pos & 7);
    return ST_OK;
}

// One-dimensional rows.
inline int16_t MhDecomp(const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut, const uint8_t *lpBCodeLut,
                 const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd, uint8_t *lpDst,
                 uint16_t DstPixels) {
    const FAXTABLES t{lpWlen, lpBlen, lpWCodeLut, lpBCodeLut};
    const uint8_t *src = *plpSrc;
    const uint64_t startBit = *lpinbo;
    FAXBITS in;
    if (!FaxBitsStart(in, src + (startBit >> 3), lpSrcEnd, startBit & 7)) return DstPixels ? ST_FAX_NOCODE : ST_OK;
    uint32_t a0 = 0;
    unsigned color = 0;  // every row begins with a white run
    while (a0 < DstPixels) {
        uint32_t run;
        const int16_t st = FaxReadRun(t, color, in, a0, DstPixels, &run);
        if (st != ST_OK) return st;
        if (color) FaxPutBlack(lpDst, a0, run);
        a0 += run;
        color ^= 1;
    }
    const uint64_t pos = FaxBitsPos(in, src);
    *plpSrc = src + (pos >> 3);
    *lpinbo = static_cast<uint16_t>(pos & 7);
    return ST_OK;
}

}  // namespace fax2dref

#endif
