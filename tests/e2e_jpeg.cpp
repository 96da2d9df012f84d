// JPEG (Compression 7) end to end: strips whose streams leave their tables
// to JPEGTables, YCbCr delivered as RGB and grey as grey, as libjpeg
// decodes the same streams; a stream cut short delivers the rows before
// the cut and says the rest are damaged in the section record, and the
// other strips stay as they are; positions restore in any order.  A build
// without libjpeg refuses JPEG with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jpegwrite.h"
#include "streamfix.h"

namespace {

using namespace sx;

constexpr uint16_t kJpeg = 7, kJpegTables = 347, kUndefined = 7, kYCbCrSubsampling = 530;

FLSECTIONINFO Info(th::Session &s) {
    int32_t got = 0;
    const FLSECTIONINFO info = s.sectionRecord(&got);
    EXPECT_GT(got, 0);
    return info;
}

#if FLTIFF_WITH_JPEG

struct Picture {
    uint32_t width, length;
    int comps;
    Bytes pixels;
};

Picture Smooth(uint32_t width, uint32_t length, int comps) {
    Picture p{width, length, comps, {}};
    p.pixels.resize(static_cast<size_t>(width) * length * comps);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            for (int k = 0; k < comps; k++)
                p.pixels[(static_cast<size_t>(y) * width + x) * comps + k] =
                    static_cast<uint8_t>(x * (2 + k) + y * (3 - k) + ((x * y) & 7));
    return p;
}

// The picture's strips of rps rows as abbreviated streams, and the tables
// they leave out; grey stays grey, RGB is stored as YCbCr 2 x 2.
struct Encoded {
    Bytes tables;
    std::vector<Bytes> strips;
};

constexpr int kQuality = 90;

Encoded Encode(const Picture &p, uint32_t rps) {
    Encoded e;
    const size_t bpr = static_cast<size_t>(p.width) * p.comps;
    for (uint32_t y = 0; y < p.length; y += rps) {
        enc::JpegParams params = enc::GreyOrYCbCr(p.width, std::min(rps, p.length - y), p.comps, kQuality);
        params.abbreviated = true;
        enc::JpegStream s = enc::WriteJpeg(params, enc::RowsOf(p.pixels.data() + y * bpr, bpr));
        // The same parameters give the same tables: the first strip's are
        // every strip's.
        if (y == 0) e.tables = s.tables;
        EXPECT_EQ(s.tables, e.tables) << "strip at row " << y;
        e.strips.push_back(std::move(s.stream));
    }
    return e;
}

// libjpeg's own decoding of a strip, with its tables: RGB for YCbCr.
std::vector<Bytes> Reference(const Encoded &e, size_t s, uint32_t width, int comps) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, e.tables.data(), e.tables.size());
    jpeg_read_header(&d, FALSE);
    jpeg_mem_src(&d, e.strips[s].data(), e.strips[s].size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    std::vector<Bytes> rows;
    while (d.output_scanline < d.output_height) {
        Bytes r(static_cast<size_t>(width) * comps);
        JSAMPROW p = r.data();
        jpeg_read_scanlines(&d, &p, 1);
        rows.push_back(r);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rows;
}

Bytes File(const Picture &p, uint32_t rps, const Encoded &e, bool bigEndian = false) {
    th::Dir d = th::Image(p.width, p.length, 8, static_cast<uint16_t>(p.comps), p.comps == 3 ? 6 : 1, kJpeg, rps,
                          e.strips);
    d.entries.push_back(th::Raw(kJpegTables, kUndefined, static_cast<uint32_t>(e.tables.size()), e.tables));
    if (p.comps == 3) d.entries.push_back(th::E(kYCbCrSubsampling, kShort, {2, 2}));
    return th::Build1(d, bigEndian);
}

TEST(Jpeg, StripsWithTheirTablesApartDecodeAsLibjpegDoes) {
    for (int comps : {1, 3})
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::to_string(comps) + (be ? " MM" : " II"));
            const Picture p = Smooth(45, 37, comps);
            const Encoded e = Encode(p, 16);
            const auto sections = th::DecodeAll(Lib(), File(p, 16, e, be));
            ASSERT_EQ(sections.size(), 1u);
            const th::Section &s = sections[0];
            ASSERT_FALSE(s.bailedOut);
            EXPECT_EQ(s.header.wBitsPerPixel, 8 * comps);
            EXPECT_EQ(s.header.wImageFlags, comps == 3 ? SO_RGBCOLOR : SO_GRAYSCALE);
            EXPECT_EQ(s.header.wTileLength, 16);
            ASSERT_EQ(s.rows.size(), p.length);
            for (size_t k = 0; k < e.strips.size(); k++) {
                const std::vector<Bytes> ref = Reference(e, k, p.width, comps);
                for (size_t r = 0; r < ref.size(); r++) ASSERT_EQ(s.rows[16 * k + r], ref[r]) << "row " << 16 * k + r;
            }
        }
}

TEST(Jpeg, AStreamCutShortKeepsItsFirstRowsAndIsReportedDamaged) {
    const Picture p = Smooth(64, 48, 3);
    Encoded e = Encode(p, 16);
    const std::vector<Bytes> ref0 = Reference(e, 0, p.width, 3), ref2 = Reference(e, 2, p.width, 3);
    // The middle strip keeps its first half.
    e.strips[1].resize(e.strips[1].size() / 2);
    th::Session s(Lib(), File(p, 16, e));
    ASSERT_EQ(s.open(), 0);
    s.section();
    while (!s.rec.bailedOut && s.rec.closingBreak == 0)
        if (s.read() != 0) break;
    ASSERT_FALSE(s.rec.bailedOut);
    const std::vector<Bytes> rows = s.rec.recordedRows();
    ASSERT_EQ(rows.size(), 48u);
    for (uint32_t r = 0; r < 16; r++) EXPECT_EQ(rows[r], ref0[r]) << r;
    for (uint32_t r = 0; r < 16; r++) EXPECT_EQ(rows[32 + r], ref2[r]) << "the strip after the cut, row " << r;
    // The cut strip's rows are its own, never the strip before's.
    for (uint32_t r = 16; r < 32; r++) EXPECT_NE(rows[r], rows[r - 16]) << r;
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.wStatus, 0);
    EXPECT_EQ(info.wDamage, FLDAMAGE_JPEG);
    EXPECT_GE(info.dwFirstDamagedRow, 16u);
    EXPECT_LT(info.dwFirstDamagedRow, 32u);
    EXPECT_EQ(info.dwLastDamagedRow, 31u);
}

TEST(Jpeg, RestoresInAnyOrderDeliverTheFirstPass) {
    const Picture p = Smooth(40, 40, 3);
    th::Session s(Lib(), File(p, 8, Encode(p, 8)));
    s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    ASSERT_EQ(s.open(), 0);
    std::vector<Saved> points = FirstPass(s);
    const std::vector<Event> first = s.rec.events;
    ASSERT_GT(points.size(), 40u);
    ExpectRestoresInAnyOrder(s, points, first, 11);
}

#else

TEST(Jpeg, RefusedWithItsReasonWithoutLibjpeg) {
    th::Dir d = th::Image(8, 8, 8, 1, 1, kJpeg, 8, {Bytes(64)});
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    EXPECT_TRUE(s.rec.bailedOut);
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.wReason, FLREASON_COMPRESSION);
    EXPECT_EQ(info.dwReasonValue, kJpeg);
}

#endif

}  // namespace
