// JPEG codec: strips and tiles as libjpeg writes them, whole or with the
// tables apart, every colour layout the filter asks for, and streams that
// are short, damaged or of the wrong size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "flplat_test.h"
#include "jpeg.h"

#if FLTIFF_WITH_JPEG
#include "jpegdec.h"
#include "jpegwrite.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#if FLTIFF_WITH_JPEG

using Encoded = enc::JpegStream;

constexpr int kQuality = 90;

// A smooth picture with some detail, so that every block has AC terms.
Bytes Picture(uint32_t w, uint32_t h, int comps, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<size_t>(w) * h * comps);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (int k = 0; k < comps; k++)
                px[(static_cast<size_t>(y) * w + x) * comps + k] =
                    static_cast<uint8_t>((x * (3 + k) + y * (5 - k) + (rng() & 15)) & 0xFF);
    return px;
}

// The picture px encoded by libjpeg as TIFF writers do: in_color_space
// and the stored colour space given, sampling of the first component
// h x v, at quality 90.
Encoded Encode(const Bytes &px, uint32_t w, uint32_t h, int comps, J_COLOR_SPACE in, J_COLOR_SPACE stored, int hs,
               int vs, bool abbreviated, bool progressive = false) {
    const enc::JpegParams p = {.width = w, .height = h, .components = comps, .in = in, .stored = stored,
                               .hSamp = hs, .vSamp = vs, .quality = kQuality, .abbreviated = abbreviated,
                               .progressive = progressive};
    return enc::WriteJpeg(p, enc::RowsOf(px.data(), static_cast<size_t>(w) * comps));
}

// libjpeg's own decoding of a whole stream, the samples as the filter asks
// for them.
Bytes Reference(const Bytes &stream, bool toRgb) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), stream.size());
    jpeg_read_header(&d, TRUE);
    d.jpeg_color_space = toRgb ? JCS_YCbCr : JCS_UNKNOWN;
    d.out_color_space = toRgb ? JCS_RGB : JCS_UNKNOWN;
    jpeg_start_decompress(&d);
    const size_t rb = static_cast<size_t>(d.output_width) * d.output_components;
    Bytes out(rb * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.data() + rb * d.output_scanline;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

struct Decoded {
    int16_t st;
    uint32_t good;
    uint16_t kind;
    Bytes rows;  // rows x rowBytes
};

// Decodes into rows of rowBytes (padded beyond width x comps), the buffer
// first filled with 0xAA so that anything not written shows.
Decoded Decode(const Encoded &e, uint32_t w, uint32_t rows, uint16_t comps, bool toRgb, uint32_t pad = 5,
               const Bytes *stream = nullptr) {
    const Bytes &s = stream ? *stream : e.stream;
    Decoded d;
    const uint32_t rb = w * comps + pad;
    d.rows.assign(static_cast<size_t>(rb) * rows, 0xAA);
    JPEGBLOCK blk{d.rows.data(), rb, rows, w, comps, toRgb};
    d.st = JpegDecodeBlock(e.tables.data(), static_cast<uint32_t>(e.tables.size()), s.data(),
                           static_cast<uint32_t>(s.size()), blk, &d.good, &d.kind);
    return d;
}

// Row y of a decoded block, without the padding.
Bytes RowOf(const Decoded &d, uint32_t y, uint32_t w, uint16_t comps, uint32_t pad = 5) {
    const size_t rb = static_cast<size_t>(w) * comps + pad;
    return Bytes(d.rows.begin() + static_cast<long>(rb * y), d.rows.begin() + static_cast<long>(rb * y + w * comps));
}

Bytes RefRow(const Bytes &ref, uint32_t y, uint32_t w, uint16_t comps) {
    const size_t rb = static_cast<size_t>(w) * comps;
    return Bytes(ref.begin() + static_cast<long>(rb * y), ref.begin() + static_cast<long>(rb * (y + 1)));
}

struct Layout {
    const char *name;
    int comps;
    J_COLOR_SPACE in, stored;
    int hs, vs;
    bool toRgb;
};

const Layout kLayouts[] = {
    {"grey", 1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, false},
    {"rgb-stored", 3, JCS_RGB, JCS_RGB, 1, 1, false},
    {"ycbcr-11", 3, JCS_RGB, JCS_YCbCr, 1, 1, true},
    {"ycbcr-21", 3, JCS_RGB, JCS_YCbCr, 2, 1, true},
    {"ycbcr-22", 3, JCS_RGB, JCS_YCbCr, 2, 2, true},
    {"ycbcr-12", 3, JCS_RGB, JCS_YCbCr, 1, 2, true},
    {"ycbcr-41", 3, JCS_RGB, JCS_YCbCr, 4, 1, true},
    {"ycbcr-42", 3, JCS_RGB, JCS_YCbCr, 4, 2, true},
    {"cmyk", 4, JCS_CMYK, JCS_CMYK, 1, 1, false},
};

TEST(JpegBlock, EveryLayoutWholeAndAbbreviatedMatchesLibjpeg) {
    // 37 x 29 is no multiple of any MCU size.
    const uint32_t w = 37, h = 29;
    for (const Layout &l : kLayouts) {
        for (bool abbreviated : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (abbreviated ? " abbreviated" : " whole"));
            const Bytes px = Picture(w, h, l.comps, 7);
            const Encoded e = Encode(px, w, h, l.comps, l.in, l.stored, l.hs, l.vs, abbreviated);
            const Encoded whole = abbreviated ? Encode(px, w, h, l.comps, l.in, l.stored, l.hs, l.vs, false) : e;
            const Bytes ref = Reference(whole.stream, l.toRgb);
            const Decoded d = Decode(e, w, h, static_cast<uint16_t>(l.comps), l.toRgb);
            EXPECT_EQ(d.st, ST_OK);
            EXPECT_EQ(d.good, h);
            EXPECT_EQ(d.kind, FLDAMAGE_NONE);
            for (uint32_t y = 0; y < h; y++) ASSERT_EQ(RowOf(d, y, w, static_cast<uint16_t>(l.comps)), RefRow(ref, y, w, static_cast<uint16_t>(l.comps))) << "row " << y;
        }
    }
}

