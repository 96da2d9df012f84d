// Two-dimensional rows (Decomp2d) and the EOL search (FindNextEol).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "fax.h"
#include "faxbits.h"
#include "faxluts.h"

using namespace faxtest;

namespace {

// Mode codes.
const char *const V0 = "1", *const VR1 = "011", *const VL1 = "010", *const VR2 = "000011", *const VL2 = "000010",
                  *const VR3 = "0000011", *const VL3 = "0000010", *const H = "001", *const P = "0001",
                  *const UNCOMP = "0000001111", *const EOL = "000000000001";

// What one D2 call leaves behind. The tests need the status and the end-of-data flag apart,
// because a row that meets the end of the data returns status 0 with the flag set, while a failed
// row returns a nonzero status.
struct D2Result {
    int16_t status;
    std::string pixels;
    // A bit position counted from the first bit of the data, so it includes the start bit: a row
    // begun at bit 3 that makes no progress reports 3, not 0.
    size_t bitsUsed;
    bool endOfData;
};

// Decodes one row against `ref` (a pixel string) from exactly the bytes of
// the data, starting at bit `startBit`.
D2Result D2(const BitWriter &codes, const std::string &ref, unsigned startBit = 0) {
    const Luts &l = TheLuts();
    // The row decoded is as wide as the reference string, so a case sets its width by the length
    // of `ref` alone.
    const uint16_t width = static_cast<uint16_t>(ref.size());
    std::vector<uint8_t> buf = codes.bytes();
    const Bytes refRow = RowOf(ref);
    // Bytes start at zero, which reads back as white; pixels that the decoder leaves alone
    // therefore show as '.' in the result.
    Bytes row((width + 7) / 8, 0);
    // A fresh, value-initialised state for each row, so an end-of-data flag set by one call cannot
    // show up in the next.
    auto proc = std::make_unique<PROCtag>();
    // The position goes in as a byte pointer plus a bit number from 0 to 7. Bit 11, for example,
    // is byte 1, bit 3.
    const uint8_t *src = buf.data() + startBit / 8;
    uint16_t inbo = static_cast<uint16_t>(startBit % 8);
    D2Result r;
    r.status = Decomp2d(proc.get(), VwTiffInit.wlen, VwTiffInit.blen, l.white.data(), l.black.data(), &src, &inbo,
                        buf.data() + buf.size(), row.data(), width, refRow.data());
    r.pixels = PixelsOf(row.data(), width);
    // Joins the advanced pointer and bit number into one bit position again, the reverse of the
    // split made before the call.
    r.bitsUsed = static_cast<size_t>(src - buf.data()) * 8 + inbo;
    r.endOfData = proc->VwData.save_data.bEndOfData != 0;
    return r;
}

// Joins the codes with no gap between them, so each begins at the bit after the one before it. V0,
// VR1 gives the four bits 1011.
BitWriter Codes(std::initializer_list<std::string> codes) {
    BitWriter w;
    for (const std::string &c : codes) w.add(c);
    return w;
}

struct Case {
    const char *name;
    std::string ref;
    BitWriter codes;
    std::string want;
    // Cases that should succeed leave this out; failing ones name the ST_FAX_ status they expect.
    int16_t status = 0;
};

// Runs each case from bit 0, which is why a failed row is expected to report position 0. Rows that
// reach the end of the data do not fit here, since the flag must stay clear; they have their own
// test.
void RunCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const D2Result r = D2(c.codes, c.ref);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.pixels, c.want);
        EXPECT_FALSE(r.endOfData);
        // After a failure the position is as on entry; else past the last code.
        EXPECT_EQ(r.bitsUsed, c.status ? 0u : c.codes.size());
    }
}

// Has no changing element, so b1 lies at the row's end, pixel 20, and a single V0 completes the
// row.
const std::string kWhite20(20, '.');
// Its changing elements are at 10 (to black) and 20 (to white). Three V0 codes put a0 at 10, 20
// and 30, which is the whole row.
const std::string kRef10to19 = "..........##########..........";  // 30 pixels, 10..19 black

