// Row post-processing: bit reversal, horizontal-differencing undo and the
// 4-bit sample forms.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rowconv.h"
#include "tiffstrip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Undo of horizontal differencing done the slow, obvious way: every sample
// plus the same sample of the pixel before, modulo 2^bits.
Bytes NaiveUndo(const Bytes &samples, unsigned spp, unsigned bits) {
    Bytes out = samples;
    unsigned mod = 1u << bits;
    // The first pixel has no pixel before it and stays as stored. Going forward matters: out[i -
    // spp] is already undone when it is added, so the differences accumulate. With 4 bits, 3
    // followed by 15 gives 18 % 16 = 2.
    for (size_t i = spp; i < out.size(); i++) out[i] = static_cast<uint8_t>((out[i] + out[i - spp]) % mod);
    return out;
}

// Two samples to a byte, the first in the high nibble. An odd count leaves the last low nibble 0:
// samples 1, 2, 3 become 0x12, 0x30.
Bytes Pack4(const Bytes &samples) {
    Bytes out((samples.size() + 1) / 2, 0);
    for (size_t i = 0; i < samples.size(); i++)
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | ((samples[i] & 0x0F) << ((i & 1) ? 0 : 4)));
    return out;
}

TEST(ReverseTable, EntriesAreMirroredBytes) {
    uint8_t t[256];
    EXPECT_EQ(BuildReverseTable(t), 0);
    // 0x12 is 00010010 and reads 01001000, or 0x48, backwards; 0xA5, 0x00 and 0xFF are their own
    // mirrors.
    const std::pair<uint8_t, uint8_t> known[] = {{0x01, 0x80}, {0x0F, 0xF0}, {0x12, 0x48},
                                                 {0xA5, 0xA5}, {0x00, 0x00}, {0xFF, 0xFF}};
    for (auto [v, r] : known) EXPECT_EQ(t[v], r) << int(v);
    for (unsigned v = 0; v < 256; v++) {
        EXPECT_EQ(t[t[v]], v) << "reversal is its own inverse";
        for (int b = 0; b < 8; b++) EXPECT_EQ((v >> b) & 1, (t[v] >> (7 - b)) & 1u) << v << " bit " << b;
    }
}

TEST(ReverseBits, ReversesExactlyTheCountGiven) {
    // The last byte lies beyond the count of 3. Its mirror would be 0xEE, so a reversal that ran
    // on would show.
    Bytes strip = {0x01, 0x12, 0xF0, 0x77};
    EXPECT_EQ(ReverseBits(strip.data(), 3), 0);
    EXPECT_EQ(strip, (Bytes{0x80, 0x48, 0x0F, 0x77}));
    EXPECT_EQ(ReverseBits(strip.data(), 0), 0);
    EXPECT_EQ(strip, (Bytes{0x80, 0x48, 0x0F, 0x77}));
}

TEST(HorizAdd, UndoesGreyRowAndStaysInItsSlack) {
    // Four samples and the 8 bytes of slack the unrolled loop may rewrite.
    Bytes row = {10, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    // A running sum modulo 256: 10, 10 + 1 = 11, 11 + 1 = 12, 12 + 255 = 267, which wraps to 11.
    // Only these four are compared, as the slack may change.
    HorizAdd(4, row.data());
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 4), (Bytes{10, 11, 12, 11}));

    Bytes one = {42, 0, 0, 0, 0, 0, 0, 0, 0};
    HorizAdd(1, one.data());
    EXPECT_EQ(one[0], 42) << "a row of one sample is unchanged";
}

TEST(HorizRgbAdd, UndoesRgbRowAndStaysInItsSlack) {
    Bytes row = {10, 20, 30, 1, 2, 3};
    row.resize(row.size() + 9, 0);
    // The count is of pixels, not samples, and each colour adds to its own: 10 + 1, 20 + 2, 30 +
    // 3.
    HorizRgbAdd(2, row.data());
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), (Bytes{10, 20, 30, 11, 22, 33}));

    Bytes one = {7, 8, 9};
    one.resize(3 + 9, 0);
    HorizRgbAdd(1, one.data());
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 3), (Bytes{7, 8, 9}));
}

