// Big JPEG strips end to end: a strip whose decoded rows are more than the
// filter holds at once is decoded in turns, libjpeg's decompressor kept
// from band to band, in bounded memory that counts libjpeg's own; a
// restore into the strip decodes it again from its start; damaged big
// strips count their damaged rows; a small stream that claims a huge
// picture of several scans is stopped before libjpeg takes the memory.
// The pictures are written at test time and checked row by row as they
// arrive (against libjpeg's own decoding, by a hash of each row).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bigsession.h"
#include "flplat_test.h"
#include "jpegwrite.h"
#include "streamfix.h"

namespace {

using namespace sx;

constexpr uint16_t kJpeg = 7, kJpegTables = 347, kUndefined = 7, kYCbCrSubsampling = 530;

#if FLTIFF_WITH_JPEG

uint64_t RowHash(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Smooth gradients with a little noise, made a row at a time.
void PictureRow(uint32_t w, uint32_t y, int comps, uint8_t *row) {
    uint32_t seed = y * 2654435761u;
    for (uint32_t x = 0; x < w; x++) {
        seed = seed * 1103515245u + 12345u;
        for (int k = 0; k < comps; k++)
            row[static_cast<size_t>(x) * comps + k] =
                static_cast<uint8_t>(((x / 3) * (k + 1) + (y / 2) * (3 - k) + ((seed >> 16) & 7)) & 0xFF);
    }
}

using Stream = enc::JpegStream;

constexpr int kQuality = 80;

// The picture (its rows from `shift` on) as one abbreviated stream and its
// tables, as libtiff writes a strip: grey, or RGB as YCbCr with the chroma
// halved both ways.
Stream Encode(uint32_t w, uint32_t h, int comps, bool progressive, uint32_t shift = 0) {
    enc::JpegParams p = enc::GreyOrYCbCr(w, h, comps, kQuality);
    p.abbreviated = true;
    p.progressive = progressive;
    return enc::WriteJpeg(p, [&](uint32_t y, uint8_t *row) { PictureRow(w, y + shift, comps, row); });
}

// libjpeg's own decoding of the stream, a hash for each row.
std::vector<uint64_t> Reference(const Stream &s, uint32_t w, int comps) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, s.tables.data(), s.tables.size());
    jpeg_read_header(&d, FALSE);
    jpeg_mem_src(&d, s.stream.data(), s.stream.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    std::vector<uint64_t> rows;
    Bytes row(static_cast<size_t>(w) * comps);
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&d, &p, 1);
        rows.push_back(RowHash(row.data(), row.size()));
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rows;
}

// One strip of the stream, its tables in JPEGTables; the strip is counted
// `count` bytes (its own size when 0), of which the file holds `held`.
Bytes File(uint32_t w, uint32_t h, int comps, const Stream &s, size_t held = SIZE_MAX, uint32_t count = 0) {
    const Bytes strip(s.stream.begin(), s.stream.begin() + static_cast<long>(std::min(held, s.stream.size())));
    th::Dir d = th::Image(w, h, 8, static_cast<uint16_t>(comps), comps == 3 ? 6 : 1, kJpeg, h, {strip});
    d.entries.push_back(th::Raw(kJpegTables, kUndefined, static_cast<uint32_t>(s.tables.size()), s.tables));
    if (comps == 3) d.entries.push_back(th::E(kYCbCrSubsampling, kShort, {2, 2}));
    if (count == 0) return th::Build1(d);
    // The strip last in the file, its count beyond what the file holds.
    return bigpic::StripsAfterDirectory(d, {strip}, {count}, strip.size());
}

// A host's sink that checks each row against the reference's hash as it
// arrives (rows from zerosFrom on against zeros) and keeps none.
struct HashSink : hostkit::Sink {
    const std::vector<uint64_t> *want = nullptr;
    size_t rowBytes = 0;
    uint32_t next = 0, stopAt = 0xFFFFFFFFu, bad = 0, firstBad = 0xFFFFFFFFu;
    uint64_t zeroHash = 0;
    void Row(const uint8_t *row, size_t bytes) override {
        const uint64_t h = RowHash(row, bytes);
        const bool ok = bytes == rowBytes && next < want->size() && h == (*want)[next];
        if (!ok && bad++ == 0) firstBad = next;
        next++;
    }
    uint16_t ScanLineBreak() override { return next >= stopAt ? 1 : 0; }
};

struct HashSession : bigpic::SinkSession<HashSink> {
    HashSession(const Bytes &file, const std::vector<uint64_t> &want, size_t rowBytes) : SinkSession(file, rowBytes) {
        sink.want = &want;
    }
};

