// Two-dimensional rows (T.4 modified READ, T.6) with T.4's uncompressed
// mode, and the EOL search.
#include "fax.h"
#include "flclones.h"

namespace {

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

// The vertical mode codes by the 7 bits they begin: a1 - b1 and the code's
// length, 0 for a window that begins no vertical code.
struct VERTCODE {
    int8_t dist;
    uint8_t len;
    int8_t step;  // dist + 1: a1 - a0 is the zeros before b1's bit plus this
    uint8_t pad;
};

constexpr auto kVertCodes = [] {
    struct {
        VERTCODE e[128];
        constexpr const VERTCODE &operator[](uint64_t i) const { return e[i]; }
    } t{};
    for (unsigned i = 0; i < 128; ++i) {
        VERTCODE c{0, 0, 0, 0};
        if (i >> 6) c = {0, 1, 0, 0};                // 1
        else if ((i >> 4) == 3) c = {1, 3, 0, 0};    // 011
        else if ((i >> 4) == 2) c = {-1, 3, 0, 0};   // 010
        else if ((i >> 1) == 3) c = {2, 6, 0, 0};    // 000011
        else if ((i >> 1) == 2) c = {-2, 6, 0, 0};   // 000010
        else if (i == 3) c = {3, 7, 0, 0};           // 0000011
        else if (i == 2) c = {-3, 7, 0, 0};          // 0000010
        c.step = static_cast<int8_t>(c.dist + 1);
        t.e[i] = c;
    }
    return t;
}();

// Writes a run of `color` at a0, as far as it lies within the row.
inline void PutRun(uint8_t *lpDst, uint32_t rowBytes, uint32_t a0, uint32_t run, unsigned color,
                   uint32_t DstPixels) {
    if (color == 0 || a0 >= DstPixels) return;
    const uint32_t room = DstPixels - a0;
    const uint32_t n = run < room ? run : room;
    FaxOrBlack(lpDst, rowBytes, a0, n);
}

FL_CLONES int16_t DecodeRow2d(PROCtag *hProc, const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut,
                              const uint8_t *lpBCodeLut, const uint8_t **plpSrc, uint16_t *lpinbo,
                              const uint8_t *lpSrcEnd, uint8_t *lpDst, uint16_t DstPixels, const uint8_t *lpRef) {
    const FAXTABLES t{lpWlen, lpBlen, lpWCodeLut, lpBCodeLut};
    const uint8_t *src = *plpSrc;
    const uint32_t width = DstPixels;
    const uint32_t rowBytes = (width + 7) / 8;
    // For 0 < a0 < fastEnd the 64 pixels from a0's byte on and 3 more lie
    // within the row: (a0 / 8) * 8 + 67 <= width.  a0 - 1 < fastEnd1 tests
    // for that in one compare.
    const uint32_t fastEnd = width >= 67 ? ((width - 67) / 8 + 1) * 8 : 0;
    const uint32_t fastEnd1 = fastEnd != 0 ? fastEnd - 1 : 0;
    uint32_t a0 = 0;       // may pass the row's end by a vertical or uncompressed-mode code
    unsigned color = 0;    // colour of a0
    unsigned mode = MODE_PASS;
    unsigned eolCount = 0;
    // Codes that leave a0 where it was; too many fail the row.
    uint32_t idle = 0;
    const uint32_t idleMax = rowBytes + FAX_IDLE_CODES_SLACK;
    FAXBITS in;
    const uint64_t startBit = *lpinbo;
    if (!FaxBitsStart(in, src + (startBit >> 3), lpSrcEnd, startBit & 7)) return width ? ST_FAX_NOCODE : ST_OK;

    while (a0 < width) {
        FlWork(1);
        // Vertical codes one after the other, while 0 < a0 < fastEnd and b1
        // lies among the pixels of the eight reference bytes from a0's byte
        // on (the 64 pixels from that byte on and 3 more lie within the
        // row): b1 - a0 is then 1 + the leading zeros of one word, found as
        // FaxNextChange's first step finds it, and a1 comes before the
        // row's end.  Any other code, or a b1 further on, is left to the
        // code below.  colorMask holds a0's colour in every bit.
        uint64_t colorMask = uint64_t{0} - color;
        for (;;) {
            if (in.bits < 25) [[unlikely]]
                FaxBitsFill(in);
            const VERTCODE vc = kVertCodes[in.acc >> 57];
            // No vertical code (len 0), or one past the data: len - 1 >= bits.
            if (static_cast<uint32_t>(vc.len) - 1 >= in.bits || a0 - 1 >= fastEnd1) break;
            const uint32_t byte = a0 >> 3, bo = a0 & 7;
            uint64_t v;
            std::memcpy(&v, lpRef + byte, 8);
            // Pixels of the other colour than a0's as 1 bits, a0 at bit 63.
            const uint64_t y = (__builtin_bswap64(v) ^ colorMask) << bo;
            const uint64_t z = (y << 1) & ~y;
            if (z == 0) break;
            in.acc <<= vc.len;
            in.bits -= vc.len;
            mode = MODE_VERT;
            FlWork(1);
            const int32_t a1 = static_cast<int32_t>(__builtin_clzll(z)) + vc.step;  // a1 - a0
            colorMask = ~colorMask;
            // a1 not right of a0 (rare) leaves a0 where it was; a branch,
            // not a select, keeps it out of the chain from a0 to a0.
            if (a1 <= 0) [[unlikely]] {
                if (++idle > idleMax) return ST_FAX_NOCODE;
                continue;
            }
            const uint32_t run = static_cast<uint32_t>(a1);
            if (colorMask == 0) {
                // The run just ended was black.
                if (bo + run <= 64) {
                    std::memcpy(&v, lpDst + byte, 8);
                    v |= __builtin_bswap64((~uint64_t{0} << (64 - run)) >> bo);
                    std::memcpy(lpDst + byte, &v, 8);
                } else {
                    FaxPutBlack(lpDst, a0, run);
                }
            }
            a0 += run;
        }
        color = static_cast<unsigned>(colorMask & 1);

        int vdist;
        unsigned used;  // bits the code takes
        const VERTCODE vc = kVertCodes[in.acc >> 57];
        if (vc.len != 0) [[likely]] {
            vdist = vc.dist;
            used = vc.len;
        } else {
            uint32_t w = static_cast<uint32_t>(in.acc >> 32);
            // Place of the first 1 bit in the 13-bit window, the window's
            // first bit counting as 1; 14 when the window holds none.  The
            // vertical codes (first 1 at place 1, 2, 5 or 6) are taken
            // above.
            const uint32_t window = w & 0xFFF80000u;
            const unsigned len = window ? static_cast<unsigned>(__builtin_clz(window)) + 1 : 14;
            switch (len) {
            case 3:  // horizontal: two runs, a0's colour first
                if (in.bits < 3) return ST_FAX_NOCODE;
                in.acc <<= 3;
                in.bits -= 3;
                mode = MODE_HORIZ;
                {
                    const uint32_t from = a0;
                    for (int k = 0; k < 2; ++k) {
                        uint32_t run;
                        const int16_t st = FaxReadRun(t, color, in, a0, width, &run);
                        if (st != ST_OK) return st;
                        PutRun(lpDst, rowBytes, a0, run, color, width);
                        a0 += run;
                        color ^= 1;
                    }
                    if (a0 == from && ++idle > idleMax) return ST_FAX_NOCODE;
                }
                continue;
            case 4: {  // pass: a0 moves to b2, its colour stays
                if (in.bits < 4) return ST_FAX_NOCODE;
                in.acc <<= 4;
                in.bits -= 4;
                mode = MODE_PASS;
                const uint32_t run = FindChange(lpRef, rowBytes, a0, color, width, true);
                PutRun(lpDst, rowBytes, a0, run, color, width);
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
                if (++idle > idleMax) return ST_FAX_NOCODE;  // counted as one that leaves a0
                while (mode == MODE_UNCOMP && a0 < width) {
                    FlWork(1);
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
                    PutRun(lpDst, rowBytes, a0, run, color, width);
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
                if (++idle > idleMax) return ST_FAX_NOCODE;
                continue;
            default:  // 9, 10, 11, 13, 14: no code; passed over
                if (in.bits < len) return ST_FAX_NOCODE;
                if (++idle > idleMax) return ST_FAX_NOCODE;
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
        if (run == 0 && ++idle > idleMax) return ST_FAX_NOCODE;
        PutRun(lpDst, rowBytes, a0, run, color, width);
        color ^= 1;
        a0 += run;
    }

    if (a0 > width) return ST_FAX_OVERRUN;
    const uint64_t pos = FaxBitsPos(in, src);
    *plpSrc = src + (pos >> 3);
    *lpinbo = static_cast<uint16_t>(pos & 7);
    return ST_OK;
}

}  // namespace

int16_t Decomp2d(PROCtag *hProc, const uint8_t *lpWlen, const uint8_t *lpBlen, const uint8_t *lpWCodeLut,
                 const uint8_t *lpBCodeLut, const uint8_t **plpSrc, uint16_t *lpinbo, const uint8_t *lpSrcEnd,
                 uint8_t *lpDst, uint16_t DstPixels, const uint8_t *lpRef) {
    return DecodeRow2d(hProc, lpWlen, lpBlen, lpWCodeLut, lpBCodeLut, plpSrc, lpinbo, lpSrcEnd, lpDst, DstPixels,
                       lpRef);
}

int16_t FindNextEol(const uint8_t **plpSrc, uint16_t *lpinbo, uint32_t dwmaxbytes) {
    const uint8_t *src = *plpSrc;
    const uint64_t endBits = static_cast<uint64_t>(dwmaxbytes) * 8;
    const uint64_t start = *lpinbo;
    uint64_t pos = start;    // the bits before pos have been looked at
    uint64_t zeros = 0;      // 0 bits since the last 1 bit, or since the start
    // An EOL is eleven 0 bits and a 1: go from 1 bit to 1 bit and count the
    // zeros between.  Bits past the data read as zeros, so a 1 bit found is
    // always within the data.
    while (pos < endBits) {
        FlWork(1);
        const uint32_t w = FaxPeekBits(src, dwmaxbytes, pos) & 0xFFFFFF80u;  // 25 bits of the stream
        if (w == 0) {
            zeros += 25;
            pos += 25;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(__builtin_clz(w));
        const uint64_t one = pos + n;
        zeros += n;
        if (zeros >= 11) {
            const uint64_t eol = one - 11;
            const uint64_t after = one + 1;
            *plpSrc = src + (after >> 3);
            *lpinbo = static_cast<uint16_t>(after & 7);
            return eol == start ? 1 : 2;
        }
        zeros = 0;
        pos = one + 1;
    }
    return 0;
}
