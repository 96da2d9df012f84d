// Reference decoders for fax rows, written for clarity rather than speed:
// the stream is read one bit at a time, run codes are matched against the
// code words of faxbits.h (not the filter's tables), and the reference row
// is walked pixel by pixel.  The differential tests hold MhDecomp and
// Decomp2d to them on whole, damaged and random input: same row, status,
// position and end-of-data flag.
//
// The rules, as the filter reads fax data:
// - Bits at or past the end of the data read as 0; a code that would end
//   past it fails the row with 34, as does a run that begins with no code.
// - A run's codes are make-up codes (which add up) and one terminating
//   code; a run that would carry the row past its width fails with 35.
// - On a failure or at the end of the coded data the position stays where
//   the row began; rows keep what was written before.
#ifndef FAXREF_H
#define FAXREF_H

#include <cstdint>
#include <string>
#include <vector>

#include "faxbits.h"

namespace faxref {

using faxtest::Bytes;

constexpr int16_t kOk = 0;
constexpr int16_t kNoCode = 34;   // no code of the colour, or one past the data
constexpr int16_t kOverrun = 35;  // a run past the end of the row

// The stream, one bit at a time.
struct Bits {
    const uint8_t *data;
    uint64_t endBit;  // bits in the data
    uint64_t pos;     // the next bit
    int at(uint64_t i) const { return i < endBit ? (data[i / 8] >> (7 - i % 8)) & 1 : 0; }
    bool matches(const std::string &code) const {
        for (size_t k = 0; k < code.size(); ++k)
            if (at(pos + k) != code[k] - '0') return false;
        return true;
    }
    bool have(uint64_t n) const { return pos + n <= endBit; }
};

// The decoded row, pixel by pixel.
struct Row {
    uint8_t *bytes;
    uint32_t width;
    void setBlack(uint32_t from, uint32_t n) {
        for (uint32_t x = from; x < from + n && x < width; ++x) bytes[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
};

// One run of colour c for a row with `room` pixels left: kOk with *run, or
// the failure.
inline int16_t ReadRun(Bits &in, int c, uint32_t room, uint32_t *run) {
    uint32_t total = 0;
    for (;;) {
        // The one code word of colour c the stream begins with, if any.
        uint32_t value = 0;
        size_t len = 0;
        for (uint32_t v = 0; v <= 2560; v = v < 63 ? v + 1 : v == 63 ? 64 : v + 64) {
            const std::string code = c ? faxtest::BlackCode(v) : faxtest::WhiteCode(v);
            if (in.matches(code)) {
                value = v;
                len = code.size();
                break;
            }
        }
        if (len == 0 || !in.have(len)) return kNoCode;
        in.pos += len;
        total += value;
        if (value < 64) {
            if (total > room) return kOverrun;
            *run = total;
            return kOk;
        }
    }
}

inline int Pixel(const uint8_t *row, uint32_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// b1: the first pixel right of a0 on the reference row of colour !c whose
// left neighbour has colour c; at the start of a white row (a0 0, c white)
// the pixel before the row counts as white and pixel 0 may be b1.  b2: the
// first pixel after b1 of colour c.  The end of the row where there is none.
inline uint32_t FindB1(const uint8_t *ref, uint32_t width, uint32_t a0, int c) {
    const uint32_t from = a0 == 0 && c == 0 ? 0 : a0 + 1;
    for (uint32_t x = from; x < width; ++x) {
        const int left = x == 0 ? 0 : Pixel(ref, x - 1);
        if (Pixel(ref, x) != c && left == c) return x;
    }
    return width;
}

inline uint32_t FindB2(const uint8_t *ref, uint32_t width, uint32_t b1, int c) {
    for (uint32_t x = b1 + 1; x < width; ++x)
        if (Pixel(ref, x) == c) return x;
    return width;
}

// The place (1..13) of the first 1 bit among the next 13, 14 when none.
inline unsigned FirstOne(const Bits &in) {
    for (unsigned k = 0; k < 13; ++k)
        if (in.at(in.pos + k)) return k + 1;
    return 14;
}

// One Modified Huffman row from bit `pos` of data[0..size): white and black
// runs in turn, from a white one, until they fill the row.
inline int16_t MhRow(const uint8_t *data, size_t size, uint64_t *pos, uint8_t *rowBytes, uint32_t width) {
    Bits in{data, uint64_t{size} * 8, *pos};
    if (in.pos > in.endBit) return width ? kNoCode : kOk;
    Row row{rowBytes, width};
    uint32_t a0 = 0;
    int c = 0;
    while (a0 < width) {
        uint32_t run = 0;
        if (int16_t st = ReadRun(in, c, width - a0, &run); st != kOk) return st;
        if (c) row.setBlack(a0, run);
        a0 += run;
        c ^= 1;
    }
    *pos = in.pos;
    return kOk;
}

// One two-dimensional row against ref.  *endOfData is set at the second
// EOL within the row.
inline int16_t TwoDRow(const uint8_t *data, size_t size, uint64_t *pos, uint8_t *rowBytes, uint32_t width,
                       const uint8_t *ref, bool *endOfData) {
    Bits in{data, uint64_t{size} * 8, *pos};
    if (in.pos > in.endBit) return width ? kNoCode : kOk;
    Row row{rowBytes, width};
    enum { Pass, Horizontal, Vertical, Uncompressed } mode = Pass;
    uint64_t a0 = 0;  // may pass the end of the row
    int c = 0;
    int eols = 0;
    // Writes n pixels of colour c at a0, as far as the row goes.
    auto put = [&](uint64_t n) {
        if (c && a0 < width) row.setBlack(static_cast<uint32_t>(a0), static_cast<uint32_t>(n));
        a0 += n;
    };
    // A code that names no mode flips a0's colour after a horizontal or
    // vertical code.
    auto skip = [&](unsigned n) {
        if (!in.have(n)) return false;
        in.pos += n;
        if (mode != Pass) c ^= 1;
        return true;
    };
    while (a0 < width) {
        const unsigned first = FirstOne(in);
        const int next = in.at(in.pos + first);  // the bit after the first 1
        if (first == 1 || first == 2 || first == 5 || first == 6) {
            // Vertical: 1, 01x, 000001x, 0000001x.  a1 = b1 + d, not before a0.
            static const int kDist[7] = {0, 0, 1, 0, 0, 2, 3};
            const int d = first == 1 ? 0 : next ? kDist[first] : -kDist[first];
            const unsigned len = first == 1 ? 1 : first + 1;
            if (!in.have(len)) return kNoCode;
            in.pos += len;
            mode = Vertical;
            const int64_t a1 = int64_t{FindB1(ref, width, static_cast<uint32_t>(a0), c)} + d;
            put(a1 > static_cast<int64_t>(a0) ? static_cast<uint64_t>(a1) - a0 : 0);
            c ^= 1;
        } else if (first == 3) {
            // Horizontal: 001, then a run of a0's colour and one of the other.
            if (!in.have(3)) return kNoCode;
            in.pos += 3;
            mode = Horizontal;
            for (int k = 0; k < 2; ++k) {
                uint32_t run = 0;
                if (int16_t st = ReadRun(in, c, static_cast<uint32_t>(width - a0), &run); st != kOk) return st;
                put(run);
                c ^= 1;
            }
        } else if (first == 4) {
            // Pass: 0001; a0 moves to b2 and keeps its colour.
            if (!in.have(4)) return kNoCode;
            in.pos += 4;
            mode = Pass;
            const uint32_t b1 = FindB1(ref, width, static_cast<uint32_t>(a0), c);
            const uint32_t b2 = b1 < width ? FindB2(ref, width, b1, c) : width;
            put(b2 - a0);
        } else if (first == 7 || first == 8) {
            // The extension 0000001xxx (and 00000001xxx taken as it):
            // uncompressed mode until its exit code or the end of the row.
            // Its closing step flips a0's colour, whatever the mode was.
            if (!in.have(first + 3)) return kNoCode;
            in.pos += first + 3;
            c ^= 1;
            mode = Uncompressed;
            while (mode == Uncompressed && a0 < width) {
                const unsigned zeros = FirstOne(in) - 1;  // 0..13
                const int t = zeros <= 12 ? in.at(in.pos + zeros + 1) : 0;
                if (zeros <= 4) {
                    // zeros white pixels, then one black.
                    if (!in.have(zeros + 1)) return kNoCode;
                    in.pos += zeros + 1;
                    a0 += zeros;
                    c = 1;
                    put(1);
                    c ^= 1;
                } else if (zeros == 5) {
                    // 000001: five white pixels.
                    if (!in.have(6)) return kNoCode;
                    in.pos += 6;
                    a0 += 5;
                    c ^= 1;
                } else {
                    // Exit, 0000001T and longer: zeros - 6 white pixels, then
                    // a0's colour is T (white for the two longest forms).
                    if (!in.have(zeros + 2)) return kNoCode;
                    in.pos += zeros + 2;
                    a0 += zeros - 6;
                    c = zeros <= 11 ? t : 0;
                    mode = Pass;
                }
            }
        } else if (first == 12) {
            // EOL; the second one in a row ends the coded data.
            if (!in.have(12)) return kNoCode;
            if (++eols == 2) {
                *endOfData = true;
                return kOk;
            }
            skip(12);
        } else {
            // 9, 10, 11 or 13 zeros and a 1, or 13 zeros: no code.
            if (!skip(first)) return kNoCode;
        }
    }
    if (a0 > width) return kOverrun;
    *pos = in.pos;
    return kOk;
}

}  // namespace faxref

#endif
