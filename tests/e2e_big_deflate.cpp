// Big Deflate strips end to end: a single strip whose decoded rows are
// more than the filter decodes whole is decoded in turns by the filter's
// own zlib decoder, a band of rows at a time, in bounded memory; the rows
// are those of the picture compressed (and those of the same picture in
// small strips, decoded whole); a restore into the strip decodes it again
// from its start; damaged big strips deliver the rows before the damage
// and count the damaged ones in the section record.  The pictures are
// written at test time and checked row by row as they arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bigsession.h"
#include "codecwrite.h"
#include "flplat_test.h"
#include "streamfix.h"

namespace {

using namespace sx;
using bigpic::BigSession;

#if FLTIFF_WITH_DEFLATE

constexpr uint16_t kDeflate = 8, kAdobeDeflate = 32946;
constexpr uint16_t kSpp = 3;

// An RGB picture with smooth ramps, blocks and scattered single pixels,
// so that the encoder uses literals, matches within a row and matches a
// row back (18,000 bytes: far into the 32 KiB history), in dynamic
// blocks.
void PictureRow(uint32_t width, uint32_t r, uint8_t *row) {
    for (uint32_t x = 0; x < width; x++) {
        uint8_t *p = row + static_cast<size_t>(x) * kSpp;
        const uint32_t base = (x * 3 + r) / 5;
        p[0] = static_cast<uint8_t>(base);
        p[1] = static_cast<uint8_t>(base + (r / 7) * 13);
        p[2] = static_cast<uint8_t>(((x >> 4) ^ (r >> 3)) & 0x3F);
        const uint32_t h = (x * 2654435761u) ^ (r * 40503u);
        if ((h >> 7) % 53 == 0) p[h % 3] = static_cast<uint8_t>(h >> 24);
    }
}

// Horizontal differencing of 8-bit samples.
void Difference(uint8_t *row, size_t bytes) {
    for (size_t i = bytes; i-- > kSpp;) row[i] = static_cast<uint8_t>(row[i] - row[i - kSpp]);
}

// The picture's rows first to last (differenced with the predictor), in
// strips of rps rows, each compressed by itself.
std::vector<Bytes> Strips(uint32_t width, uint32_t length, uint32_t rps, bool predictor, int level) {
    const size_t bpr = static_cast<size_t>(width) * kSpp;
    std::vector<Bytes> strips;
    Bytes raw;
    for (uint32_t y = 0; y < length; y += rps) {
        const uint32_t rows = std::min(rps, length - y);
        raw.assign(bpr * rows, 0);
        for (uint32_t r = 0; r < rows; r++) {
            PictureRow(width, y + r, raw.data() + r * bpr);
            if (predictor) Difference(raw.data() + r * bpr, bpr);
        }
        strips.push_back(enc::DeflateZlib(raw, level));
    }
    return strips;
}

th::Dir Dir(uint32_t width, uint32_t length, uint16_t compression, uint32_t rps, bool predictor,
            std::vector<Bytes> strips) {
    th::Dir d = th::Image(width, length, 8, kSpp, 2, compression, rps, std::move(strips));
    if (predictor) d.entries.push_back(th::E(317, kShort, {2}));
    return d;
}

// 6000 x 4000 RGB (72 MB decoded) in one strip, with and without the
// predictor, in both Deflate compressions: every row is the picture's, in
// far less memory than the strip; the same picture in 16-row strips,
// decoded whole, gives the same rows; a restore to a row read before gives
// the same rows again.
TEST(BigDeflate, OneStripDecodesInBoundedMemory) {
    const uint32_t w = 6000, h = 4000;
    struct Case {
        uint16_t compression;
        bool predictor;
        int level;
    };
    for (const Case c : {Case{kDeflate, false, 1}, Case{kAdobeDeflate, true, 6}}) {
        SCOPED_TRACE("Compression " + std::to_string(c.compression) + (c.predictor ? " with predictor" : ""));
        const std::vector<Bytes> strip = Strips(w, h, h, c.predictor, c.level);
        const Bytes file = th::Build1(Dir(w, h, c.compression, h, c.predictor, strip));
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        {
            BigSession b(file, PictureRow, w, static_cast<size_t>(w) * kSpp);
            ASSERT_EQ(b.s.open(), 0);
            b.s.section();
            b.ReadTo(1777);
            ASSERT_EQ(b.sink.next, 1777u);
            const tiff_save_data mid = b.s.save();
            b.ReadTo(h);
            EXPECT_EQ(b.sink.next, h);
            EXPECT_EQ(b.sink.bad, 0u) << "first bad row " << b.sink.firstBad;
            const uint64_t peak = FlPlatPeakBytes() - before;
            EXPECT_LE(peak, uint64_t{64} << 20) << "peak " << peak << ", compressed strip " << strip[0].size();
            EXPECT_LT(peak, strip[0].size() + (uint64_t{8} << 20)) << "peak " << peak;
            EXPECT_EQ(b.Info().dwRowsDamaged, 0u);

            b.Restore(mid, 1777);
            b.ReadTo(1777 + 900);
            EXPECT_EQ(b.sink.next, 1777u + 900);
            EXPECT_EQ(b.sink.bad, 0u) << "first bad row after the restore " << b.sink.firstBad;
            EXPECT_EQ(b.Info().dwRowsDamaged, 0u);
        }
        EXPECT_EQ(FlPlatLiveBytes(), before);

        // The same rows from small strips, decoded whole.
        BigSession small(th::Build1(Dir(w, h, c.compression, 16, c.predictor, Strips(w, h, 16, c.predictor, c.level))),
                         PictureRow, w, static_cast<size_t>(w) * kSpp);
        ASSERT_EQ(small.s.open(), 0);
        small.s.section();
        small.ReadTo(h);
        EXPECT_EQ(small.sink.next, h);
        EXPECT_EQ(small.sink.bad, 0u) << "first bad row " << small.sink.firstBad;
    }
}

// Damaged big strips: the rows before the damage are the picture's, and
// the damaged rows are counted in the section record with the kind of
// damage.
TEST(BigDeflate, DamagedStripsCountTheirRows) {
    const uint32_t w = 3000, h = 2500;  // 22.5 MB decoded
    const Bytes strip = Strips(w, h, h, false, 6)[0];
    struct Case {
        const char *name;
        Bytes file;
        uint16_t kind;
        bool rowsWhole;            // every row is the picture's (the damage is known only at the end)
    };
    std::vector<Case> cases;
    {
        Bytes cut(strip.begin(), strip.begin() + static_cast<long>(strip.size() / 2));
        cases.push_back({"stream cut half way", th::Build1(Dir(w, h, kDeflate, h, false, {cut})), FLDAMAGE_DEFLATE, false});
    }
    {
        // The strip runs past the end of the file: its offset is the
        // file's end, half of it follows.
        const Bytes file = bigpic::StripsAfterDirectory(Dir(w, h, kDeflate, h, false, {}), {strip},
                                                        {static_cast<uint32_t>(strip.size())}, strip.size() / 2);
        cases.push_back({"strip past the end of the file", file, FLDAMAGE_MISSING, false});
    }
    {
        // Bytes changed half way: the decoding goes wrong there and breaks
        // off where the codes stop making sense (or the checksum fails).
        Bytes bad = strip;
        for (size_t i = bad.size() / 2; i < bad.size() / 2 + 64; i++) bad[i] = static_cast<uint8_t>(i * 37);
        cases.push_back({"codes changed half way", th::Build1(Dir(w, h, kDeflate, h, false, {bad})), FLDAMAGE_DEFLATE, false});
    }
    {
        Bytes bad = strip;
        bad.back() ^= 0x01;
        cases.push_back({"checksum wrong", th::Build1(Dir(w, h, kDeflate, h, false, {bad})), FLDAMAGE_DEFLATE, true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        BigSession b(c.file, PictureRow, w, static_cast<size_t>(w) * kSpp);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        b.ReadTo(h);
        EXPECT_EQ(b.sink.next, h);
        EXPECT_LE(FlPlatPeakBytes() - before, uint64_t{32} << 20);
        const FLSECTIONINFO info = b.Info();
        EXPECT_EQ(info.wDamage, c.kind);
        EXPECT_GT(info.dwRowsDamaged, 0u);
        EXPECT_EQ(info.dwLastDamagedRow, h - 1);
        EXPECT_EQ(info.dwRowsDamaged, h - info.dwFirstDamagedRow);
        if (c.rowsWhole) {
            EXPECT_EQ(b.sink.bad, 0u) << "first bad row " << b.sink.firstBad;
        } else {
            // The rows before the damage are whole; the damage is found
            // where it is or after it, and every row from there on counts.
            EXPECT_GT(b.sink.firstBad, h / 4);
            EXPECT_LT(b.sink.firstBad, h * 3 / 4);
            EXPECT_GE(info.dwFirstDamagedRow, b.sink.firstBad);
        }
    }
}

#else

TEST(BigDeflate, NeedsDeflate) { GTEST_SKIP() << "built without Deflate"; }

#endif

}  // namespace
