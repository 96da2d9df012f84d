// One-dimensional rows: MhDecomp, the run writer and TiffSkipTo.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fax.h"
#include "faxbits.h"
#include "faxluts.h"

using namespace faxtest;

namespace {

// Tests the decoding of single fax rows on three levels: whole rows through MhDecomp, the
// black-run writer FaxPutBlack, and the colour search TiffSkipTo. Mh turns a byte string and a
// start bit into the pointer-and-bit position that MhDecomp advances, then gathers status, row and
// new position for the row tests. Expected values come from written-out patterns, from RowBlack or
// from NaiveSkip. The random tests use fixed seeds, so a failing round can be repeated.
struct MhResult {
    int16_t status;
    Bytes row;
    size_t bitsUsed;  // position after the call, in bits from the start of the data
};

// Decodes one row from exactly the bytes of the data (no slack, so that a
// read past them is caught by the sanitizers), starting at bit `startBit`.
MhResult Mh(const Bytes &data, uint16_t width, unsigned startBit = 0) {
    const Luts &l = TheLuts();
    std::vector<uint8_t> buf(data);
    // The row starts zeroed, which is white here, so pixels that a failing decode does not reach
    // compare as white.
    MhResult r{0, Bytes((width + 7) / 8, 0), 0};
    const uint8_t *src = buf.data() + startBit / 8;
    uint16_t inbo = static_cast<uint16_t>(startBit % 8);
    r.status = MhDecomp(VwTiffInit.wlen, VwTiffInit.blen, l.white.data(), l.black.data(), &src, &inbo,
                        buf.data() + buf.size(), r.row.data(), width);
    // The position is split into a byte pointer and a bit within that byte; joined again, it
    // compares with a bit count. With startBit 5 and runs 7, 9 and 14 the codes take 4 + 6 + 6
    // bits, so the result is 21.
    r.bitsUsed = static_cast<size_t>(src - buf.data()) * 8 + inbo;
    return r;
}

// A row built from runs, coded with the helper's code table, checked pixel
// by pixel and for the position after it.
struct RunsCase {
    const char *name;
    uint16_t width;
    std::vector<uint32_t> runs;  // white, black, white, ...
    unsigned startBit;
};

TEST(MhDecomp, RowsOfRuns) {
    // The runs of a case must add up to its width, because the position is expected right after
    // the last code. A leading 0 makes the first pixel black. 2700 takes two make-up codes, 2560
    // and 128, before the terminating 12.
    const RunsCase cases[] = {
        {"all white by a make-up and a terminating code", 1728, {1728}, 0},
        {"black from the first pixel", 12, {0, 5, 7}, 0},
        {"black run over whole bytes, from mid-byte", 40, {3, 26, 11}, 0},
        {"black run ending on a byte boundary", 24, {4, 12, 8}, 0},
        {"black run to the end of the row", 20, {3, 17}, 0},
        {"single pixels", 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
        {"runs over 2560 use several make-up codes", 6000, {2700, 2561, 739}, 0},
        {"start at bit 5 of a byte", 30, {7, 9, 14}, 5},
        {"zero-length runs only flip the colour", 16, {0, 0, 0, 8, 8}, 3},
    };
    for (const RunsCase &c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        w.zeros(c.startBit);
        std::string want;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            // Odd entries are black. A run of 0 adds a code but no pixels, so the colour still
            // alternates with i.
            w.add(RunCodes(i % 2, c.runs[i]));
            want += std::string(c.runs[i], i % 2 ? '#' : '.');
        }
        // Taken before the extra code is added, so a decoder that reads on after the last run ends
        // beyond this value.
        const size_t end = w.size();
        w.add("0001100");  // a further code (white 19) that must not be consumed
        const MhResult r = Mh(w.bytes(), c.width, c.startBit);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(PixelsOf(r.row.data(), c.width), want);
        EXPECT_EQ(r.bitsUsed, end);
    }
}

TEST(MhDecomp, FailingRowsKeepThePositionAndTheRunsBefore) {
    struct Case {
        const char *name;
        uint16_t width;
        BitWriter codes;
        int16_t status;
        std::string pixels;
    };
    // In the last case the data fill exactly one byte, 4 + 3 + 1 bits. 2 + 4 pixels are done and 3
    // are missing, but just one bit of the next code is there, so the result is ST_FAX_NOCODE and
    // the six pixels stay.
    const Case cases[] = {
        {"an EOL where a code is expected", 16,
         BitWriter().add("0111")        // white 2
             .add("10")                 // black 3
             .add("000000000001"),      // EOL
         ST_FAX_NOCODE, "..###..........."},
        {"runs adding up to the width plus one", 16,
         BitWriter().add("0111")        // white 2
             .add("10")                 // black 3
             .add("001000"),            // white 12: 2 + 3 + 12 = 17
         ST_FAX_OVERRUN, "..###..........."},
        {"a black run one past the end writes nothing of it", 16,
         BitWriter().add("0111")        // white 2
             .add("10")                 // black 3
             .add("1000")               // white 3
             .add("0000111"),           // black 12: 2 + 3 + 3 + 12 = 20 > 16
         ST_FAX_OVERRUN, "..###..........."},
        {"make-up codes past the row's end", 100,
         BitWriter().add("11011").add("11011").add("00110101"),  // white 64 + 64 + 0
         ST_FAX_OVERRUN, std::string(100, '.')},
        {"codes running past the end of the data", 100,
         BitWriter().add("0111")        // white 2
             .add("10")                 // black 3; then only zero padding
         ,
         ST_FAX_NOCODE, "..###" + std::string(95, '.')},
        {"a code whose last bits would lie past the data", 9,
         BitWriter().add("0111")        // white 2
             .add("011")                // black 4
             .add("1"),                 // the data end here; with zeros after, "1000" would
                                        // be white 3 and end the row
         ST_FAX_NOCODE, "..####..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MhResult r = Mh(c.codes.bytes(), c.width, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(PixelsOf(r.row.data(), c.width), c.pixels);
        EXPECT_EQ(r.bitsUsed, 0u);  // as on entry
    }
}

TEST(MhDecomp, ZerosAndGarbageEndTheRowWithoutReadingPastTheData) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes data(1 + rng() % 64);
        // Every third round is all zero bits; no code consists of zeros alone, so the decoder must
        // give up instead of running on.
        for (uint8_t &b : data) b = static_cast<uint8_t>(round % 3 == 0 ? 0 : rng());
        const uint16_t width = static_cast<uint16_t>(1 + rng() % 3000);
        // The data hold at least one byte, so a start bit of 0 to 7 lies inside them.
        const MhResult r = Mh(data, width, rng() % 8);
        EXPECT_TRUE(r.status == 0 || r.status == ST_FAX_NOCODE || r.status == ST_FAX_OVERRUN);
        EXPECT_LE(r.bitsUsed, data.size() * 8);
    }
}