// Some cases traced. Pass: b1 is 10 and b2 is 20, so a0 moves to 20 and stays white, and V0 then
// runs white to 30. VL3 with b1 at 1 would put a1 at -2; it is held at 0, the colour turns black,
// and the next V0 ends that run at 6. VR3 with b1 at 15 asks for pixel 18 in a row of 16, so
// pixels up to 15 are set before the overrun is reported.
TEST(Decomp2d, EdgeCases) {
    // The make-up case adds up as 64 + 36 = 100 white and 64 + 15 = 79 black, leaving 21 white for
    // V0. In the colour-flip case VL1 puts a0 at 3 in black, the code turns it white again, and
    // the next V0 finds the black edge at 4, so the row equals its reference. At the row's end the
    // black run of 0 must still be consumed: the position has to come out past all 18 bits.
    RunCases({
        {"V0 against a white row is a white row", kWhite20, Codes({V0}), kWhite20},
        {"V0 V0 V0 copy the reference row", kRef10to19, Codes({V0, V0, V0}), kRef10to19},
        {"pass moves a0 to b2 keeping its colour", kRef10to19, Codes({P, V0}), std::string(30, '.')},
        {"VL3 with b1 at pixel 1 gives a run of 0 and flips the colour", ".#####......",
         Codes({VL3, V0, V0}), "######......"},
        {"VR3 past the end sets the pixels to the end and fails", "..........#####.",
         Codes({V0, VR3}), "..........######", ST_FAX_OVERRUN},
        {"horizontal W0 B5 leaves a0 white, five pixels on", kWhite20,
         Codes({H, "00110101" /* white 0 */, "0011" /* black 5 */, V0}), "#####..............."},
        {"horizontal runs with make-up codes", std::string(200, '.'),
         Codes({H, "11011" /* white 64 */, "00010101" /* white 36 */, "0000001111" /* black 64 */,
                "000011000" /* black 15 */, V0}),
         std::string(100, '.') + std::string(79, '#') + std::string(21, '.')},
        {"the second run of a horizontal code is read at the row's end", std::string(10, '.'),
         Codes({H, "00111" /* white 10 */, "0000110111" /* black 0 */}), std::string(10, '.')},
        {"a code with its first 1 at place 9 after a vertical code flips a0's colour",
         "....####........", Codes({VL1, "000000001", V0, V0, V0}), "....####........"},
        {"an EOL within the row is passed over", kRef10to19, Codes({P, EOL, V0}), std::string(30, '.')},
    });
}

TEST(Decomp2d, VerticalCodes) {
    // Reference row: pixels 8..11 black.  A vertical code at the row's start
    // puts a1 at 8 + d; after V0 (a0 at 8, black) at 12 + d.
    const std::string ref = "........####....";
    const struct {
        const char *code;
        // Distance of a1 from b1 in pixels: positive is to the right, negative to the left.
        int d;
    } codes[] = {{V0, 0}, {VR1, 1}, {VL1, -1}, {VR2, 2}, {VL2, -2}, {VR3, 3}, {VL3, -3}};
    for (const auto &v : codes) {
        SCOPED_TRACE(v.code);
        // With the code first, the black run starts between 5 and 11, still left of the reference
        // edge at 12. The second code can thus end the run at 12, and the third carries white to
        // 16.
        D2Result r = D2(Codes({v.code, V0, V0}), ref);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.pixels, PixelsOf(RowBlack(16, 8 + v.d, 12).data(), 16));
        // With the code second, the black run starts at 8 and ends between 9 and 15. No black edge
        // of the reference is left after that, so the last V0 reaches 16.
        r = D2(Codes({V0, v.code, V0}), ref);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.pixels, PixelsOf(RowBlack(16, 8, 12 + v.d).data(), 16));
    }
}

