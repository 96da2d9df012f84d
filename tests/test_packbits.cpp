// PackBits decoder: runs, runs cut at a row's end, compressed bytes that
// end before the rows do, and whole strips.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flplat_test.h"
#include "flblock.h"
#include "tiffstrip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A block of exactly the bytes given (no slack: a read past them is caught
// by the sanitizers).
HGLOBAL BlockOf(const Bytes &b) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, b.size());
    GlobalLockGuard<uint8_t> p(h);
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return h;
}

// Decodes a strip of `rows` rows into a block of rows * rowBytes + slack
// bytes first filled with 0xAA; returns the rows.  (The slack after the
// rows is the decoder's scratch.)
Bytes DecodeStrip(const Bytes &cm, uint16_t rowBytes, uint16_t rows, size_t slack = 128) {
    HGLOBAL hCm = BlockOf(cm);
    const size_t unRoom = static_cast<size_t>(rowBytes) * rows + slack;
    HGLOBAL hUn = BlockOf(Bytes(unRoom, 0xAA));
    EXPECT_EQ(PbDeStrip(hCm, cm.size(), static_cast<uint32_t>(cm.size()), hUn, unRoom, rowBytes, rows), ST_OK);
    Bytes out(static_cast<size_t>(rowBytes) * rows);
    {
        GlobalLockGuard<uint8_t> p(hUn);
        std::memcpy(out.data(), p.get(), out.size());
    }
    GlobalFree(hCm);
    GlobalFree(hUn);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes Seq(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct StripCase {
    const char *name;
    Bytes cm;
    uint16_t rowBytes, rows;
    Bytes rowsOut;  // the expected rows, all of them
};

class PackBitsStrips : public ::testing::TestWithParam<StripCase> {};

TEST_P(PackBitsStrips, Decode) {
    const StripCase &c = GetParam();
    ASSERT_EQ(c.rowsOut.size(), static_cast<size_t>(c.rowBytes) * c.rows);
    EXPECT_EQ(DecodeStrip(c.cm, c.rowBytes, c.rows), c.rowsOut);
    // Row by row, each row exactly in place.
    Bytes rows(c.rowsOut.size() + 1, 0xAA);
    const uint8_t *src = c.cm.data();
    uint8_t *dst = rows.data();
    for (int r = 0; r < c.rows; r++) sUnpackBits(&src, c.cm.data() + c.cm.size(), &dst, c.rowBytes);
    EXPECT_EQ(rows, Cat({c.rowsOut, {0xAA}}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PackBitsStrips,
    ::testing::Values(
        StripCase{"ReplicateThenLiteral", {0xFD, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04}, 4, 2, {0, 0, 0, 0, 1, 2, 3, 4}},
        StripCase{"NoOpControlByte", {0x80, 0x00, 0x41}, 1, 1, {0x41}},
        StripCase{"LongestReplicate", {0x81, 0x55}, 128, 1, Bytes(128, 0x55)},
        StripCase{"LongestLiteral", Cat({{0x7F}, Seq(128, 1)}), 128, 1, Seq(128, 1)},
        // A replicate run crossing the row's end consumes its byte whole.
        StripCase{"ReplicateCutAtRowEnd", {0xFD, 0xAA, 0x00, 0x07}, 3, 2, {0xAA, 0xAA, 0xAA, 0x07, 0, 0}},
        // A cut literal run leaves its other bytes in the source: 0x01, the
        // third literal byte, is read as the next row's control byte.
        StripCase{"LiteralCutAtRowEnd", {0x02, 0x11, 0x22, 0x01, 0x33, 0x44}, 2, 2, {0x11, 0x22, 0x33, 0x44}},
        StripCase{"LiteralCutThenControl", {0x02, 0x11, 0x22, 0xFF, 0x66}, 2, 2, {0x11, 0x22, 0x66, 0x66}},
        StripCase{"RowsPastTheDataAreZero", {0xFE, 0x09}, 3, 3, {9, 9, 9, 0, 0, 0, 0, 0, 0}},
        StripCase{"DataEndsInALiteral", {0x05, 0x01, 0x02}, 4, 2, {1, 2, 0, 0, 0, 0, 0, 0}},
        StripCase{"DataEndsAfterAReplicateControl", {0x00, 0x07, 0xFB}, 3, 1, {7, 0, 0}},
        StripCase{"NoData", {}, 2, 2, {0, 0, 0, 0}},
        StripCase{"OnlyNoOps", {0x80, 0x80, 0x80}, 2, 1, {0, 0}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Positions after each row: a cut literal stops in the middle of its bytes.
TEST(PackBitsRows, PositionsAdvance) {
    const Bytes cm = {0x02, 0x11, 0x22, 0x33, 0xFE, 0x44};
    const uint8_t *src = cm.data();
    Bytes out(5, 0xAA);
    uint8_t *dst = out.data();
    EXPECT_EQ(sUnpackBits(&src, cm.data() + cm.size(), &dst, 2), ST_OK);
    EXPECT_EQ(src, cm.data() + 3);
    EXPECT_EQ(dst, out.data() + 2);
    // 0x33: a literal of 52 bytes, only 2 there; the row is filled with 0.
    EXPECT_EQ(sUnpackBits(&src, cm.data() + cm.size(), &dst, 3), ST_OK);
    EXPECT_EQ(src, cm.data() + cm.size());
    EXPECT_EQ(dst, out.data() + 5);
    EXPECT_EQ(out, (Bytes{0x11, 0x22, 0xFE, 0x44, 0x00}));
}

TEST(PackBitsRows, WideRow) {
    // A row of 40,000 bytes: 312 replicate runs of 128 and a literal of 64.
    Bytes cm;
    for (int i = 0; i < 312; i++) cm.insert(cm.end(), {0x81, static_cast<uint8_t>(i)});
    cm.push_back(63);
    const Bytes lit = Seq(64, 5);
    cm.insert(cm.end(), lit.begin(), lit.end());
    Bytes want;
    for (int i = 0; i < 312; i++) want.insert(want.end(), 128, static_cast<uint8_t>(i));
    want.insert(want.end(), lit.begin(), lit.end());
    ASSERT_EQ(want.size(), 40000u);
    EXPECT_EQ(DecodeStrip(cm, 40000, 1), want);
    // Through sUnpackBits nothing is written past the row.
    Bytes row(40000 + 32, 0xAA);
    const uint8_t *src = cm.data();
    uint8_t *dst = row.data();
    sUnpackBits(&src, cm.data() + cm.size(), &dst, 40000);
    EXPECT_EQ(row, Cat({want, Bytes(32, 0xAA)}));
    EXPECT_EQ(src, cm.data() + cm.size());
}

// A test encoder that packs each row by itself.
Bytes PackRow(const uint8_t *p, size_t n) {
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) run++;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && p[i + lit] == p[i + lit + 1])) lit++;
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
    return out;
}

TEST(PackBitsRows, RoundTripAndEveryTruncation) {
    std::mt19937 rng(3);
    const uint16_t rowBytes = 300, rows = 20;
    Bytes pixels(static_cast<size_t>(rowBytes) * rows);
    for (size_t i = 0; i < pixels.size();) {
        const size_t run = 1 + rng() % 200;
        const uint8_t v = static_cast<uint8_t>(rng());
        const bool flat = rng() % 2;
        for (size_t k = 0; k < run && i < pixels.size(); k++, i++) pixels[i] = flat ? v : static_cast<uint8_t>(rng());
    }
    Bytes cm;
    for (int r = 0; r < rows; r++) {
        const Bytes row = PackRow(pixels.data() + static_cast<size_t>(r) * rowBytes, rowBytes);
        cm.insert(cm.end(), row.begin(), row.end());
    }
    EXPECT_EQ(DecodeStrip(cm, rowBytes, rows), pixels);
    for (size_t cut = 0; cut < cm.size(); cut += 7) {
        const Bytes out = DecodeStrip(Bytes(cm.begin(), cm.begin() + static_cast<long>(cut)), rowBytes, rows);
        // Correct up to somewhere, 0 from some point on, untouched slack.
        size_t n = 0;
        while (n < pixels.size() && out[n] == pixels[n]) n++;
        size_t z = pixels.size();
        while (z > n && out[z - 1] == 0) z--;
        EXPECT_LE(z - n, 128u) << cut;  // at most the one run cut short
    }
}

// A plain reference of the row semantics, byte by byte.
Bytes ReferenceRows(const Bytes &cm, size_t rowBytes, size_t rows) {
    Bytes out;
    size_t at = 0;
    for (size_t r = 0; r < rows; r++) {
        Bytes row;
        while (row.size() < rowBytes && at < cm.size()) {
            const int n = static_cast<int8_t>(cm[at++]);
            if (n >= 0) {
                for (int i = 0; i <= n && row.size() < rowBytes && at < cm.size(); i++) row.push_back(cm[at++]);
                if (row.size() < rowBytes && at >= cm.size()) break;
            } else if (n != -128) {
                if (at >= cm.size()) break;
                const uint8_t b = cm[at++];
                for (int i = 0; i < 1 - n && row.size() < rowBytes; i++) row.push_back(b);
            }
        }
        row.resize(rowBytes, 0);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Random bytes as a strip, in rows of many lengths: the decoder agrees
// with the reference.
TEST(PackBitsRows, RandomStripsAgreeWithAReference) {
    std::mt19937 rng(9);
    for (int k = 0; k < 400; k++) {
        Bytes cm(rng() % 3000);
        for (auto &b : cm) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 + rng() % 128 : rng());
        const uint16_t rowBytes = static_cast<uint16_t>(1 + rng() % (k % 2 ? 40 : 700));
        const uint16_t rows = static_cast<uint16_t>(1 + rng() % 30);
        ASSERT_EQ(DecodeStrip(cm, rowBytes, rows, k % 3 == 0 ? 0 : 128), ReferenceRows(cm, rowBytes, rows)) << k;
    }
}

// Rows that would pass the end of the receiving block are not written.
TEST(PackBitsRows, RowsBeyondTheBlock) {
    HGLOBAL hCm = BlockOf({0xFD, 0x01, 0xFD, 0x02, 0xFD, 0x03});
    HGLOBAL hUn = BlockOf(Bytes(9, 0xAA));  // two rows of 4 and one byte
    EXPECT_EQ(PbDeStrip(hCm, 6, 6, hUn, 9, 4, 3), ST_OK);
    {
        GlobalLockGuard<uint8_t> p(hUn);
        EXPECT_EQ(Bytes(p.get(), p.get() + 9), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 0xAA}));
    }
    // A byte count larger than the block is bounded by the block.
    EXPECT_EQ(PbDeStrip(hCm, 6, 1000, hUn, 9, 4, 2), ST_OK);
    GlobalFree(hCm);
    GlobalFree(hUn);
}

TEST(PackBitsRows, LockFailures) {
    HGLOBAL hCm = BlockOf({0xFD, 0x01});
    HGLOBAL hUn = BlockOf(Bytes(4, 0xAA));
    FlPlatFailLock(1);
    EXPECT_EQ(PbDeStrip(hCm, 2, 2, hUn, 4, 4, 1), ST_NOMEM);
    FlPlatFailLock(2);
    EXPECT_EQ(PbDeStrip(hCm, 2, 2, hUn, 4, 4, 1), ST_NOMEM);
    FlPlatFailLock(0);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    {
        GlobalLockGuard<uint8_t> p(hUn);
        EXPECT_EQ(Bytes(p.get(), p.get() + 4), Bytes(4, 0)) << "rows get a defined content";
    }
    GlobalFree(hCm);
    GlobalFree(hUn);
}

}  // namespace
