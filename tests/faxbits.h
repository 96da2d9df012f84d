// Test helpers for the fax decoders: bit streams written as code words,
// decoded rows as pixel strings, and a naive pixel walk.
#ifndef FAXBITS_H
#define FAXBITS_H

#include <cstdint>
#include <string>
#include <vector>

namespace faxtest {

using Bytes = std::vector<uint8_t>;

// Bits appended one code word at a time ("0011" ...); spaces are ignored.
// bytes() pads the last byte with zeros.
struct BitWriter {
    std::vector<int> bits;
    BitWriter &add(const std::string &code) {
        for (char c : code)
            if (c == '0' || c == '1') bits.push_back(c - '0');
        return *this;
    }
    BitWriter &zeros(size_t n) {
        bits.insert(bits.end(), n, 0);
        return *this;
    }
    // Pads with zeros to the next byte boundary.
    BitWriter &align() {
        while (bits.size() % 8) bits.push_back(0);
        return *this;
    }
    size_t size() const { return bits.size(); }
    Bytes bytes() const {
        Bytes b((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return b;
    }
};

// A row from a pixel string: '#' or '1' black, anything else white.
inline Bytes RowOf(const std::string &pixels, size_t bytes = 0) {
    if (bytes == 0) bytes = (pixels.size() + 7) / 8;
    Bytes r(bytes, 0);
    for (size_t i = 0; i < pixels.size(); ++i)
        if (pixels[i] == '#' || pixels[i] == '1') r[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return r;
}

// A row with the pixels [from, to) black.
inline Bytes RowBlack(uint32_t width, uint32_t from, uint32_t to) {
    Bytes r((width + 7) / 8, 0);
    for (uint32_t i = from; i < to && i < width; ++i) r[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return r;
}

inline std::string PixelsOf(const uint8_t *row, uint32_t width) {
    std::string s;
    for (uint32_t i = 0; i < width; ++i) s += (row[i / 8] & (0x80 >> (i % 8))) ? '#' : '.';
    return s;
}

inline int PixelAt(const uint8_t *row, uint64_t i) { return (row[i / 8] >> (7 - i % 8)) & 1; }

// Pixels from pos to the first of colour `color`, at most max, one by one.
inline uint32_t NaiveSkip(const uint8_t *row, uint32_t pos, int color, uint32_t max) {
    uint32_t n = 0;
    while (n < max && PixelAt(row, pos + n) != color) ++n;
    return n;
}

// The Modified Huffman codes, independent of the filter's tables, for
// writing fixtures: white and black terminating codes for runs 0..63 and
// make-up codes for 64, 128, ... 1728, 1792 ... 2560.
std::string WhiteCode(uint32_t run);
std::string BlackCode(uint32_t run);

// A run of any length in colour c: make-up codes of 2560 while needed, one
// make-up code, one terminating code.
inline std::string RunCodes(int c, uint32_t run) {
    std::string s;
    while (run > 2560 + 63) {
        s += c ? BlackCode(2560) : WhiteCode(2560);
        run -= 2560;
    }
    if (run >= 64) {
        s += c ? BlackCode(run / 64 * 64) : WhiteCode(run / 64 * 64);
        run %= 64;
    }
    return s + (c ? BlackCode(run) : WhiteCode(run));
}

inline std::string WhiteCode(uint32_t run) {
    static const char *const term[64] = {
        "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
        "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
        "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
        "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
        "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
        "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
        "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
        "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
    static const char *const makeup[27] = {
        "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
        "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
        "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
        "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
    static const char *const ext[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                        "000000010011", "000000010100", "000000010101", "000000010110",
                                        "000000010111", "000000011100", "000000011101", "000000011110",
                                        "000000011111"};
    if (run < 64) return term[run];
    if (run <= 1728) return makeup[run / 64 - 1];
    return ext[run / 64 - 28];
}

inline std::string BlackCode(uint32_t run) {
    static const char *const term[64] = {
        "0000110111",   "010",          "11",           "10",           "011",          "0011",
        "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
        "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
        "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
        "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
        "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
        "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
        "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
        "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
        "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
        "000000101100", "000001011010", "000001100110", "000001100111"};
    static const char *const makeup[27] = {
        "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
        "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
        "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
        "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
        "0000001011011", "0000001100100", "0000001100101"};
    if (run < 64) return term[run];
    if (run <= 1728) return makeup[run / 64 - 1];
    return WhiteCode(run);  // the extended make-up codes are shared
}

}  // namespace faxtest

#endif