TEST(Decomp2d, UncompressedMode) {
    // Each case: uncompressed-mode codes after the entry code, then V0
    // against a white row, which runs to the row's end in a0's colour: the
    // colour the exit code chose.
    const std::string white16(16, '.');
    const struct {
        const char *name;
        // Up to four zeros and a 1 give that many white pixels and one black; five zeros and a 1
        // give five white and no black. From six zeros on the code is an exit, with six fewer
        // white pixels than zeros. The first case reads 01 as ".#", 1 as "#", then seven zeros, a
        // 1 and the colour bit 1 as one white pixel and a black a0.
        std::string codes;
        std::string pixels;  // up to a0 after the codes
        bool black;          // a0's colour after the exit
    } cases[] = {
        {"01, 1, exit 00000001 1", "01" "1" "000000011", ".##.", true},
        {"1", "1" "00000010", "#", false},
        {"01", "01" "00000010", ".#", false},
        {"001", "001" "00000010", "..#", false},
        {"0001", "0001" "00000010", "...#", false},
        {"00001", "00001" "00000010", "....#", false},
        {"000001: five white", "000001" "00000010", ".....", false},
        {"exit with 0 white, black", "0000001" "1", "", true},
        {"exit with 1 white, white", "00000001" "0", ".", false},
        {"exit with 2 white, black", "000000001" "1", "..", true},
        {"exit with 3 white, white", "0000000001" "0", "...", false},
        {"exit with 4 white, black", "00000000001" "1", "....", true},
        {"twelfth place: 5 white, colour T", "0000000000011", ".....", true},
        {"thirteenth place: 6 white, white", "0000000000001" "1", "......", false},
        {"no 1 bit: 7 white, white", "000000000000000", ".......", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const D2Result r = D2(Codes({UNCOMP, c.codes, V0}), white16);
        EXPECT_EQ(r.status, 0);
        // The reference is all white, so whichever colour a0 has, b1 is the row's end. V0 paints
        // the remaining pixels in a0's colour, which makes that colour visible in the row.
        std::string want = c.pixels + std::string(16 - c.pixels.size(), c.black ? '#' : '.');
        EXPECT_EQ(r.pixels, want);
    }
    // Pixels past the end of the row: those within it are set, then 35.
    const D2Result r = D2(Codes({UNCOMP, "00001", "00001"}), std::string(8, '.'));
    EXPECT_EQ(r.status, ST_FAX_OVERRUN);
    // The first code fills pixels 0 to 4. The second wants 5 to 9 in a row of 8, so only its white
    // pixels 5 to 7 fit and its black one is never set.
    EXPECT_EQ(r.pixels, "....#...");
}

// The end of the data is not a failure: status is 0, the flag is set, and the position goes back
// to where the row began. A caller has to look at the flag, since neither status nor position
// tells this apart from other outcomes.
TEST(Decomp2d, EndOfData) {
    // Two EOLs open the row (T.6's end of facsimile block).
    D2Result r = D2(Codes({"101", EOL, EOL}), kWhite20, 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.endOfData);
    EXPECT_EQ(r.pixels, kWhite20);
    // The three leading bits only shift the start. The two EOLs, 24 bits, are not counted as used.
    EXPECT_EQ(r.bitsUsed, 3u);
    // EOLs need not be adjacent; the row keeps what was decoded.
    r = D2(Codes({V0, V0, EOL, "000000001", EOL}), kRef10to19);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.endOfData);
    EXPECT_EQ(r.pixels, std::string(10, '.') + std::string(10, '#') + std::string(10, '.'));
    // Also back at the start, although two vertical codes had been decoded before the first EOL.
    EXPECT_EQ(r.bitsUsed, 0u);
}