TEST(P4toP8Hi, SpreadsNibblesFromEitherStart) {
    const Bytes src = {0xAB, 0xCD};
    Bytes out(3, 0x55);
    // The second argument is the bit to start from: 0 begins with the high nibble A, 4 with the
    // low nibble B. Each nibble lands in the high half of its output byte, with the low half
    // cleared.
    EXPECT_EQ(P4toP8Hi(3, 0, src.data(), out.data()), 0);
    EXPECT_EQ(out, (Bytes{0xA0, 0xB0, 0xC0}));
    out.assign(3, 0x55);
    EXPECT_EQ(P4toP8Hi(3, 4, src.data(), out.data()), 0);
    EXPECT_EQ(out, (Bytes{0xB0, 0xC0, 0xD0}));
    out.assign(3, 0x55);
    EXPECT_EQ(P4toP8Hi(3, 2, src.data(), out.data()), 1);
    EXPECT_EQ(out, (Bytes{0x55, 0x55, 0x55})) << "a bad start bit writes nothing";
    // With no samples asked for, even the bad start bit is no error.
    EXPECT_EQ(P4toP8Hi(0, 2, src.data(), out.data()), 0);
}

TEST(P8HiToP4, PacksHighNibbles) {
    const Bytes src = {0xA7, 0xB3, 0xC1};
    Bytes out(2, 0x55);
    // Three samples fill a byte and a half; the unused low nibble comes out 0 although the buffer
    // held 0x55.
    EXPECT_EQ(P8HiToP4(3, src.data(), out.data()), 0);
    EXPECT_EQ(out, (Bytes{0xAB, 0xC0})) << "low nibbles of the input are ignored";
    Bytes pair(1);
    baP4P8Hi(0, src.data(), pair.data());  // no whole byte: nothing written
    P8HiToP4(2, src.data(), pair.data());
    EXPECT_EQ(pair[0], 0xAB);
}

TEST(UnHorDiff, FourBitSamplesWrapModulo16) {
    const Bytes in = {0x11, 0x1F};  // samples 1, 1, 1, 15
    // exp is working room of one byte per sample plus 12 of slack, while out holds just the packed
    // row.
    Bytes exp(4 + 12), out(2, 0);
    EXPECT_EQ(UnHorDiff(4, 1, 4, in.data(), exp.data(), out.data()), 0);
    EXPECT_EQ(out, (Bytes{0x12, 0x32}));  // 1, 2, 3, 2
    EXPECT_EQ(in, (Bytes{0x11, 0x1F})) << "the input row is not changed";
    // The second run reuses exp with the first run's leftovers in it, so the result must not
    // depend on what the working room held.
    Bytes again(2, 0);
    EXPECT_EQ(UnHorDiff(4, 1, 4, in.data(), exp.data(), again.data()), 0);
    EXPECT_EQ(again, out);
}

TEST(UnHorDiff, UnsupportedSampleSizeWritesNothing) {
    const Bytes in = {1, 2, 3, 4};
    Bytes exp(4 + 12, 0x55), out(4, 0x66);
    for (uint16_t bits : {1, 2, 6, 16}) {
        EXPECT_EQ(UnHorDiff(bits, 1, 4, in.data(), exp.data(), out.data()), 1) << bits;
        EXPECT_EQ(out, Bytes(4, 0x66));
    }
}

