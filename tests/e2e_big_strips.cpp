// Big compressed strips end to end: a single strip whose decoded rows are
// far more than the filter may hold is decoded in turns, a band of rows
// at a time, in bounded memory; restores into the strip decode it again
// from its start; damaged big strips count their damaged rows as a strip
// decoded whole does.  The pictures are written at test time and checked
// row by row as they arrive, never kept whole.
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

constexpr uint16_t kLzw = 5, kPackBits = 32773, kZstd = 50000;

// The picture: rows in groups of seven of one grey level each, with one
// byte of another level in every row at a place that moves from row to
// row, so that rows and places within them cannot be mistaken.  LZW makes
// long strings of it that cross rows, and bands.
void PictureRow(uint32_t width, uint32_t r, uint8_t *row) {
    const uint8_t v = static_cast<uint8_t>((r / 7) * 29 + 11);
    std::memset(row, v, width);
    row[(static_cast<uint64_t>(r) * 7919) % width] = static_cast<uint8_t>(v ^ 0x5A);
}

Bytes LzwPicture(uint32_t width, uint32_t length) {
    th::LzwWriter w;
    Bytes row(width);
    for (uint32_t r = 0; r < length; r++) {
        PictureRow(width, r, row.data());
        w.Put(row.data(), row.size());
    }
    return w.Finish();
}

// The picture with horizontal differencing (Predictor 2), in LZW.
Bytes LzwDifferencedPicture(uint32_t width, uint32_t length) {
    th::LzwWriter w;
    Bytes row(width), diff(width);
    for (uint32_t r = 0; r < length; r++) {
        PictureRow(width, r, row.data());
        diff[0] = row[0];
        for (uint32_t c = 1; c < width; c++) diff[c] = static_cast<uint8_t>(row[c] - row[c - 1]);
        w.Put(diff.data(), diff.size());
    }
    return w.Finish();
}

Bytes PackBitsPicture(uint32_t width, uint32_t length) {
    Bytes out, row(width);
    for (uint32_t r = 0; r < length; r++) {
        PictureRow(width, r, row.data());
        th::PackBitsRow(row.data(), row.size(), &out);
    }
    return out;
}

#if FLTIFF_WITH_ZSTD
constexpr int kZstdLevel = 1;

Bytes ZstdPicture(uint32_t width, uint32_t length) {
    return enc::ZstdRows(width, length, kZstdLevel, 0, [&](uint32_t r, uint8_t *row) { PictureRow(width, r, row); });
}
#endif