// In the first three cases V0 V0 brings a0 to 20, with ten pixels to go. Eight zero bits begin no
// run code, so the horizontal code after them fails with ST_FAX_NOCODE. A white run of 11 would
// end at 31 in a row of 30, which is ST_FAX_OVERRUN. The black run from 10 to 19 must survive each
// failure, while the position returns to 0.
TEST(Decomp2d, FailingRowsKeepThePositionAndWhatWasDecoded) {
    const std::string black10to19 = std::string(10, '.') + std::string(10, '#') + std::string(10, '.');
    RunCases({
        {"a horizontal run that begins no code", kRef10to19, Codes({V0, V0, H, "00000000"}), black10to19,
         ST_FAX_NOCODE},
        {"a horizontal run past the row's end", kRef10to19, Codes({V0, V0, H, "01000" /* white 11 */}),
         black10to19, ST_FAX_OVERRUN},
        {"codes running past the end of the data", kRef10to19, Codes({V0, V0}), black10to19, ST_FAX_NOCODE},
        {"a code that would end past the data", "....", Codes({"0000001"}) /* VR3 would need 7 bits */, "....",
         ST_FAX_NOCODE},
    });
    // A long stretch of zero bits ends the row at the end of the data.
    BitWriter zeros;
    // One good code, then 800,000 zero bits with no 1 after them; the search for a 1 has to stop
    // at the end of the data.
    zeros.add(V0).zeros(8 * 100000);
    const D2Result r = D2(zeros, kRef10to19);
    EXPECT_EQ(r.status, ST_FAX_NOCODE);
    EXPECT_EQ(r.bitsUsed, 0u);
}

// No particular pixels are expected here. D2 hands over data, row and reference at their exact
// sizes, and the test asks for one of the three row statuses and a position no further than the
// last byte.
TEST(Decomp2d, GarbageNeverReadsPastTheDataOrTheRows) {
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        BitWriter w;
        const size_t nbits = 1 + rng() % 400;
        // A 1 bit has a chance of one in two to one in five, depending on the round; the sparser
        // rounds give the longer runs of zeros.
        for (size_t i = 0; i < nbits; ++i) w.add(rng() % (round % 4 + 2) ? "0" : "1");
        const uint16_t width = static_cast<uint16_t>(1 + rng() % 300);
        std::string ref;
        int c = 0;
        for (unsigned i = 0; i < width; ++i) {
            // Changes colour about every seventh pixel, so the reference has many edges for the
            // mode codes to work from.
            if (rng() % 7 == 0) c ^= 1;
            ref += c ? '#' : '.';
        }
        // There is at least one bit, hence one byte, so a start bit of 0 to 7 lies inside the
        // data.
        const D2Result r = D2(w, ref, rng() % 8);
        ASSERT_TRUE(r.status == 0 || r.status == ST_FAX_NOCODE || r.status == ST_FAX_OVERRUN) << r.status;
        ASSERT_LE(r.bitsUsed, w.bytes().size() * 8);
    }
}

