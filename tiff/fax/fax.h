// CCITT fax decoding: the lookup tables, one- and two-dimensional rows and
// the EOL search.  Tiff2LineDeStrip and OpenTiff2 (tiffax.h) are built on
// these.
//
// Bit positions in compressed data are a byte pointer and a bit offset 0..7
// counted from the byte's most significant bit.  The row decoders read no
// byte at or past lpSrcEnd (the end of the strip's data): bits there read as
// zeros, and a code that would end past lpSrcEnd fails the row.
//
// Decoded rows hold one bit per pixel, the first pixel in the most
// significant bit of the first byte, 1 for black; a decoder ORs black runs
// into a row that must be all zeros on entry and writes only the bytes that
// hold its DstPixels pixels.
#ifndef FAX_H
#define FAX_H

#include <cstdint>
#include <cstring>

#include "fld_tiff.h"
#include "flwork.h"
#include "tiffrec.h"

constexpr uint16_t FAX_LUT_BITS = 13;
constexpr uint32_t FAX_LUT_SIZE = 1u << FAX_LUT_BITS;  // entries of one lookup table
constexpr uint8_t FAX_NO_CODE = 255;                   // a window that begins no code
constexpr uint8_t FAX_CODES = 104;                     // codes of one colour
constexpr uint32_t FAX_EOL_BITS = 12;                  // 000000000001
// Codes in one row that leave a0 where it was (runs of 0 pixels, codes
// passed over, entries to and exits from uncompressed mode with no pixel)
// beyond the row's bytes plus this many fail the row with 34: an encoder
// writes at most a few per row, and without a bound one row could read a
// whole strip, again for every row that follows a failed one.
constexpr uint32_t FAX_IDLE_CODES_SLACK = 64;

// Fills 2^lutbits entries of lpLut: each 13-bit window gets the index of the
// code word it begins with, or FAX_NO_CODE.  Always 0.
int16_t MhBuildLut(uint8_t inlen, const uint8_t *lpCode, const uint8_t *lpLen, uint16_t lutbits, uint8_t *lpLut);

// Decodes one Modified Huffman row.  0: the row is complete and the position
// lies just past its last code.  34 (no code, or a code past lpSrcEnd) and
// 35 (a run past the end of the row): the position is as on entry, the
// black runs before the failing code stay in the row.
int16_t MhDecomp(const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut, const uint8_t *lpBCodeLut,
                 const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd, uint8_t *lpDst,
                 uint16_t DstPixels);

// Decodes one two-dimensional (T.4 modified READ or T.6) row against lpRef.
// 0: the row is complete, the position past its last code; 0 with the
// position record's bEndOfData set: a second EOL within the row (end of the
// coded data), position as on entry.  34 and 35 as for MhDecomp.
int16_t Decomp2d(PROCtag *hProc, const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut,
                 const uint8_t *lpBCodeLut, const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd,
                 uint8_t *lpDst, uint16_t DstPixels, const uint8_t *lpRef);

// From a pixel position of a decoded row, the number of pixels up to the
// first pixel of colour `color`, at most wMaxOut; the position moves on by
// that count.  Reads only the bytes that hold the pixels it passes.
uint16_t TiffSkipTo(uint16_t color, const uint8_t **plpSrc, uint16_t *lpoutbo, uint16_t wMaxOut);

// Searches for the next EOL (000000000001) whose 12 bits all lie within the
// dwmaxbytes bytes from the current byte.  0: none, position unchanged;
// 1: it begins at the position; 2: bits were passed over first.  For 1 and 2
// the position lies just past the EOL.
int16_t FindNextEol(const uint8_t **plpSrc, uint16_t *lpinbo, uint32_t dwmaxbytes);

// ---- helpers shared by the row decoders ------------------------------------

// The 32 bits that begin at bit `pos` of lpData[0..nBytes), the first one
// topmost.  Bits past the end of the data read as zeros; at least the top
// 25 bits are those of the stream.
inline uint32_t FaxPeekBits(const uint8_t *lpData, uint64_t nBytes, uint64_t pos) {
    const uint64_t byte = pos >> 3;
    uint32_t w;
    if (byte + 4 <= nBytes) {
        std::memcpy(&w, lpData + byte, 4);
        w = __builtin_bswap32(w);
    } else {
        w = 0;
        for (uint64_t i = byte; i < byte + 4; ++i) w = (w << 8) | (i < nBytes ? lpData[i] : 0u);
    }
    return w << (pos & 7);
}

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

// FaxPutBlack for a row of rowBytes bytes: a run that, with the bit
// offset of its first pixel, fits in 64 bits and whose eight bytes from
// the first pixel's byte on lie within the row is ORed in with one 8-byte
// load and store.
inline void FaxOrBlack(uint8_t *lpRow, uint32_t rowBytes, uint32_t pos, uint32_t n) {
    if (n == 0) return;
    const uint32_t byte = pos >> 3, bo = pos & 7;
    if (bo + n <= 64 && byte + 8 <= rowBytes) [[likely]] {
        uint64_t v;
        std::memcpy(&v, lpRow + byte, 8);
        v |= __builtin_bswap64((~uint64_t{0} << (64 - n)) >> bo);
        std::memcpy(lpRow + byte, &v, 8);
        return;
    }
    FaxPutBlack(lpRow, pos, n);
}

// The pixels from pixel `pos` of lpRow (rowBytes bytes) up to the first one
// of colour `color`, at most wMax (pos + wMax within the row).  Looks at up
// to 64 pixels per step, from one 8-byte load, where the row has them.
inline uint32_t FaxSkipTo(const uint8_t *lpRow, uint32_t rowBytes, uint32_t pos, unsigned color, uint32_t wMax) {
    // After the XOR, pixels of the colour looked for are 1 bits.
    const uint64_t flip = color ? 0 : ~uint64_t{0};
    uint32_t count = 0;
    while (count < wMax) {
        FlWork(1);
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
        FlWork(1);
        if (b * 8 + 64 >= DstPixels) return DstPixels;
        const uint64_t carry = y << 63;
        b += 8;
        if (carry == 0) {
            // With no pixel of colour `to` left of it, a word changes
            // nothing when none of its pixels has that colour: such words
            // (bytes all equal to flip) are passed over with a compare each.
            while (b + 8 <= rowBytes) {
                FlWork(1);
                uint64_t v;
                std::memcpy(&v, lpRow + b, 8);
                if (v != flip) break;
                if (b * 8 + 64 >= DstPixels) return DstPixels;
                b += 8;
            }
        }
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
        FlWork(1);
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

#endif
