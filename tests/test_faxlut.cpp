// The CCITT code tables and the lookup tables built from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flplat_test.h"
#include "fax.h"
#include "flblock.h"
#include "tiffax.h"

namespace {

// One colour's code table as two parallel arrays: entry i has its code in the low len[i] bits of
// str[i].
struct Colour {
    const char *name;
    const uint8_t *str;
    const uint8_t *len;
};
const Colour kColours[2] = {{"white", VwTiffInit.wstr, VwTiffInit.wlen}, {"black", VwTiffInit.bstr, VwTiffInit.blen}};

// Writes the low `len` bits, highest first, so leading zeros that belong to the code are kept:
// value 3 with length 4 gives "0011".
std::string CodeBits(uint8_t value, uint8_t len) {
    std::string s;
    for (int b = len - 1; b >= 0; --b) s += ((value >> b) & 1) ? '1' : '0';
    return s;
}

// Builds one colour's table for the other tests: a byte for each 13-bit window, holding the index
// of the code the window begins with, or 255 for none.
std::vector<uint8_t> BuildLut(const Colour &c) {
    std::vector<uint8_t> lut(FAX_LUT_SIZE);
    EXPECT_EQ(MhBuildLut(FAX_CODES, c.str, c.len, FAX_LUT_BITS, lut.data()), 0);
    return lut;
}

TEST(FaxTables, CodesArePrefixFreeAndFillEveryWindowNotStartingWithEightZeros) {
    for (const Colour &c : kColours) {
        SCOPED_TRACE(c.name);
        // Count how many codes claim each window: prefix-free means at most one.
        std::vector<int> claims(FAX_LUT_SIZE, 0);
        for (unsigned i = 0; i < FAX_CODES; ++i) {
            ASSERT_LE(c.len[i], 13u) << i;
            // The code must fit its length, or the shift below would land outside the windows that
            // begin with it.
            ASSERT_LT(unsigned{c.str[i]}, 1u << c.len[i]) << i;
            // A code shorter than 13 bits leaves s bits free and so claims 2^s windows in a row.
            // Black "11" leaves 11, which gives the 2048 windows from 6144 on.
            const unsigned s = 13 - c.len[i];
            for (unsigned k = 0; k < (1u << s); ++k) ++claims[(unsigned{c.str[i]} << s) + k];
        }
        int unclaimed = 0;
        for (unsigned w = 0; w < FAX_LUT_SIZE; ++w) {
            ASSERT_LE(claims[w], 1) << "window " << w << " begins two codes";
            if (claims[w] == 0) {
                ++unclaimed;
                // Shifting out the low five of 13 bits leaves the first eight, which must all be
                // zero.
                EXPECT_EQ(w >> 5, 0u) << "window " << w << " begins no code but not eight zero bits";
            }
        }
        // Eight zero bits leave five free, so exactly 2^5 windows begin no code.
        EXPECT_EQ(unclaimed, 32);
    }
}

// Spot checks at the borders of the table. Entries 0 to 63 are the run lengths themselves; from 64
// on, entry i stands for a run of (i - 63) * 64, so 64 is 64, 71 is 512 and 91 is 1792.
TEST(FaxTables, TellingRows) {
    struct Row {
        unsigned index;
        const char *white, *black;
    };
    const Row rows[] = {
        {0, "00110101", "0000110111"},          {1, "000111", "010"},
        {2, "0111", "11"},                      {63, "00110100", "000001100111"},
        {64, "11011", "0000001111"},            {71, "01100101", "0000001101100"},
        {90, "010011011", "0000001100101"},     {91, "00000001000", "00000001000"},
        {103, "000000011111", "000000011111"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(CodeBits(VwTiffInit.wstr[r.index], VwTiffInit.wlen[r.index]), r.white) << r.index;
        EXPECT_EQ(CodeBits(VwTiffInit.bstr[r.index], VwTiffInit.blen[r.index]), r.black) << r.index;
    }
    // The extended make-up codes are the same in both colours.
    for (unsigned i = 91; i < 104; ++i) {
        EXPECT_EQ(VwTiffInit.wstr[i], VwTiffInit.bstr[i]) << i;
        EXPECT_EQ(VwTiffInit.wlen[i], VwTiffInit.blen[i]) << i;
    }
    // White codes are 4 to 12 bits long, black codes 2 to 13.
    for (unsigned i = 0; i < 104; ++i) {
        EXPECT_GE(VwTiffInit.wlen[i], 4u);
        EXPECT_LE(VwTiffInit.wlen[i], 12u);
        EXPECT_GE(VwTiffInit.blen[i], 2u);
        EXPECT_LE(VwTiffInit.blen[i], 13u);
    }
    // Entry n of both masks has its low n bits set, from 0 up to 255 for n = 8.
    for (unsigned n = 0; n <= 8; ++n) {
        EXPECT_EQ(VwTiffInit.wmask[n], (1u << n) - 1);
        EXPECT_EQ(VwTiffInit.ormask2[n], (1u << n) - 1);
    }
}

TEST(FaxTables, LookupTablesGiveTheCodeEachWindowBeginsWith) {
    const std::vector<uint8_t> white = BuildLut(kColours[0]);
    const std::vector<uint8_t> black = BuildLut(kColours[1]);
    struct Case {
        unsigned window;
        uint8_t white, black;
    };
    // Codes of different lengths can share a window, one in each colour: 1101100000000 begins with
    // white "11011", entry 64, and with black "11", entry 2. Changing only the last bit of
    // 0000001101100 moves black from 71 to 72 but leaves white at 30, whose code has already
    // ended.
    const Case cases[] = {
        {0b0000000000001, 255, 255},  // the start of an EOL
        {0b0000000000000, 255, 255},
        {0b0000000100000, 91, 91},    // 1792
        {0b1101100000000, 64, 2},     // white 64, black 2
        {0b0000001101100, 30, 71},    // white 30; black 512, a 13-bit code's only window
        {0b0000001101101, 30, 72},
        {0b0000000011111, 255, 255},  // eight zeros first
    };
    for (const Case &c : cases) {
        EXPECT_EQ(white[c.window], c.white) << c.window;
        EXPECT_EQ(black[c.window], c.black) << c.window;
    }
    // Every window that does not begin with eight zero bits decodes, to the
    // code that is its prefix.
    for (int colour = 0; colour < 2; ++colour) {
        const std::vector<uint8_t> &lut = colour ? black : white;
        // The windows below 32 are those with eight leading zeros; they are checked separately and
        // must hold 255.
        for (unsigned w = 32; w < FAX_LUT_SIZE; ++w) {
            const unsigned i = lut[w];
            ASSERT_LT(i, 104u) << w;
            const unsigned len = kColours[colour].len[i];
            // Dropping the bits after the code must leave the code itself.
            EXPECT_EQ(w >> (13 - len), kColours[colour].str[i]) << w;
        }
        for (unsigned w = 0; w < 32; ++w) EXPECT_EQ(lut[w], 255) << w;
    }
}

// Not prefix-free on purpose. "1" claims windows 4 to 7, then "10" takes over 4 and 5, so the
// order of the entries decides. Windows 0 to 3 begin with 0 and stay at 255.
TEST(FaxTables, BuildLutKeepsTheLaterCodeAndFillsTheRestWithNoCode) {
    const uint8_t codes[] = {0b1, 0b10};
    const uint8_t lens[] = {1, 2};
    uint8_t lut[8];
    EXPECT_EQ(MhBuildLut(2, codes, lens, 3, lut), 0);
    const uint8_t want[8] = {255, 255, 255, 255, 1, 1, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lut[i], want[i]) << i;
}

// Gives each test a zeroed IMAG and checks afterwards that no memory block is left over. Whatever
// a test leaves in the two handles is freed here, so tests may end with tables still allocated.
class OpenTiff2Test : public ::testing::Test {
protected:
    void SetUp() override { FlPlatResetCounts(); live0 = FlPlatLiveBlocks(); }
    void TearDown() override {
        GlobalFreeAndClear(x.hWCodeLut);
        GlobalFreeAndClear(x.hBCodeLut);
        // Switches off failures a test has armed, so that they cannot strike in the next one.
        FlPlatFailAlloc(0);
        FlPlatFailLock(0);
        // Holds only if each block obtained is still reachable through the two handles; a table
        // whose handle was overwritten without being freed would show up here.
        EXPECT_EQ(FlPlatLiveBlocks(), live0);
    }
    IMAG x{};
    long live0 = 0;
};

TEST_F(OpenTiff2Test, BuildsBothTablesAndLeavesThemUnlocked) {
    ASSERT_EQ(OpenTiff2(nullptr, &x), 0);
    // Compares addresses: the IMAG refers to the static length tables and has no copy of its own.
    EXPECT_EQ(x.lpT2Wlen, VwTiffInit.wlen);
    EXPECT_EQ(x.lpT2Blen, VwTiffInit.blen);
    ASSERT_NE(x.hWCodeLut, nullptr);
    ASSERT_NE(x.hBCodeLut, nullptr);
    // One byte for each of the 2^13 windows.
    EXPECT_EQ(GlobalSize(x.hWCodeLut), 8192u);
    EXPECT_EQ(GlobalSize(x.hBCodeLut), 8192u);
    // Checked before the guards below take their own locks, which would otherwise be counted.
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    GlobalLockGuard<> w(x.hWCodeLut), b(x.hBCodeLut);
    const std::vector<uint8_t> white = BuildLut(kColours[0]), black = BuildLut(kColours[1]);
    EXPECT_EQ(0, memcmp(w.get(), white.data(), 8192));
    EXPECT_EQ(0, memcmp(b.get(), black.data(), 8192));
}

TEST_F(OpenTiff2Test, FailedAllocationsReport1001AndLeaveWhatWasObtained) {
    // First allocation fails: nothing is held.
    FlPlatFailAlloc(1);
    EXPECT_EQ(OpenTiff2(nullptr, &x), ST_NOMEM);
    EXPECT_EQ(x.hWCodeLut, nullptr);
    EXPECT_EQ(x.hBCodeLut, nullptr);
    // Second allocation fails: the white table stays allocated and unlocked.
    FlPlatFailAlloc(2);
    // The white table is allocated first, so failing the second allocation leaves it in place for
    // the caller to free.
    EXPECT_EQ(OpenTiff2(nullptr, &x), ST_NOMEM);
    EXPECT_NE(x.hWCodeLut, nullptr);
    EXPECT_EQ(x.hBCodeLut, nullptr);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    // Lock failures.
    for (long n = 1; n <= 2; ++n) {
        FlPlatFailAlloc(0);
        FlPlatFailLock(n);
        EXPECT_EQ(OpenTiff2(nullptr, &x), ST_NOMEM) << n;
        EXPECT_EQ(FlPlatLockedBlocks(), 0) << n;
    }
    // A later open replaces what an earlier one left.
    FlPlatFailLock(0);
    const long live = FlPlatLiveBlocks();
    EXPECT_EQ(OpenTiff2(nullptr, &x), 0);
    // An open holds two tables, so the count may rise by two at most; the check in TearDown then
    // shows whether the earlier ones were let go.
    EXPECT_LE(FlPlatLiveBlocks(), live + 2);
}

}  // namespace