// A grey picture in one strip of `strip`: every row as written, in a
// band of a few MiB beside the compressed strip; a restore to a row of the
// strip read before decodes it again from its start and gives the same
// rows.
void ExpectBoundedAndRestorable(uint16_t compression, const Bytes &strip, uint32_t w, uint32_t h,
                                bool predictor = false) {
    constexpr uint32_t kMidRow = 12345, kNearEnd = 3, kRowsOnFromMid = 700;
    constexpr int kNearEndRestores = 2;
    th::Dir d = th::Image(w, h, 8, 1, 1, compression, h, {strip});
    if (predictor) d.entries.push_back(th::E(317, 3, {2}));
    const Bytes file = th::Build1(d);
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    {
        BigSession b(file, PictureRow, w, w);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        BigSession::Saves saves;
        ASSERT_NO_FATAL_FAILURE(b.ReadThroughSaving(kMidRow, h - kNearEnd, h, &saves));
        const uint64_t peak = FlPlatPeakBytes() - before;
        EXPECT_LE(peak, uint64_t{64} << 20) << "peak " << peak << ", compressed strip " << strip.size();
        // Back into the middle of the strip, across a few bands; then
        // forward to the band held last (decoded again), and within it.
        b.ExpectRestoresReadAgain(saves, kRowsOnFromMid, kNearEndRestores, h);
    }
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// 40,000 x 30,000 grey in one LZW strip: 1.2 GB of decoded rows, which the
// filter would have refused whole.
TEST(BigStrips, LzwGreyInOneStripDecodesInBoundedMemory) {
    ExpectBoundedAndRestorable(kLzw, LzwPicture(40000, 30000), 40000, 30000);
}

// The predictor is undone on the rows of the band held.
TEST(BigStrips, LzwWithPredictorInOneStrip) {
    ExpectBoundedAndRestorable(kLzw, LzwDifferencedPicture(20000, 16000), 20000, 16000, true);
}

// 20,000 x 20,000 grey, 400 MB decoded, in one PackBits strip and in one
// ZSTD strip (the library's memory, its window included, is the platform
// layer's and in the peak).
TEST(BigStrips, PackBitsGreyInOneStripDecodesInBoundedMemory) {
    ExpectBoundedAndRestorable(kPackBits, PackBitsPicture(20000, 20000), 20000, 20000);
}

TEST(BigStrips, ZstdGreyInOneStripDecodesInBoundedMemory) {
#if FLTIFF_WITH_ZSTD
    ExpectBoundedAndRestorable(kZstd, ZstdPicture(20000, 20000), 20000, 20000);
#else
    GTEST_SKIP() << "built without ZSTD";
#endif
}

// A one-strip grey image whose strip begins at the end of the directory
// and is counted `count` bytes, of which the file holds `held`.
Bytes StripAtEnd(uint32_t w, uint32_t h, uint16_t compression, const Bytes &strip, size_t held, uint32_t count) {
    return bigpic::StripsAfterDirectory(th::Image(w, h, 8, 1, 1, compression, h, {}), {strip}, {count}, held);
}

// Damaged big strips: rows are delivered as the data give them, and the
// damaged ones are counted in the section record, as for a strip decoded
// whole: from the first damaged row to the last, of the kind that stopped
// the decoding; the rows before it are the picture's.
TEST(BigStrips, DamagedStrips) {
    const uint32_t w = 8000, h = 4000;  // 32 MB decoded
    struct Case {
        std::string name;
        Bytes file;
        uint16_t kind;
    };
    std::vector<Case> cases;
    std::vector<std::pair<uint16_t, Bytes>> strips = {{kLzw, LzwPicture(w, h)}, {kPackBits, PackBitsPicture(w, h)}};
#if FLTIFF_WITH_ZSTD
    strips.push_back({kZstd, ZstdPicture(w, h)});
#endif
    for (const auto &[compression, strip] : strips) {
        const std::string codec = std::to_string(compression);
        const uint32_t n = static_cast<uint32_t>(strip.size());
        // The strip runs past the end of the file: the rows decoded from
        // the zeros read past its end are damaged.
        cases.push_back({codec + ": strip past the end of the file", StripAtEnd(w, h, compression, strip, n / 2, n),
                         FLDAMAGE_MISSING});
    }
    {
        // An LZW code no table holds half way: the rest of the strip is zeros.
        Bytes bad = LzwPicture(w, h);
        for (size_t i = bad.size() / 2; i < bad.size() / 2 + 4; i++) bad[i] = 0xFF;
        cases.push_back({"lzw bad code half way", th::Build1(th::Image(w, h, 8, 1, 1, kLzw, h, {bad})),
                         FLDAMAGE_LZW_CODE});
    }
    {
        // PackBits counted half its bytes: the runs end half way.
        const Bytes strip = PackBitsPicture(w, h);
        cases.push_back({"packbits strip counted short",
                         StripAtEnd(w, h, kPackBits, strip, strip.size(), static_cast<uint32_t>(strip.size() / 2)),
                         FLDAMAGE_PACKBITS_RUN});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BigSession b(c.file, PictureRow, w, w);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        b.ReadTo(h);
        EXPECT_EQ(b.sink.next, h);
        const FLSECTIONINFO info = b.Info();
        EXPECT_EQ(info.wDamage, c.kind);
        EXPECT_GT(info.dwRowsDamaged, 0u);
        EXPECT_EQ(info.dwLastDamagedRow, h - 1);
        EXPECT_EQ(info.dwRowsDamaged, h - info.dwFirstDamagedRow);
        EXPECT_GT(info.dwFirstDamagedRow, 0u);
        EXPECT_GE(b.sink.firstBad, info.dwFirstDamagedRow) << "a row before the damage is not the picture's";
    }
}

}  // namespace