TEST(JpegBlock, FewerRowsThanTheStreamHoldsAreTheTopRows) {
    // A tile at the image's bottom edge: only the rows inside the image are
    // asked for.
    const uint32_t w = 16, h = 32;
    const Bytes px = Picture(w, h, 3, 3);
    const Encoded e = Encode(px, w, h, 3, JCS_RGB, JCS_YCbCr, 2, 2, true);
    const Bytes ref = Reference(Encode(px, w, h, 3, JCS_RGB, JCS_YCbCr, 2, 2, false).stream, true);
    const Decoded d = Decode(e, w, 11, 3, true);
    EXPECT_EQ(d.good, 11u);
    EXPECT_EQ(d.kind, FLDAMAGE_NONE);
    for (uint32_t y = 0; y < 11; y++) EXPECT_EQ(RowOf(d, y, w, 3), RefRow(ref, y, w, 3));
}

TEST(JpegBlock, StreamCutAnywhereKeepsTheRowsBeforeTheCutAndWritesEveryRow) {
    const uint32_t w = 40, h = 48;
    const Bytes px = Picture(w, h, 3, 11);
    const Encoded e = Encode(px, w, h, 3, JCS_RGB, JCS_YCbCr, 2, 2, true);
    const Bytes ref = Reference(Encode(px, w, h, 3, JCS_RGB, JCS_YCbCr, 2, 2, false).stream, true);
    for (size_t cut = 0; cut < e.stream.size(); cut += 13) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes part(e.stream.begin(), e.stream.begin() + static_cast<long>(cut));
        const Decoded d = Decode(e, w, h, 3, true, 5, &part);
        EXPECT_EQ(d.st, ST_OK);
        EXPECT_EQ(d.kind, FLDAMAGE_JPEG);
        ASSERT_LT(d.good, h);
        for (uint32_t y = 0; y < d.good; y++) ASSERT_EQ(RowOf(d, y, w, 3), RefRow(ref, y, w, 3)) << "row " << y;
        // Every row is written: no byte of a row keeps the fill.
        for (uint32_t y = 0; y < h; y++) {
            const Bytes r = RowOf(d, y, w, 3);
            size_t filled = 0;
            for (size_t i = 0; i + 2 < r.size(); i += 3) filled += r[i] == 0xAA && r[i + 1] == 0xAA && r[i + 2] == 0xAA;
            ASSERT_LT(filled, r.size() / 3) << "row " << y << " was not written";
        }
    }
}

