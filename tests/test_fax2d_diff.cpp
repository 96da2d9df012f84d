// Decomp2d against the bit-by-bit reference decoder (faxref.h): over random
// rows coded against random reference rows, whole or damaged, and over
// random bits, both give the same row bytes, status, position and
// end-of-data flag.  Undamaged rows also decode to the row coded.
#include <gtest/gtest.h>

#include <cstdlib>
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

using Pixels = std::vector<int>;

// The first changing element after pixel `from` (-1: before the row) of
// colour `want` (-1: either); the pixel before the row counts as white.
int NextChange(const Pixels &r, int from, int want) {
    const int w = static_cast<int>(r.size());
    for (int x = from + 1; x < w; ++x) {
        // White before the row means that a black first pixel is itself a changing element, at 0.
        const int prev = x == 0 ? 0 : r[x - 1];
        if (r[x] != prev && (want < 0 || r[x] == want)) return x;
    }
    // With no change left, the answer is the imaginary element just past the last pixel.
    return w;
}

// Codes `cur` against `ref` with pass, vertical and horizontal modes.
void Encode2d(const Pixels &cur, const Pixels &ref, BitWriter &w) {
    // Indexed by a1 - b1 + 3, from three pixels left of b1 to three right of it. With a1 at 9 and
    // b1 at 10 the index is 2, which gives "010".
    static const char *const vert[7] = {"0000010", "000010", "010", "1", "011", "000011", "0000011"};
    const int width = static_cast<int>(cur.size());
    // a0 starts before the row, at -1, so that a change at pixel 0 can still be found to its
    // right. The colour starts as white.
    int a0 = -1, c = 0;
    while (a0 < width) {
        const int a1 = NextChange(cur, a0, -1);
        // b1 is the next reference element that changes to the colour opposite to a0's, and b2 the
        // one after it. When b1 is already the row's end, b2 is too.
        const int b1 = NextChange(ref, a0, 1 - c);
        const int b2 = b1 < width ? NextChange(ref, b1, c) : width;
        // The test is strict: with b2 directly above a1 the pass code is not used and the vertical
        // or horizontal mode takes over.
        if (b2 < a1) {
            w.add("0001");
            // Only a0 moves. The colour is kept, because the run in progress goes on below b2.
            a0 = b2;
        } else if (std::abs(a1 - b1) <= 3) {
            w.add(vert[a1 - b1 + 3]);
            a0 = a1;
            c ^= 1;
        } else {
            const int a2 = a1 < width ? NextChange(cur, a1, -1) : width;
            w.add("001");
            // The first run of a row is counted from pixel 0, not from -1: with a1 at 5 it is 5
            // long.
            w.add(RunCodes(c, static_cast<uint32_t>(a1 - (a0 < 0 ? 0 : a0))));
            w.add(RunCodes(1 - c, static_cast<uint32_t>(a2 - a1)));
            // Two runs were coded, one of each colour, so a0 has the same colour after them and
            // `c` is left alone. If a1 was the row's end, the second run has length 0.
            a0 = a2;
        }
    }
}

// `changeEvery` is the mean distance between colour changes and must be at least 1, as it is used
// as a divisor. The first colour is random too, so rows can begin black.
Pixels RandomRow(std::mt19937 &rng, int width, int changeEvery) {
    Pixels r(static_cast<size_t>(width));
    int c = static_cast<int>(rng() % 2);
    for (int i = 0; i < width; ++i) {
        if (rng() % static_cast<unsigned>(changeEvery) == 0) c ^= 1;
        r[static_cast<size_t>(i)] = c;
    }
    return r;
}

// A row like `ref`: its edges moved by up to `spread` pixels, some pixels
// changed.
Pixels NearRow(std::mt19937 &rng, const Pixels &ref, int spread) {
    // Edges are looked up in `ref` while the changes go into this copy, so moving one edge does
    // not hide or add others further on.
    Pixels r = ref;
    const int width = static_cast<int>(ref.size());
    for (int x = 1; x < width; ++x) {
        if (ref[static_cast<size_t>(x)] != ref[static_cast<size_t>(x - 1)] && spread > 0) {
            // A shift from -spread to +spread. The callers' spreads go up to 5, beyond the three
            // pixels a vertical code can express, so some edges need horizontal codes.
            const int d = static_cast<int>(rng() % static_cast<unsigned>(2 * spread + 1)) - spread;
            for (int k = 0; k < std::abs(d); ++k) {
                // A positive shift gives the pixels from x on the colour to the left of the edge,
                // moving it right; a negative one gives the pixels before x the colour to its
                // right, moving it left.
                const int at = d > 0 ? x + k : x - 1 - k;
                if (at >= 0 && at < width) r[static_cast<size_t>(at)] = d > 0 ? ref[static_cast<size_t>(x - 1)]
                                                                               : ref[static_cast<size_t>(x)];
            }
        }
    }
    // In a third of the rows, up to three stretches of 1 to 80 pixels are painted over, adding or
    // removing whole runs.
    if (rng() % 3 == 0) {
        const int n = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
            const int at = static_cast<int>(rng() % static_cast<unsigned>(width));
            const int len = 1 + static_cast<int>(rng() % 80);
            const int col = static_cast<int>(rng() % 2);
            for (int x = at; x < at + len && x < width; ++x) r[static_cast<size_t>(x)] = col;
        }
    }
    return r;
}