// Every layout the strip reader can meet, against the slow undo, in buffers
// sized exactly as the strip reader sizes them (row + 12), so that the
// sanitizer sees any write beyond the slack.
TEST(UnHorDiff, MatchesNaiveUndoForEverySampleLayout) {
    // A fixed seed gives the same rows in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    struct Case {
        unsigned bits, spp;
    };
    for (Case c : {Case{8, 1}, Case{8, 2}, Case{8, 3}, Case{8, 4}, Case{4, 1}, Case{4, 3}}) {
        // Widths on both sides of 8, 16 and 32 exercise the remainders of loops that take several
        // samples at a time. With 4 bits, odd sample counts also end in half a byte: width 7 with
        // 3 samples is 21 nibbles in 11 bytes.
        for (uint32_t width : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1001u}) {
            Bytes samples(width * c.spp);
            for (auto &s : samples) s = static_cast<uint8_t>(rng() % (1u << c.bits));
            Bytes in = c.bits == 8 ? samples : Pack4(samples);
            // The slow undo works on one byte per sample, so 4-bit rows are compared by packing
            // its result afterwards.
            Bytes expect = NaiveUndo(samples, c.spp, c.bits);
            if (c.bits == 4) expect = Pack4(expect);
            Bytes exp(samples.size() + 12), out(in.size());
            ASSERT_EQ(UnHorDiff(static_cast<uint16_t>(c.bits), static_cast<uint16_t>(c.spp), width, in.data(),
                                exp.data(), out.data()),
                      0);
            EXPECT_EQ(out, expect) << c.bits << " bits, " << c.spp << " samples, width " << width;
            // Undone in place, as the strip reader does into the caller's row.
            ASSERT_EQ(UnHorDiff(static_cast<uint16_t>(c.bits), static_cast<uint16_t>(c.spp), width, in.data(),
                                exp.data(), in.data()),
                      0);
            // The in-place run overwrites in and so has to come last; expect was made from samples
            // and is not affected.
            EXPECT_EQ(in, expect) << "in place: " << c.bits << " bits, " << c.spp << " samples, width " << width;
        }
    }
}

TEST(UnHorDiff, RowTooLongForTheWorkingFormsIsRefused) {
    // A row of 30000 pixels of 3 samples needs 90,000 bytes, far more than these buffers hold, so
    // the refusal has to come before any of them is used.
    Bytes in(8), exp(8), out(8, 0x66);
    EXPECT_EQ(UnHorDiff(8, 3, 30000, in.data(), exp.data(), out.data()), 1);
    EXPECT_EQ(out, Bytes(8, 0x66));
}

}  // namespace

namespace {

// The predictor undone on the first samples of each pixel only gives
// those samples as undoing it on all does, and leaves the others alone.
TEST(UndoPredictorOf, TheSamplesUsedAsUndoneOnAll) {
    std::mt19937 rng(7);
    for (uint16_t bits : {uint16_t{8}, uint16_t{16}, uint16_t{32}})
        for (uint16_t order : {uint16_t{ORDER_II}, uint16_t{ORDER_MM}})
            for (uint16_t spp : {uint16_t{3}, uint16_t{9}, uint16_t{300}})
                for (uint16_t used : {uint16_t{1}, uint16_t{2}, spp}) {
                    const uint32_t width = 37;
                    const size_t bytes = static_cast<size_t>(width) * spp * bits / 8;
                    std::vector<uint8_t> row(bytes);
                    for (uint8_t &b : row) b = static_cast<uint8_t>(rng());
                    // Three copies of one row: all gets the full undo, some the partial one, and
                    // row stays as stored for comparison.
                    std::vector<uint8_t> all = row, some = row;
                    UndoPredictor(all.data(), bits, spp, width, order);
                    UndoPredictorOf(some.data(), bits, spp, used, width, order);
                    const size_t sampleBytes = bits / 8;
                    for (uint32_t i = 0; i < width; i++)
                        for (uint16_t s = 0; s < spp; s++) {
                            // Byte offset of sample s in pixel i: with 3 samples of 16 bits,
                            // sample 1 of pixel 2 is at (2 * 3 + 1) * 2 = 14.
                            const size_t at = (static_cast<size_t>(i) * spp + s) * sampleBytes;
                            // Samples below used must equal the full undo, the others the stored
                            // bytes. With 2 of 3 used, samples 0 and 1 are checked against all and
                            // sample 2 against row.
                            const std::vector<uint8_t> &want = s < used ? all : row;
                            ASSERT_TRUE(std::equal(some.begin() + at, some.begin() + at + sampleBytes, want.begin() + at))
                                << bits << " bits, " << spp << " samples, " << used << " used, pixel " << i
                                << " sample " << s;
                        }
                }
}

}  // namespace