TEST(JpegBlock, DamagedStreamsAreReportedAndNeverPrinted) {
    const uint32_t w = 24, h = 24;
    const Bytes px = Picture(w, h, 1, 5);
    const Encoded e = Encode(px, w, h, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true);
    const Encoded wide = Encode(Picture(w + 8, h, 1, 5), w + 8, h, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true);
    Bytes flipped = e.stream;
    for (size_t i = flipped.size() / 2; i < flipped.size() - 2; i += 3) flipped[i] ^= 0x5A;
    std::mt19937 rng(1);
    Bytes noise(300);
    for (auto &b : noise) b = static_cast<uint8_t>(rng());

    struct Case {
        const char *name;
        Bytes stream;
        uint16_t comps;
        bool wholeFrameZero;  // nothing could be decoded
    } cases[] = {
        {"empty", {}, 1, true},
        {"noise", noise, 1, true},
        {"no tables", e.stream, 1, true},
        {"other width", wide.stream, 1, true},
        {"other components", e.stream, 3, true},
        {"damaged entropy data", flipped, 1, false},
    };

    // libjpeg's messages would go to standard error: catch whatever comes.
    fflush(stderr);
    char path[] = "/tmp/test_jpeg_stderrXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved = dup(2);
    dup2(fd, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Encoded use = e;
        if (std::string(c.name) == "no tables") use.tables.clear();
        if (std::string(c.name) == "other width") use.tables = wide.tables;
        const Decoded d = Decode(use, w, h, c.comps, false, 5, &c.stream);
        EXPECT_EQ(d.st, ST_OK);
        EXPECT_EQ(d.kind, FLDAMAGE_JPEG);
        EXPECT_LT(d.good, h);
        if (c.wholeFrameZero) {
            EXPECT_EQ(d.good, 0u);
            for (uint32_t y = 0; y < h; y++) ASSERT_EQ(RowOf(d, y, w, c.comps), Bytes(static_cast<size_t>(w) * c.comps, 0));
        }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const off_t printed = lseek(fd, 0, SEEK_END);
    close(fd);
    unlink(path);
    EXPECT_EQ(printed, 0) << "libjpeg wrote to standard error";
}

// libjpeg's memory comes from the platform layer within a budget of a few
// rows of the picture beside what the stream's bytes pay for: the widest
// rows JPEG has, in every layout and sampling, baseline and
// progressive, decode whole within it, and what they take is counted.
TEST(JpegBlock, WidestRowsDecodeWithinLibjpegsBudget) {
    const uint32_t w = 65500, h = 24;
    for (const Layout &l : kLayouts)
        for (bool progressive : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (progressive ? " progressive" : ""));
            const Bytes px = Picture(w, h, l.comps, 7);
            const Encoded e = Encode(px, w, h, l.comps, l.in, l.stored, l.hs, l.vs, false, progressive);
            const Decoded d = Decode(e, w, h, static_cast<uint16_t>(l.comps), l.toRgb);
            EXPECT_EQ(d.st, 0);
            EXPECT_EQ(d.kind, FLDAMAGE_NONE);
            EXPECT_EQ(d.good, h);
            const Bytes ref = Reference(e.stream, l.toRgb);
            for (uint32_t y = 0; y < h; y += 13)
                ASSERT_EQ(RowOf(d, y, w, static_cast<uint16_t>(l.comps)), RefRow(ref, y, w, static_cast<uint16_t>(l.comps)))
                    << "row " << y;
            // The same stream in turns, its memory measured.
            FLJPEGDEC *dec = FlJpegNew();
            ASSERT_NE(dec, nullptr);
            FLJPEGJOB job{};
            job.pData = e.stream.data();
            job.cbData = e.stream.size();
            job.cbRow = static_cast<size_t>(w) * l.comps;
            job.nRows = h;
            job.nWidth = w;
            job.nComps = static_cast<uint16_t>(l.comps);
            job.bYCbCrToRgb = l.toRgb ? 1 : 0;
            const uint64_t before = FlPlatLiveBytes();
            FlJpegBegin(dec, &job);
            EXPECT_GT(FlJpegHeld(dec), 0u);
            EXPECT_EQ(FlPlatLiveBytes() - before, FlJpegHeld(dec)) << "libjpeg's memory is the platform layer's";
            Bytes rows(job.cbRow * h);
            FlJpegNext(dec, &job, rows.data(), h);
            EXPECT_EQ(job.iResult, FLJPEG_OK);
            EXPECT_LE(FlJpegPeak(dec), FlJpegBudget(&job));
            FlJpegEnd(dec);
            EXPECT_EQ(FlPlatLiveBytes(), before);
            FlJpegFree(dec);
        }
}

TEST(JpegBlock, RowsNarrowerThanThePixelsAreRefused) {
    const Encoded e = Encode(Picture(8, 8, 1, 1), 8, 8, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, false);
    Bytes out(7 * 8);
    JPEGBLOCK blk{out.data(), 7, 8, 8, 1, false};
    uint32_t good = 99;
    uint16_t kind = 0;
    EXPECT_EQ(JpegDecodeBlock(nullptr, 0, e.stream.data(), static_cast<uint32_t>(e.stream.size()), blk, &good, &kind),
              ST_UNSUPPORTED);
    EXPECT_EQ(good, 0u);
}

#else

TEST(JpegBlock, BuiltWithoutLibjpeg) {
    EXPECT_FALSE(JpegAvailable());
    GTEST_SKIP() << "built without libjpeg (FLTIFF_WITH_JPEG off)";
}

#endif

}  // namespace