Bytes BytesOf(const Pixels &p) {
    // Leftmost pixel in the highest bit, black as 1. The unused bits of the last byte stay 0, so
    // rows can be compared byte by byte.
    Bytes b((p.size() + 7) / 8, 0);
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i]) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return b;
}

// The common form in which both decoders' results are compared. The row is kept as bytes, so a
// stray bit beyond the width in the last byte would count as a difference too.
struct Outcome {
    int16_t status;
    Bytes row;
    size_t pos;
    bool endOfData;
};

Outcome Decode(const Bytes &data, unsigned startBit, const Bytes &ref, uint16_t width) {
    // Each buffer is exactly as long as it must be, so that the sanitizer
    // build catches a read or write past it.
    std::unique_ptr<uint8_t[]> src(new uint8_t[data.size() ? data.size() : 1]);
    // Skipped for empty data, whose pointer may be null; memcpy may not be given one even for zero
    // bytes.
    if (!data.empty()) std::memcpy(src.get(), data.data(), data.size());
    const size_t rowBytes = (width + 7u) / 8u;
    std::unique_ptr<uint8_t[]> refRow(new uint8_t[rowBytes]);
    std::memcpy(refRow.get(), ref.data(), rowBytes);
    // The trailing parentheses zero the row, so it starts out white like the one handed to the
    // reference decoder.
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]());
    auto proc = std::make_unique<PROCtag>();
    const uint8_t *p = src.get() + startBit / 8;
    uint16_t inbo = static_cast<uint16_t>(startBit % 8);
    const Luts &l = TheLuts();
    Outcome o;
    o.status = Decomp2d(proc.get(), VwTiffInit.wlen, VwTiffInit.blen, l.white.data(), l.black.data(), &p, &inbo,
                        src.get() + data.size(), row.get(), width, refRow.get());
    o.row.assign(row.get(), row.get() + rowBytes);
    o.pos = static_cast<size_t>(p - src.get()) * 8 + inbo;
    o.endOfData = proc->VwData.save_data.bEndOfData != 0;
    return o;
}

// Runs the reference decoder on the same input. It keeps its position as a single bit count, so
// nothing has to be split or joined as in Decode.
Outcome Reference(const Bytes &data, unsigned startBit, const Bytes &ref, uint16_t width) {
    Outcome o;
    o.row.assign((width + 7u) / 8u, 0);
    uint64_t pos = startBit;
    bool end = false;
    o.status = faxref::TwoDRow(data.data(), data.size(), &pos, o.row.data(), width, ref.data(), &end);
    o.pos = static_cast<size_t>(pos);
    o.endOfData = end;
    return o;
}

// Random uncompressed-mode codes, ending (mostly) with an exit code.
std::string Uncompressed(std::mt19937 &rng) {
    std::string s = "0000001111";
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
        // Zero to four zeros and a 1 give white pixels and a black one; five give five white
        // pixels.
        const unsigned z = rng() % 6;
        s += std::string(z, '0') + "1";
    }
    // In three cases of four an exit follows: six to ten zeros, a 1 and the colour bit. Otherwise
    // whatever comes after the splice is still read as uncompressed codes.
    if (rng() % 4) s += std::string(6 + rng() % 5, '0') + "1" + (rng() % 2 ? "1" : "0");
    return s;
}

// Cycles through narrow rows, rows of whole bytes, widths one below, at and one above a multiple
// of 64, where make-up codes come in, and wide rows.
int WidthFor(std::mt19937 &rng, int round) {
    switch (round % 6) {
    case 0: return 1 + static_cast<int>(rng() % 70);
    case 1: return 1 + static_cast<int>(rng() % 300);
    case 2: return 8 * (1 + static_cast<int>(rng() % 40));      // whole bytes
    case 3: return 64 * (1 + static_cast<int>(rng() % 8)) - 1 + static_cast<int>(rng() % 3);
    case 4: return 1700 + static_cast<int>(rng() % 900);
    default: return 2480;
    }
}

}  // namespace