TEST(Decomp2d, ChangingElementsAgreeWithThePixelWalk) {
    // FaxNextChange(start, to): the first pixel after `start` of colour `to`
    // whose left neighbour has the other colour -- where TiffSkipTo over
    // pixels of colour `to` and then over the other colour ends.
    std::mt19937 rng(13);
    for (int round = 0; round < 300; ++round) {
        const uint32_t width = 1 + rng() % 400;
        // Gives rows with short, medium and very long runs in turn; the last kind often has no
        // change at all, where the answer is the row's width.
        const int changeEvery = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 300;
        Bytes row((width + 7) / 8, 0);  // exactly the row's bytes
        int c = rng() % 2;
        for (uint32_t i = 0; i < width; ++i) {
            if (rng() % changeEvery == 0) c ^= 1;
            if (c) row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
        for (uint32_t start = 0; start < width; ++start) {
            for (unsigned to = 0; to < 2; ++to) {
                const uint32_t max = width - start;
                // The first skip leaves the run that `start` is in if it already has colour `to`,
                // and the second goes on to the next pixel of colour `to`. For "..##..##", start 2
                // and black, the skips are 2 and 2, giving 6. Each is bounded by the pixels left,
                // so a row without such a change gives the width.
                uint32_t n = NaiveSkip(row.data(), start, static_cast<int>(to ^ 1), max);
                n += NaiveSkip(row.data(), start + n, static_cast<int>(to), max - n);
                ASSERT_EQ(FaxNextChange(row.data(), static_cast<uint32_t>(row.size()), width, start, to), start + n)
                    << "width " << width << " start " << start << " to " << to;
            }
        }
    }
}

// ---- FindNextEol ----------------------------------------------------------

struct EolResult {
    // 1 when the EOL is right at the position, 2 when something had to be passed over first, 0
    // when there is none.
    int16_t result;
    size_t bitPos;
};

// Calls FindNextEol at a bit position and gives back where it stopped, counted from the first bit
// of the data.
EolResult Eol(const Bytes &data, unsigned startBit) {
    std::vector<uint8_t> buf(data);
    const uint8_t *src = buf.data() + startBit / 8;
    uint16_t inbo = static_cast<uint16_t>(startBit % 8);
    // The length counts bytes from the one that holds the start bit, not from the start of the
    // buffer.
    const int16_t res = FindNextEol(&src, &inbo, static_cast<uint32_t>(buf.size() - startBit / 8));
    return {res, static_cast<size_t>(src - buf.data()) * 8 + inbo};
}

// The expected position is the bit after the EOL's final 1. Extra zeros belong to what is passed
// over: with four zeros in front, the EOL occupies bits 4 to 15, so the result is 2 and the
// position 16. The "no EOL" case has two runs of ten zeros, each one short of the eleven needed.
TEST(FindNextEol, EdgeCases) {
    struct EolCase {
        const char *name;
        BitWriter bits;
        unsigned start;
        int16_t result;
        size_t pos;
    };
    const EolCase cases[] = {
        {"an EOL at the position", BitWriter().add(EOL).add("1011"), 0, 1, 12},
        {"an EOL at bit 5", BitWriter().add("10110").add(EOL).add("1"), 5, 1, 17},
        {"four zero bits before it", BitWriter().add("0000").add(EOL).add("0110"), 0, 2, 16},
        {"fill bits and a damaged row before it", BitWriter().add("1101 0011 0000 0000 0").add(EOL), 0, 2, 29},
        {"more than eleven zeros before the 1", BitWriter().zeros(40).add("1"), 0, 2, 41},
        {"no EOL", BitWriter().add("0000000000101010 00000000011"), 0, 0, 0},
        {"an EOL whose last bit lies past the data", BitWriter().add("1111").zeros(12), 0, 0, 0},
        {"no data", BitWriter(), 0, 0, 0},
    };
    for (const EolCase &c : cases) {
        SCOPED_TRACE(c.name);
        const EolResult r = Eol(c.bits.bytes(), c.start);
        EXPECT_EQ(r.result, c.result);
        // Without an EOL the position must stay at the start, so `pos` is not used for those
        // cases.
        EXPECT_EQ(r.bitPos, c.result ? c.pos : c.start);
    }
}

TEST(FindNextEol, AgreesWithABitByBitSearch) {
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        Bytes data(rng() % 12);
        for (uint8_t &b : data) {
            // Bits are set with a chance from one in two down to one in thirteen, so that runs of
            // eleven zeros turn up in many rounds.
            b = 0;
            for (int k = 0; k < 8; ++k)
                if (rng() % (2 + round % 12) == 0) b |= static_cast<uint8_t>(1 << k);
        }
        const unsigned start = data.empty() ? 0 : static_cast<unsigned>(rng() % 8);
        const size_t nbits = data.size() * 8;
        // The first q >= start with bits q..q+10 zero and bit q+11 one.
        int16_t want = 0;
        size_t wantPos = start;
        // All twelve bits have to lie within the data; with fewer than twelve left, no EOL can be
        // found.
        for (size_t q = start; q + 12 <= nbits; ++q) {
            // Looks at the closing 1 first, then at the eleven zeros before it.
            bool eol = PixelAt(data.data(), q + 11) == 1;
            for (size_t k = 0; eol && k < 11; ++k) eol = PixelAt(data.data(), q + k) == 0;
            if (eol) {
                // Only a match at the very start counts as 1; the loop stops at the first match,
                // so later EOLs play no part.
                want = q == start ? 1 : 2;
                wantPos = q + 12;
                break;
            }
        }
        const EolResult r = Eol(data, start);
        ASSERT_EQ(r.result, want) << round;
        ASSERT_EQ(r.bitPos, wantPos) << round;
    }
}

}  // namespace