// ---- the run writer ---------------------------------------------------------

TEST(FaxRunWriter, SetsExactlyTheRunsPixels) {
    // Starts 0 to 23 cover each bit offset in three different bytes, and lengths up to 80 go from
    // no pixels to ten whole bytes.
    for (uint32_t pos = 0; pos < 24; ++pos) {
        for (uint32_t n = 0; n <= 80; ++n) {
            const uint32_t width = pos + n;
            // The row ends with the byte of the run's last pixel, so a write beyond that byte
            // falls outside the vector.
            Bytes row((width + 7) / 8 + 0, 0);
            if (row.empty()) row.resize(1);
            FaxPutBlack(row.data(), pos, n);
            const Bytes want = RowBlack(width, pos, pos + n);
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(row[i], want[i]) << pos << " " << n;
        }
    }
    // ORs into what is there.
    Bytes row = {0x81, 0x00, 0x01};
    // Pixels 3 to 12 are the low five bits of byte 0 and the high five of byte 1: 0x81 | 0x1F is
    // 0x9F, and 0x00 | 0xF8 is 0xF8.
    FaxPutBlack(row.data(), 3, 10);
    EXPECT_EQ(row, (Bytes{0x9F, 0xF8, 0x01}));
}

// ---- TiffSkipTo ---------------------------------------------------------------

TEST(TiffSkipTo, EdgeCases) {
    const Bytes zeros(8, 0x00);
    struct Case {
        const char *name;
        Bytes row;
        uint16_t color, start, max, want;
    };
    // The result wanted is the distance from start to the first pixel of the colour, or max if
    // none comes sooner. In the last case pixels 1 to 5 are black and pixel 6 is white, which
    // gives 5.
    const Case cases[] = {
        {"wMaxOut 0", RowOf("#..."), 1, 1, 0, 0},
        {"the start pixel has the colour", RowOf("..#.", 2), 1, 2, 10, 0},
        {"black over zero bytes, bounded", zeros, 1, 0, 20, 20},
        {"black over zero bytes from mid-byte", zeros, 1, 3, 50, 50},
        {"white over black bytes", Bytes(10, 0xFF), 0, 5, 70, 70},
        {"black after a run of white", RowOf("..........#"), 1, 0, 11, 10},
        {"white after black", RowOf("######.#"), 0, 1, 7, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t *p = c.row.data() + c.start / 8;
        uint16_t bo = c.start % 8;
        EXPECT_EQ(TiffSkipTo(c.color, &p, &bo, c.max), c.want);
        const size_t moved = static_cast<size_t>(p - c.row.data()) * 8 + bo;
        // The position must move by the count returned: start 3 with 50 pixels skipped ends at bit
        // 53, that is byte 6, bit 5.
        EXPECT_EQ(moved, size_t{c.start} + c.want);
    }
}

TEST(TiffSkipTo, AgreesWithThePixelWalkAndReadsOnlyTheRow) {
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        const uint32_t width = 1 + rng() % 700;
        // Long runs of one colour, with the odd change.
        Bytes row((width + 7) / 8);
        int colour = rng() % 2;
        for (uint32_t i = 0; i < width; ++i) {
            // Odd rounds change colour about every 9 pixels and even ones about every 150, so
            // short runs and runs over many whole bytes both occur.
            if (rng() % (round % 2 ? 9 : 150) == 0) colour ^= 1;
            if (colour) row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
        for (int k = 0; k < 20; ++k) {
            const uint32_t start = rng() % width;
            // At most the pixels left in the row, so the search is not asked to go past width; 0
            // is possible.
            const uint32_t max = rng() % (width - start + 1);
            const int c = rng() % 2;
            // Exactly the bytes that hold pixels start..start+max-1.
            const size_t first = start / 8, last = max ? (start + max - 1) / 8 + 1 : first + 1;
            // Start 10 and max 20 touch pixels 10 to 29, so bytes 1 to 3 are copied. With max 0
            // one byte is kept, so that p still points into a buffer.
            Bytes part(row.begin() + first, row.begin() + last);
            const uint8_t *p = part.data();
            uint16_t bo = start % 8;
            const uint32_t got = TiffSkipTo(static_cast<uint16_t>(c), &p, &bo, static_cast<uint16_t>(max));
            ASSERT_EQ(got, NaiveSkip(row.data(), start, c, max)) << width << " " << start << " " << max;
            // The copy begins at the byte of the start pixel, so positions count from start % 8
            // and not from start.
            ASSERT_EQ(static_cast<size_t>(p - part.data()) * 8 + bo, start % 8 + got);
        }
    }
}

}  // namespace