TEST(Decomp2dDiff, WholeAndDamagedRowsDecodeAsTheReference) {
    std::mt19937 rng(2024);
    // Counts the rows that were also checked against the pixels they were coded from.
    int exact = 0;
    for (int round = 0; round < 12000; ++round) {
        const int width = WidthFor(rng, round);
        static const int kEvery[] = {2, 5, 17, 60, 400};
        const Pixels ref = RandomRow(rng, width, kEvery[rng() % 5]);
        // One row in four has nothing to do with its reference; the others resemble it, so that
        // pass and vertical codes occur often.
        const Pixels cur = rng() % 4 == 0 ? RandomRow(rng, width, kEvery[rng() % 5])
                                          : NearRow(rng, ref, static_cast<int>(rng() % 6));
        BitWriter w;
        const unsigned startBit = rng() % 8;
        // Random bits before the row, so that it need not begin at a byte boundary. They lie in
        // front of the start position and must not affect the result.
        for (unsigned i = 0; i < startBit; ++i) w.add(rng() % 2 ? "1" : "0");
        Encode2d(cur, ref, w);
        // Includes the leading bits, which makes it the position expected after an undamaged row.
        const size_t coded = w.size();
        // Widths repeat every six rounds and damage every five, so each kind of damage meets each
        // kind of width.
        const int damage = round % 5;  // 0: the row as coded
        std::vector<int> &bits = w.bits;
        if (damage == 1) {
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < flips && coded > startBit; ++k) {
                // Only bits of the row itself are flipped, never the leading ones. Two flips can
                // hit the same bit and cancel out.
                bits[startBit + rng() % (coded - startBit)] ^= 1;
            }
        } else if (damage == 2) {
            // Cuts the row anywhere from its first bit to its end; the + 1 makes the uncut row one
            // of the choices.
            bits.resize(startBit + rng() % (coded - startBit + 1));
        } else if (damage == 3) {
            // Codes the row decoders take specially, spliced in.
            const size_t at = startBit + rng() % (coded - startBit + 1);
            std::string extra;
            switch (rng() % 4) {
            // One EOL is passed over within a row, while the next choice, two of them, marks the
            // end of the data. The last choice puts a 1 after 1 to 14 zeros, which may or may not
            // form a code where it lands.
            case 0: extra = "000000000001"; break;
            case 1: extra = "000000000001000000000001"; break;
            case 2: extra = Uncompressed(rng); break;
            default: extra = std::string(1 + rng() % 14, '0') + "1"; break;
            }
            std::vector<int> ins;
            for (char ch : extra) ins.push_back(ch - '0');
            bits.insert(bits.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        } else if (damage == 4) {
            // Adds up to 63 bits after the row. They must change neither the row nor the status,
            // so these rounds count as exact too.
            const size_t n = rng() % 64;
            for (size_t k = 0; k < n; ++k) bits.push_back(static_cast<int>(rng() % 3 == 0));
        }
        const Bytes data = w.bytes();
        const Bytes refBytes = BytesOf(ref);
        const uint16_t wd = static_cast<uint16_t>(width);
        const Outcome want = Reference(data, startBit, refBytes, wd);
        const Outcome got = Decode(data, startBit, refBytes, wd);
        ASSERT_EQ(got.status, want.status) << "round " << round << " width " << width;
        ASSERT_EQ(got.row, want.row) << "round " << round << " width " << width;
        ASSERT_EQ(got.pos, want.pos) << "round " << round << " width " << width;
        ASSERT_EQ(got.endOfData, want.endOfData) << "round " << round;
        if (damage == 0 || damage == 4) {
            ASSERT_EQ(got.status, 0) << "round " << round << " width " << width;
            ASSERT_EQ(got.row, BytesOf(cur)) << "round " << round << " width " << width;
            if (damage == 0) {
                // Only the row as coded is held to this position directly; with bits added behind
                // it, the position is compared with the reference decoder's alone.
                ASSERT_EQ(got.pos, coded) << "round " << round;
            }
            ++exact;
        }
    }
    // Two of the five kinds of damage are counted, 4800 of 12000 rounds, so this catches a change
    // that leaves the direct check with too few rows.
    EXPECT_GT(exact, 4000);
}

// The bits are not built from codes, so nothing is said about which rows should succeed; the two
// decoders only have to agree on all four results.
TEST(Decomp2dDiff, RandomBitsDecodeAsTheReference) {
    std::mt19937 rng(77);
    for (int round = 0; round < 20000; ++round) {
        const int width = WidthFor(rng, round);
        const Pixels ref = RandomRow(rng, width, 1 + static_cast<int>(rng() % 100));
        BitWriter w;
        const size_t nbits = rng() % 600;
        // Ranges from 2 to 7, from evenly mixed bits to ones with long runs of zeros.
        const unsigned ones = 2 + round % 6;  // 1 bits are one in `ones`
        for (size_t i = 0; i < nbits; ++i) w.add(rng() % ones == 0 ? "1" : "0");
        const Bytes data = w.bytes();
        // Empty data has no byte for a bit offset to point into, so those rounds start at bit 0.
        const unsigned startBit = data.empty() ? 0 : rng() % 8;
        const Bytes refBytes = BytesOf(ref);
        const uint16_t wd = static_cast<uint16_t>(width);
        const Outcome want = Reference(data, startBit, refBytes, wd);
        const Outcome got = Decode(data, startBit, refBytes, wd);
        ASSERT_EQ(got.status, want.status) << "round " << round;
        ASSERT_EQ(got.row, want.row) << "round " << round;
        ASSERT_EQ(got.pos, want.pos) << "round " << round;
        ASSERT_EQ(got.endOfData, want.endOfData) << "round " << round;
    }
}
