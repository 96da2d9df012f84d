// MhDecomp against the bit-by-bit reference decoder (faxref.h): over random
// rows coded as Modified Huffman, whole or damaged, and over random bits,
// both give the same row bytes, status and position.  Undamaged rows also
// decode to the row coded.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fax.h"
#include "faxbits.h"
#include "faxluts.h"
#include "faxref.h"

using namespace faxtest;

namespace {

// Runs the same bits through MhDecomp and the reference decoder and compares the results. Each
// test builds a bit string, packs it into bytes and hands it, with a start bit and a width, to
// Reference and Decode. Both return the position as a plain bit count, so the pointer-and-bit form
// of one compares directly with the 64-bit counter of the other. Seeds are fixed, so the round
// number in a failure message identifies the input.
struct Outcome {
    int16_t status;
    Bytes row;
    size_t pos;
};

Outcome Decode(const Bytes &data, unsigned startBit, uint16_t width) {
    // Buffers exactly as long as they must be, for the sanitizer build.
    std::unique_ptr<uint8_t[]> src(new uint8_t[data.size() ? data.size() : 1]);
    if (!data.empty()) std::memcpy(src.get(), data.data(), data.size());
    const size_t rowBytes = (width + 7u) / 8u;
    // The trailing () zeroes the buffer, as Reference does with its row; otherwise pixels left
    // unwritten would hold arbitrary values and the rows could differ.
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes ? rowBytes : 1]());
    const uint8_t *p = src.get() + startBit / 8;
    uint16_t inbo = static_cast<uint16_t>(startBit % 8);
    const Luts &l = TheLuts();
    Outcome o;
    // The end comes from data.size() and not from the allocation: for empty data one byte is
    // allocated, but source and end are equal.
    o.status = MhDecomp(VwTiffInit.wlen, VwTiffInit.blen, l.white.data(), l.black.data(), &p, &inbo,
                        src.get() + data.size(), row.get(), width);
    o.row.assign(row.get(), row.get() + rowBytes);
    o.pos = static_cast<size_t>(p - src.get()) * 8 + inbo;
    return o;
}

Outcome Reference(const Bytes &data, unsigned startBit, uint16_t width) {
    Outcome o;
    o.row.assign((width + 7u) / 8u, 0);
    uint64_t pos = startBit;
    o.status = faxref::MhRow(data.data(), data.size(), &pos, o.row.data(), width);
    o.pos = static_cast<size_t>(pos);
    return o;
}

// Picks the width class by round: 1 to 70, 1 to 300, multiples of 8 up to 320, 1700 to 2599, or
// 2480. Rows ending in mid-byte and on a byte boundary both occur.
int WidthFor(std::mt19937 &rng, int round) {
    switch (round % 5) {
    case 0: return 1 + static_cast<int>(rng() % 70);
    case 1: return 1 + static_cast<int>(rng() % 300);
    case 2: return 8 * (1 + static_cast<int>(rng() % 40));
    case 3: return 1700 + static_cast<int>(rng() % 900);
    default: return 2480;
    }
}

}  // namespace

TEST(MhDecompDiff, WholeAndDamagedRowsDecodeAsTheReference) {
    std::mt19937 rng(99);
    for (int round = 0; round < 12000; ++round) {
        const int width = WidthFor(rng, round);
        // Runs of random length, short ones mostly, some past 64 and 2560.
        std::vector<int> pixels;
        BitWriter w;
        const unsigned startBit = rng() % 8;
        // The bits before the start are random, so decoding from the wrong bit is likely to show.
        for (unsigned i = 0; i < startBit; ++i) w.add(rng() % 2 ? "1" : "0");
        int c = 0;
        int at = 0;
        while (at < width) {
            const unsigned kind = rng() % 10;
            int run = kind < 7 ? static_cast<int>(rng() % 12) : kind < 9 ? static_cast<int>(rng() % 200)
                                                                          : static_cast<int>(rng() % 3000);
            // The last run is clipped to end exactly at the width. A run of 0 is possible; it adds
            // a code and flips the colour without moving on.
            if (run > width - at) run = width - at;
            w.add(RunCodes(c, static_cast<uint32_t>(run)));
            pixels.insert(pixels.end(), static_cast<size_t>(run), c);
            at += run;
            c ^= 1;
        }
        const size_t coded = w.size();
        std::vector<int> &bits = w.bits;
        // Widths repeat every 5 rounds and damage every 4, so each kind of damage meets each width
        // class within 20 rounds.
        const int damage = round % 4;  // 0: the row as coded
        if (damage == 1 && coded > startBit) {
            const int flips = 1 + static_cast<int>(rng() % 3);
            // Two flips can hit the same bit and cancel out, so these rows are held to the
            // reference alone.
            for (int k = 0; k < flips; ++k) bits[startBit + rng() % (coded - startBit)] ^= 1;
        } else if (damage == 2) {
            // Cuts anywhere from no code bits to nothing lost: startBit 3 and coded 20 give a
            // length of 3 to 20.
            bits.resize(startBit + rng() % (coded - startBit + 1));
        } else if (damage == 3) {
            const size_t n = rng() % 64;
            for (size_t k = 0; k < n; ++k) bits.push_back(static_cast<int>(rng() % 3 == 0));
        }
        const Bytes data = w.bytes();
        const uint16_t wd = static_cast<uint16_t>(width);
        const Outcome want = Reference(data, startBit, wd);
        const Outcome got = Decode(data, startBit, wd);
        ASSERT_EQ(got.status, want.status) << "round " << round << " width " << width;
        ASSERT_EQ(got.row, want.row) << "round " << round << " width " << width;
        ASSERT_EQ(got.pos, want.pos) << "round " << round << " width " << width;
        // Bits appended after the last code leave the row itself whole, so damage 3 must still
        // decode to the pixels coded.
        if (damage == 0 || damage == 3) {
            Bytes expect((static_cast<size_t>(width) + 7) / 8, 0);
            for (size_t i = 0; i < pixels.size(); ++i)
                if (pixels[i]) expect[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            ASSERT_EQ(got.status, 0) << "round " << round;
            ASSERT_EQ(got.row, expect) << "round " << round << " width " << width;
            if (damage == 0) {
                ASSERT_EQ(got.pos, coded) << "round " << round;
            }
        }
    }
}

TEST(MhDecompDiff, RandomBitsDecodeAsTheReference) {
    std::mt19937 rng(123);
    for (int round = 0; round < 20000; ++round) {
        const int width = WidthFor(rng, round);
        BitWriter w;
        const size_t nbits = rng() % 600;
        // The chance of a 1 goes from 1 in 2 down to 1 in 7, and the sparser mixes give longer
        // stretches of zeros.
        const unsigned ones = 2 + round % 6;
        for (size_t i = 0; i < nbits; ++i) w.add(rng() % ones == 0 ? "1" : "0");
        const Bytes data = w.bytes();
        // The start bit must lie inside the data, so empty data start at 0.
        const unsigned startBit = data.empty() ? 0 : rng() % 8;
        const uint16_t wd = static_cast<uint16_t>(width);
        const Outcome want = Reference(data, startBit, wd);
        const Outcome got = Decode(data, startBit, wd);
        ASSERT_EQ(got.status, want.status) << "round " << round;
        ASSERT_EQ(got.row, want.row) << "round " << round;
        ASSERT_EQ(got.pos, want.pos) << "round " << round;
    }
}