// Every row as libjpeg decodes the stream, the platform layer's peak
// (libjpeg's memory included) within 64 MiB; restores into the middle of
// the strip and near its end give the same rows again.  *peak: what the
// read held at most.
void ExpectBoundedAndRestorable(uint32_t w, uint32_t h, int comps, bool progressive, uint64_t *peak) {
    constexpr uint32_t kMidRow = 1234, kNearEnd = 5, kRowsOnFromMid = 300;
    constexpr int kNearEndRestores = 1;
    const Stream s = Encode(w, h, comps, progressive);
    const std::vector<uint64_t> want = Reference(s, w, comps);
    ASSERT_EQ(want.size(), h);
    const Bytes file = File(w, h, comps, s);
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    {
        HashSession b(file, want, static_cast<size_t>(w) * comps);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        HashSession::Saves saves;
        ASSERT_NO_FATAL_FAILURE(b.ReadThroughSaving(kMidRow, h - kNearEnd, h, &saves));
        *peak = FlPlatPeakBytes() - before;
        EXPECT_LE(*peak, uint64_t{64} << 20) << "compressed strip " << s.stream.size();
        b.ExpectRestoresReadAgain(saves, kRowsOnFromMid, kNearEndRestores, h);
    }
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// 8000 x 3000 RGB as YCbCr, 72 MB decoded, in one strip.
TEST(BigJpeg, YCbCrStripDecodesInTurnsInBoundedMemory) {
    uint64_t peak = 0;
    ExpectBoundedAndRestorable(8000, 3000, 3, false, &peak);
}

// Progressive grey, 24 MB decoded: libjpeg holds the whole picture's
// coefficients (128 bytes a block), and the peak shows them.
TEST(BigJpeg, ProgressiveStripCountsLibjpegsMemory) {
    uint64_t peak = 0;
    ExpectBoundedAndRestorable(8000, 3000, 1, true, &peak);
    EXPECT_GE(peak, uint64_t{1000} * 375 * 128);
}

// RGB in separate planes, each a grey JPEG stream of 8000 x 3000 (the
// planes' strips for the same rows 72 MB): every plane decoded in turns by
// a decompressor of its own, the rows put together pixel by pixel.
TEST(BigJpeg, SeparatePlanesDecodeInTurns) {
    const uint32_t w = 8000, h = 3000;
    std::vector<Stream> planes;
    for (uint32_t p = 0; p < 3; p++) planes.push_back(Encode(w, h, 1, false, 1000 * p + 17));
    // libjpeg's rows of each plane, put together.
    std::vector<uint64_t> want;
    {
        std::vector<jpeg_decompress_struct> d(3);
        std::vector<jpeg_error_mgr> err(3);
        for (uint32_t p = 0; p < 3; p++) {
            d[p].err = jpeg_std_error(&err[p]);
            jpeg_create_decompress(&d[p]);
            jpeg_mem_src(&d[p], planes[p].tables.data(), planes[p].tables.size());
            jpeg_read_header(&d[p], FALSE);
            jpeg_mem_src(&d[p], planes[p].stream.data(), planes[p].stream.size());
            jpeg_read_header(&d[p], TRUE);
            jpeg_start_decompress(&d[p]);
        }
        Bytes row(w), rgb(static_cast<size_t>(w) * 3);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t p = 0; p < 3; p++) {
                JSAMPROW r = row.data();
                jpeg_read_scanlines(&d[p], &r, 1);
                for (uint32_t x = 0; x < w; x++) rgb[static_cast<size_t>(x) * 3 + p] = row[x];
            }
            want.push_back(RowHash(rgb.data(), rgb.size()));
        }
        for (uint32_t p = 0; p < 3; p++) jpeg_destroy_decompress(&d[p]);
    }
    th::Dir d = th::Image(w, h, 8, 3, 2, kJpeg, h, {planes[0].stream, planes[1].stream, planes[2].stream});
    d.entries.push_back(th::E(284, kShort, {2}));
    d.entries.push_back(th::Raw(kJpegTables, kUndefined, static_cast<uint32_t>(planes[0].tables.size()), planes[0].tables));
    const Bytes file = th::Build1(d);
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    {
        HashSession b(file, want, static_cast<size_t>(w) * 3);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        b.ReadTo(1500);
        const tiff_save_data mid = b.s.save();
        b.ReadTo(h);
        EXPECT_EQ(b.sink.next, h);
        EXPECT_EQ(b.sink.bad, 0u) << "first bad row " << b.sink.firstBad;
        EXPECT_LE(FlPlatPeakBytes() - before, uint64_t{64} << 20);
        b.Restore(mid, 1500);
        b.ReadTo(1800);
        EXPECT_EQ(b.sink.next, 1800u);
        EXPECT_EQ(b.sink.bad, 0u) << "first bad row after the restore " << b.sink.firstBad;
        EXPECT_EQ(b.Info().dwRowsDamaged, 0u);
    }
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// Damaged big strips: the rows before the damage are libjpeg's, the
// damaged rows run to the strip's end, of the kind that stopped it.
TEST(BigJpeg, DamagedStrips) {
    const uint32_t w = 6000, h = 3000;
    const Stream s = Encode(w, h, 1, false);
    const std::vector<uint64_t> want = Reference(s, w, 1);
    const size_t n = s.stream.size();
    Stream broken = s;
    for (size_t i = n / 2; i < n / 2 + 64; i++) broken.stream[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        std::string name;
        Bytes file;
        uint16_t kind;
    };
    const Case cases[] = {
        {"cut short", File(w, h, 1, s, n / 2), FLDAMAGE_JPEG},
        {"past the end of the file", File(w, h, 1, s, n / 2, static_cast<uint32_t>(n)), FLDAMAGE_MISSING},
        {"damaged half way", File(w, h, 1, broken), FLDAMAGE_JPEG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HashSession b(c.file, want, w);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        b.ReadTo(h);
        EXPECT_EQ(b.sink.next, h);
        const FLSECTIONINFO info = b.Info();
        EXPECT_EQ(info.wDamage, c.kind);
        EXPECT_GT(info.dwFirstDamagedRow, 0u);
        EXPECT_LT(info.dwFirstDamagedRow, h * 3 / 4);
        EXPECT_EQ(info.dwLastDamagedRow, h - 1);
        EXPECT_GE(b.sink.firstBad, info.dwFirstDamagedRow) << "a row before the damage is not libjpeg's";
    }
}

// A progressive stream of a few hundred bytes whose frame claims w x h
// grey (hand made: one quantization table, a one-code DC table, the DC
// scan of `blocks` blocks at one bit each).
Bytes ProgressiveClaim(uint32_t w, uint32_t h, size_t blocks) {
    Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                       static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 0x01, 0x01, 0x11, 0x00});
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    j.insert(j.end(), 15, 0);
    j.push_back(0x00);
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
    j.insert(j.end(), (blocks + 7) / 8, 0x00);
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// What libjpeg would hold for such a claim is more than its bytes can
// hold: the rows come as zeros, damaged from the first, and nothing of
// the picture's size is taken.  A claim beyond libjpeg's limit fails the
// row for want of memory.
TEST(BigJpeg, SmallStreamClaimingAPictureOfSeveralScans) {
    struct Case {
        uint32_t w, h;
        bool rowsComeAsZeros;
    };
    for (const Case &c : {Case{8000, 8000, true}, Case{4000, 1000, true}, Case{60000, 60000, false}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const Bytes stream = ProgressiveClaim(c.w, c.h, 800);
        th::Dir d = th::Image(c.w, c.h, 8, 1, 1, kJpeg, c.h, {stream});
        const Bytes file = th::Build1(d);
        const std::vector<uint64_t> zeros(40, RowHash(Bytes(c.w, 0).data(), c.w));
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        {
            HashSession b(file, zeros, c.w);
            ASSERT_EQ(b.s.open(), 0);
            b.s.section();
            ASSERT_FALSE(b.s.rec.bailedOut);
            b.ReadTo(40);
            const FLSECTIONINFO info = b.Info();
            if (c.rowsComeAsZeros) {
                EXPECT_EQ(b.sink.next, 40u);
                EXPECT_EQ(b.sink.bad, 0u);
                EXPECT_EQ(info.wDamage, FLDAMAGE_JPEG);
                EXPECT_EQ(info.dwFirstDamagedRow, 0u);
            } else {
                EXPECT_EQ(b.sink.next, 0u);
                EXPECT_TRUE(b.s.rec.bailedOut);
            }
        }
        EXPECT_LE(FlPlatPeakBytes() - before, 4200 * file.size() + 2 * c.w + (5u << 20));
        EXPECT_EQ(FlPlatLiveBytes(), before);
    }
}

#else

TEST(BigJpeg, BuiltWithoutLibjpeg) { GTEST_SKIP() << "built without libjpeg (FLTIFF_WITH_JPEG off)"; }

#endif

}  // namespace
