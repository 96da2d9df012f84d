// Tiled images end to end: tiles of sizes that divide the picture, that do
// not, and that are larger than it, of 1 to 24 bits per pixel, stored or
// PackBits-coded, delivered as whole rows of the picture; restores into
// the band held and into others; the memory of one band; tile fields that
// make no tiling; subsampled YCbCr in tiles of data units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamfix.h"

namespace {

using namespace sx;

constexpr uint16_t kLong = 4;
constexpr uint16_t kPackBits = 32773;
constexpr uint16_t kTileWidth = 322, kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325;

struct Picture {
    uint32_t width, length;
    uint16_t bps, spp;
    Bytes pixels;  // rows of (width x bps x spp + 7) / 8 bytes
    uint32_t bpr() const { return (width * bps * spp + 7) / 8; }
    Bytes row(uint32_t r) const { return Bytes(pixels.begin() + r * bpr(), pixels.begin() + (r + 1) * bpr()); }
};

Picture Make(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, unsigned seed) {
    Picture p{width, length, bps, spp, {}};
    p.pixels = Pattern(static_cast<size_t>(p.bpr()) * length, seed);
    // Bits past the last pixel of a row are not the picture's.
    if ((width * bps * spp) % 8 != 0)
        for (uint32_t r = 0; r < length; r++)
            p.pixels[r * p.bpr() + p.bpr() - 1] &= static_cast<uint8_t>(0xFF << (8 - (width * bps * spp) % 8));
    return p;
}

// Bit i of a row.
int Bit(const Bytes &b, uint64_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

// The picture cut into tiles of tw x tl, row of tiles by row of tiles; the
// parts of a tile outside the picture hold 0xA5 so that they show if
// delivered.  PackBits codes each tile row by itself.
std::vector<Bytes> Tiles(const Picture &p, uint32_t tw, uint32_t tl, uint16_t compression) {
    const uint64_t bpp = static_cast<uint64_t>(p.bps) * p.spp;
    const uint32_t trb = static_cast<uint32_t>((tw * bpp + 7) / 8);
    std::vector<Bytes> tiles;
    for (uint32_t ty = 0; ty < p.length; ty += tl) {
        for (uint32_t tx = 0; tx < p.width; tx += tw) {
            Bytes tile;
            for (uint32_t r = 0; r < tl; r++) {
                Bytes row(trb, 0xA5);
                if (ty + r < p.length) {
                    const Bytes src = p.row(ty + r);
                    for (uint64_t i = 0; i < std::min<uint64_t>(tw, p.width - tx) * bpp; i++) {
                        const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
                        row[i / 8] = static_cast<uint8_t>(Bit(src, tx * bpp + i) ? row[i / 8] | mask : row[i / 8] & ~mask);
                    }
                }
                if (compression == kPackBits) {
                    // Literal runs of at most 128 bytes.
                    for (size_t at = 0; at < row.size(); at += 128) {
                        const size_t n = std::min<size_t>(128, row.size() - at);
                        tile.push_back(static_cast<uint8_t>(n - 1));
                        tile.insert(tile.end(), row.begin() + static_cast<long>(at), row.begin() + static_cast<long>(at + n));
                    }
                } else {
                    tile.insert(tile.end(), row.begin(), row.end());
                }
            }
            tiles.push_back(tile);
        }
    }
    return tiles;
}

// Makes the strip fields the builder writes for the "strips" (the tiles)
// into tile fields, and drops RowsPerStrip.
void MakeTiled(Bytes &file, bool bigEndian) {
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = bigEndian ? v << 8 | file[at + i] : v | uint32_t(file[at + i]) << (8 * i);
        return v;
    };
    auto put16 = [&](size_t at, uint16_t v) {
        file[at + (bigEndian ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
        file[at + (bigEndian ? 1 : 0)] = static_cast<uint8_t>(v);
    };
    const uint32_t ifd = get(4, 4);
    const uint32_t n = get(ifd, 2);
    for (uint32_t i = 0; i < n; i++) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = get(e, 2);
        if (tag == 273) put16(e, kTileOffsets);
        if (tag == 279) put16(e, kTileByteCounts);
        if (tag == 278) put16(e, 65000);  // a tag nobody keeps
    }
}

Bytes TiledFile(const Picture &p, uint32_t tw, uint32_t tl, uint16_t compression, bool bigEndian = false,
                std::vector<Bytes> *tilesOut = nullptr) {
    const uint16_t photometric = p.spp == 3 ? 2 : 1;
    std::vector<Bytes> tiles = Tiles(p, tw, tl, compression);
    if (tilesOut) *tilesOut = tiles;
    th::Dir d = th::Image(p.width, p.length, p.bps, p.spp, photometric, compression, tl, tiles);
    d.entries.push_back(th::E(kTileWidth, kLong, {tw}));
    d.entries.push_back(th::E(kTileLength, kShort, {tl}));
    Bytes file = th::Build1(d, bigEndian);
    MakeTiled(file, bigEndian);
    return file;
}

void ExpectPicture(const th::Section &s, const Picture &p, uint32_t tl, const std::string &what) {
    ASSERT_FALSE(s.bailedOut) << what;
    EXPECT_EQ(s.header.wImageWidth, p.width) << what;
    EXPECT_EQ(s.header.wTileWidth, p.width) << what;
    EXPECT_EQ(s.header.wTileLength, std::min(tl, p.length)) << what;
    EXPECT_EQ(s.header.wBitsPerPixel, p.bps * p.spp) << what;
    ASSERT_EQ(s.rows.size(), p.length) << what;
    for (uint32_t r = 0; r < p.length; r++) ASSERT_EQ(s.rows[r], p.row(r)) << what << ": row " << r;
}

TEST(Tiles, DeliverThePictureRowByRow) {
    struct Case {
        uint32_t width, length;
        uint16_t bps, spp;
        uint32_t tw, tl;
    } cases[] = {
        {64, 32, 8, 1, 16, 16},    // tiles that divide the picture
        {37, 29, 8, 1, 16, 16},    // a last column and row of tiles cut
        {37, 29, 8, 3, 32, 8},     // RGB
        {21, 11, 8, 3, 64, 48},    // one tile larger than the picture
        {45, 20, 1, 1, 16, 16},    // bilevel: tile rows of 2 bytes
        {45, 20, 4, 1, 16, 32},    // 4-bit
        {45, 20, 1, 1, 12, 7},     // tiles of no whole number of bytes
        {19, 9, 4, 1, 3, 5},
        {900, 5, 1, 1, 101, 4},    // long tile rows at every bit offset
        {150, 6, 4, 1, 37, 3},
    };
    for (const Case &c : cases)
        for (uint16_t compression : {uint16_t{1}, kPackBits})
            for (bool be : {false, true}) {
                const std::string what = std::to_string(c.width) + "x" + std::to_string(c.length) + " " +
                                         std::to_string(c.bps * c.spp) + " bits, tiles " + std::to_string(c.tw) +
                                         "x" + std::to_string(c.tl) + ", compression " + std::to_string(compression) +
                                         (be ? " MM" : " II");
                const Picture p = Make(c.width, c.length, c.bps, c.spp, c.tw + c.tl);
                const auto sections = th::DecodeAll(Lib(), TiledFile(p, c.tw, c.tl, compression, be));
                ASSERT_EQ(sections.size(), 1u) << what;
                ExpectPicture(sections[0], p, c.tl, what);
            }
}

TEST(Tiles, TilesTheFieldsDoNotListAreZerosAndCountsAreBuiltWhenAbsent) {
    const Picture p = Make(40, 30, 8, 1, 5);
    std::vector<Bytes> tiles = Tiles(p, 16, 16, 1);
    // Only the first row of tiles is listed.
    tiles.resize(3);
    th::Dir d = th::Image(p.width, p.length, 8, 1, 1, 1, 16, tiles);
    d.entries.push_back(th::E(kTileWidth, kShort, {16}));
    d.entries.push_back(th::E(kTileLength, kShort, {16}));
    Bytes file = th::Build1(d);
    MakeTiled(file, false);
    const auto s = th::DecodeAll(Lib(), file);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].rows.size(), 30u);
    for (uint32_t r = 0; r < 16; r++) EXPECT_EQ(s[0].rows[r], p.row(r)) << r;
    for (uint32_t r = 16; r < 30; r++) EXPECT_EQ(s[0].rows[r], Bytes(40, 0)) << r;

    // Without TileByteCounts each tile runs to the next one.
    th::Dir nd = th::Image(p.width, p.length, 8, 1, 1, 1, 16, Tiles(p, 16, 16, 1));
    nd.stripTags = th::StripTags::OffsetsOnly;
    nd.entries.push_back(th::E(kTileWidth, kShort, {16}));
    nd.entries.push_back(th::E(kTileLength, kShort, {16}));
    Bytes nfile = th::Build1(nd);
    MakeTiled(nfile, false);
    const auto ns = th::DecodeAll(Lib(), nfile);
    ASSERT_EQ(ns.size(), 1u);
    ExpectPicture(ns[0], p, 16, "no TileByteCounts");
}

// Positions anywhere: a restore into the band held reads nothing, one into
// another band decodes that band again, and either gives the first pass's
// rows.
TEST(Tiles, RestoresIntoTheBandHeldAndIntoOthers) {
    const Picture p = Make(50, 40, 8, 3, 9);
    const Bytes file = TiledFile(p, 16, 8, kPackBits);
    th::Session s(Lib(), file);
    s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    ASSERT_EQ(s.open(), 0);
    std::vector<Saved> points = FirstPass(s);
    const std::vector<Event> first = s.rec.events;
    ASSERT_GT(points.size(), 40u);
    ExpectRestoresInAnyOrder(s, points, first, 5);

    // Read to row 13 (band 1), then restore row 10 (band 1) and row 3
    // (band 0), one row each.
    auto savedAt = [&](uint32_t row) {
        for (const Saved &q : points)
            if (!q.needSection && q.sd.CurRow == row) return q;
        ADD_FAILURE() << "no point at row " << row;
        return points[0];
    };
    s.rec.clear();
    s.rec.rowBytes = p.bpr();
    s.restore(savedAt(13).sd);
    s.read();
    for (uint32_t row : {10u, 3u}) {
        s.rec.clear();
        s.rec.rowBytes = p.bpr();
        const int reads = s.file.reads;
        s.restore(savedAt(row).sd);
        s.read();
        ASSERT_EQ(s.rec.recordedRows().size(), 1u);
        EXPECT_EQ(s.rec.recordedRows()[0], p.row(row)) << row;
        if (row == 10)
            EXPECT_EQ(s.file.reads, reads) << "the band held is not read again";
        else
            EXPECT_GT(s.file.reads, reads) << "another band is read and decoded again";
    }
}

// A tiled image holds one band of tiles (a row of them), one tile as
// stored and one decoded, never the whole picture.
TEST(Tiles, MemoryOfOneBand) {
    const uint32_t w = 1024, h = 512, t = 64;
    const Picture p = Make(w, h, 8, 1, 3);
    for (uint16_t compression : {uint16_t{1}, kPackBits}) {
        SCOPED_TRACE(compression);
        const Bytes file = TiledFile(p, t, t, compression);
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        const auto s = th::DecodeAll(Lib(), file);
        const uint64_t peak = FlPlatPeakBytes() - before;
        ASSERT_EQ(s.size(), 1u);
        ExpectPicture(s[0], p, t, "big");
        const uint64_t band = static_cast<uint64_t>(w) * t;
        const uint64_t tile = static_cast<uint64_t>(t) * t + t * (t / 128 + 1);  // PackBits adds a byte per 128
        // The band, a tile each way, a row, and the instance's own blocks.
        EXPECT_LE(peak, band + 2 * tile + w + 16 * 1024) << "peak " << peak;
        EXPECT_LT(peak, static_cast<uint64_t>(w) * h / 4);
    }
}

// ---- YCbCr in data units ------------------------------------------------------

constexpr uint16_t kYCbCrSubsampling = 530;

// Data units of h x v pixels (h x v luma samples, then Cb and Cr): a tiled
// file whose tiles hold random units, and the same picture in one strip.
struct UnitFiles {
    Bytes tiled, strips;
    std::vector<Bytes> tiles;
};

UnitFiles YCbCrFiles(uint32_t width, uint32_t length, uint16_t h, uint16_t v, uint32_t tw, uint32_t tl,
                     unsigned seed) {
    const uint32_t unit = h * v + 2;
    const uint32_t tileUnitsAcross = tw / h, tileUnitRows = tl / v;
    const uint32_t across = (width + tw - 1) / tw, down = (length + tl - 1) / tl;
    const uint32_t unitsAcross = (width + h - 1) / h, unitRows = (length + v - 1) / v;
    UnitFiles f;
    Bytes strip(static_cast<size_t>(unitsAcross) * unitRows * unit);
    for (uint32_t ty = 0; ty < down; ty++)
        for (uint32_t tx = 0; tx < across; tx++) {
            Bytes tile = Pattern(static_cast<size_t>(tileUnitsAcross) * tileUnitRows * unit, seed + ty * across + tx);
            for (uint32_t r = 0; r < tileUnitRows; r++) {
                const uint32_t ur = ty * tileUnitRows + r;
                for (uint32_t c = 0; c < tileUnitsAcross; c++) {
                    const uint32_t uc = tx * tileUnitsAcross + c;
                    if (ur < unitRows && uc < unitsAcross)
                        std::memcpy(&strip[(static_cast<size_t>(ur) * unitsAcross + uc) * unit],
                                    &tile[(static_cast<size_t>(r) * tileUnitsAcross + c) * unit], unit);
                }
            }
            f.tiles.push_back(tile);
        }
    th::Dir t = th::Image(width, length, 8, 3, 6, 1, tl, f.tiles);
    t.entries.push_back(th::E(kTileWidth, kShort, {tw}));
    t.entries.push_back(th::E(kTileLength, kShort, {tl}));
    t.entries.push_back(th::E(kYCbCrSubsampling, kShort, {h, v}));
    f.tiled = th::Build1(t);
    MakeTiled(f.tiled, false);
    th::Dir s = th::Image(width, length, 8, 3, 6, 1, length, {strip});
    s.entries.push_back(th::E(kYCbCrSubsampling, kShort, {h, v}));
    f.strips = th::Build1(s);
    return f;
}

// Tiles of data units give the rows the same units give in strips: the
// parts of the right-hand and bottom tiles outside the picture dropped,
// the last units of a row or column cut by the picture's edge.
TEST(Tiles, SubsampledYCbCrTilesGiveTheRowsOfTheSameUnitsInStrips) {
    const struct {
        uint16_t h, v;
    } units[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {4, 2}, {4, 4}};
    const struct {
        uint32_t tw, tl;
    } sizes[] = {{16, 16}, {32, 16}, {16, 32}, {48, 48}};
    for (const auto &u : units)
        for (const auto &z : sizes)
            for (const auto &pic : {std::pair<uint32_t, uint32_t>{37, 27}, {32, 30}}) {
                const std::string what = std::to_string(u.h) + "x" + std::to_string(u.v) + " units, tiles " +
                                         std::to_string(z.tw) + "x" + std::to_string(z.tl) + ", picture " +
                                         std::to_string(pic.first) + "x" + std::to_string(pic.second);
                const UnitFiles f = YCbCrFiles(pic.first, pic.second, u.h, u.v, z.tw, z.tl, z.tw + u.h);
                const auto tiled = th::DecodeAll(Lib(), f.tiled);
                const auto strips = th::DecodeAll(Lib(), f.strips);
                ASSERT_EQ(tiled.size(), 1u) << what;
                ASSERT_EQ(strips.size(), 1u) << what;
                ASSERT_FALSE(tiled[0].bailedOut) << what;
                EXPECT_EQ(tiled[0].header.wBitsPerPixel, 24) << what;
                EXPECT_EQ(tiled[0].header.wTileLength, std::min(z.tl, pic.second)) << what;
                ASSERT_EQ(tiled[0].rows.size(), pic.second) << what;
                for (uint32_t r = 0; r < pic.second; r++) ASSERT_EQ(tiled[0].rows[r], strips[0].rows[r]) << what << ": row " << r;
            }
}

FLSECTIONINFO Info(th::Session &s) {
    int32_t got = 0;
    const FLSECTIONINFO info = s.sectionRecord(&got);
    EXPECT_GT(got, 0);
    return info;
}

// An image in strips whose tile or JPEG table fields are broken (values
// past the end of the file, a type that is no number) loads as it did
// when those fields were not kept.
TEST(Tiles, BrokenTileAndTableFieldsCostAnImageInStripsNothing) {
    const Picture p = Make(20, 6, 8, 1, 4);
    th::Dir d = th::Image(p.width, p.length, 8, 1, 1, 1, 3, th::SplitRows(p.pixels, p.bpr(), 3));
    d.entries.push_back(th::Raw(kTileWidth, 2, 4, {'a', 'b', 'c', 0}));
    d.entries.push_back(th::AtOffset(kTileLength, kLong, 100, 0xFFFFFF00u));
    d.entries.push_back(th::AtOffset(347, 7, 5000, 0xFFFFFF00u));
    const auto s = th::DecodeAll(Lib(), th::Build1(d));
    ASSERT_EQ(s.size(), 1u);
    ASSERT_FALSE(s[0].bailedOut);
    ASSERT_EQ(s[0].rows.size(), 6u);
    for (uint32_t r = 0; r < 6; r++) EXPECT_EQ(s[0].rows[r], p.row(r)) << r;
}

TEST(Tiles, TheSectionRecordHoldsTheTileSize) {
    const Picture p = Make(40, 20, 8, 1, 2);
    th::Session s(Lib(), TiledFile(p, 32, 48, 1));
    ASSERT_EQ(s.open(), 0);
    s.section();
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.dwTileWidth, 32u);
    EXPECT_EQ(info.dwTileLength, 48u);
    EXPECT_EQ(s.rec.header.wTileLength, 20) << "kept to the image's length";
}

// A tile of data units cut short: the rows of its band from the first
// row of units it does not hold are counted missing; tiles of no whole
// number of units are refused; restores into the band and into others
// give the first pass's rows.
TEST(Tiles, SubsampledYCbCrTilesCutShortAndRestored) {
    UnitFiles f = YCbCrFiles(37, 27, 4, 2, 16, 16, 3);
    // Tile 4 (band 1, the middle) holds 3 of its 8 rows of units.
    std::vector<Bytes> tiles = f.tiles;
    tiles[4].resize(3 * 4 * 10);
    th::Dir t = th::Image(37, 27, 8, 3, 6, 1, 16, tiles);
    t.entries.push_back(th::E(kTileWidth, kShort, {16}));
    t.entries.push_back(th::E(kTileLength, kShort, {16}));
    t.entries.push_back(th::E(kYCbCrSubsampling, kShort, {4, 2}));
    Bytes file = th::Build1(t);
    MakeTiled(file, false);
    th::Session s(Lib(), file);
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
    FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.wStatus, 0);
    EXPECT_EQ(info.dwFirstDamagedRow, 16u + 3 * 2);
    EXPECT_EQ(info.dwLastDamagedRow, 26u);
    EXPECT_EQ(info.dwRowsDamaged, 27u - 22u);
    EXPECT_EQ(info.wDamage, FLDAMAGE_MISSING);
    const auto whole = th::DecodeAll(Lib(), f.strips);
    const std::vector<Bytes> rows = s.rec.recordedRows();
    ASSERT_EQ(rows.size(), 27u);
    for (uint32_t r = 0; r < 22; r++) EXPECT_EQ(rows[r], whole[0].rows[r]) << r;

    // Tiles of no whole number of data units are refused with the reason.
    th::Session odd(Lib(), YCbCrFiles(37, 27, 4, 2, 18, 16, 3).tiled);
    ASSERT_EQ(odd.open(), 0);
    odd.section();
    EXPECT_TRUE(odd.rec.bailedOut);
    EXPECT_EQ(Info(odd).wReason, FLREASON_LAYOUT);

    th::Session again(Lib(), f.tiled);
    again.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    ASSERT_EQ(again.open(), 0);
    std::vector<Saved> points = FirstPass(again);
    const std::vector<Event> first = again.rec.events;
    ASSERT_GT(points.size(), 27u);
    ExpectRestoresInAnyOrder(again, points, first, 7);
}

// A big picture of data units holds one band of them, never the whole
// picture.
TEST(Tiles, SubsampledYCbCrTilesHoldOneBand) {
    const uint32_t w = 1024, h = 512, t = 64;
    const UnitFiles big = YCbCrFiles(w, h, 4, 2, t, t, 8);
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    const auto d = th::DecodeAll(Lib(), big.tiled);
    const uint64_t peak = FlPlatPeakBytes() - before;
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].rows.size(), h);
    const uint64_t band = static_cast<uint64_t>(w / 4) * (t / 2) * 10;
    const uint64_t tile = static_cast<uint64_t>(t / 4) * (t / 2) * 10;
    // The band, a tile each way, a row of units and one of RGB, the
    // conversion's tables, and the instance's own blocks.
    EXPECT_LE(peak, band + 2 * tile + band / (t / 2) + 3 * w + 24 * 1024) << "peak " << peak;
    // A quarter of the picture's units.
    EXPECT_LT(peak, static_cast<uint64_t>(w / 4) * (h / 2) * 10 / 4);
}

TEST(Tiles, FieldsThatMakeNoTilingAreRefusedWithTheirReason) {
    const Picture p = Make(32, 16, 8, 1, 1);
    struct Case {
        const char *name;
        std::vector<th::Entry> tileEntries;
        th::StripTags stripTags;
        uint16_t compression;
        uint16_t reason;
    } cases[] = {
        {"TileWidth without TileLength", {th::E(kTileWidth, kShort, {16})}, th::StripTags::None, 1,
         FLREASON_DIRECTORY},
        {"TileWidth 0", {th::E(kTileWidth, kShort, {0}), th::E(kTileLength, kShort, {16})},
         th::StripTags::Auto, 1, FLREASON_LAYOUT},
        {"TileLength 70000", {th::E(kTileWidth, kShort, {16}), th::E(kTileLength, kLong, {70000})},
         th::StripTags::Auto, 1, FLREASON_LAYOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::Dir d = th::Image(p.width, p.length, 8, 1, 1, c.compression, 16, Tiles(p, 16, 16, 1));
        d.stripTags = c.stripTags;
        for (const th::Entry &e : c.tileEntries) d.entries.push_back(e);
        Bytes file = th::Build1(d);
        MakeTiled(file, false);
        th::Session s(Lib(), file);
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_TRUE(s.rec.bailedOut);
        const FLSECTIONINFO info = Info(s);
        EXPECT_NE(info.wStatus, 0);
        EXPECT_EQ(info.wReason, c.reason);
    }
}

// A tile of more than one host read's bytes whose count runs past the end
// of the file: the bytes the file holds are delivered as stored and the
// rest as zeros, counted missing, as for a strip; nothing of the staging
// reads is repeated into it, and the read does not fail.
TEST(Tiles, BigTileCutByTheEndOfTheFile) {
    const Picture p = Make(256, 300, 8, 1, 7);
    std::vector<Bytes> tiles = Tiles(p, 256, 256, 1);
    ASSERT_EQ(tiles.size(), 2u);
    const uint32_t full = static_cast<uint32_t>(tiles[1].size());
    ASSERT_GT(full, 65535u);
    // The last tile holds 10,000 of its bytes; its count says all of them,
    // which run past the end of the file (the directory stands after it).
    tiles[1].resize(10000);
    th::Dir d = th::Image(p.width, p.length, 8, 1, 1, 1, 256, tiles);
    d.entries.push_back(th::E(kTileWidth, kLong, {256}));
    d.entries.push_back(th::E(kTileLength, kShort, {256}));
    Bytes file = th::Build1(d);
    MakeTiled(file, false);
    auto get32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &file[at], 4);
        return v;
    };
    uint32_t offset = 0;
    const uint32_t ifd = get32(4);
    for (uint32_t i = 0, n = file[ifd] | file[ifd + 1] << 8; i < n; i++) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = file[e] | file[e + 1] << 8;
        if (tag == kTileOffsets) offset = get32(get32(e + 8) + 4);
        if (tag == kTileByteCounts) std::memcpy(&file[get32(e + 8) + 4], &full, 4);
    }
    ASSERT_NE(offset, 0u);
    const uint64_t held = file.size() - offset;
    ASSERT_LT(held, 20000u);

    th::Session s(Lib(), file);
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
    const std::vector<Bytes> rows = s.rec.recordedRows();
    ASSERT_EQ(rows.size(), p.length);
    for (uint32_t r = 0; r < p.length; r++) {
        Bytes want = p.row(r);
        // Byte i of row r of the last band is byte (r - 256) x 256 + i of
        // its tile: the file's byte there, or 0 past its end.
        if (r >= 256)
            for (uint32_t i = 0; i < 256; i++) {
                const uint64_t at = static_cast<uint64_t>(r - 256) * 256 + i;
                want[i] = at < held ? file[offset + at] : 0;
            }
        ASSERT_EQ(rows[r], want) << "row " << r;
    }
    const FLSECTIONINFO info = s.sectionRecord();
    EXPECT_EQ(info.wStatus, 0);
    EXPECT_EQ(info.wDamage, FLDAMAGE_MISSING);
    EXPECT_EQ(info.dwFirstDamagedRow, 256 + held / 256);
    EXPECT_EQ(info.dwLastDamagedRow, p.length - 1);
}

}  // namespace

namespace {

// Separate planes: the band's damage begins at the first damaged row of
// any plane, not at the plane that comes first in the band.
TEST(Tiles, DamageOfSeparatePlanesBeginsAtTheEarliestRow) {
    constexpr uint16_t kPlanarConfig = 284;
    const Picture p = Make(16, 16, 8, 1, 9);
    auto tile = [&](uint32_t rows) { return Bytes(p.pixels.begin(), p.pixels.begin() + rows * 16); };
    struct Case {
        uint32_t rows[3];  // rows each plane's tile holds
        uint32_t firstDamaged;
    } cases[] = {
        {{10, 3, 16}, 3},
        {{16, 16, 5}, 5},
        {{2, 12, 7}, 2},
    };
    for (const Case &c : cases) {
        th::Dir d = th::Image(16, 16, 8, 3, 2, 1, 16, {tile(c.rows[0]), tile(c.rows[1]), tile(c.rows[2])});
        d.entries.push_back(th::E(kTileWidth, kShort, {16}));
        d.entries.push_back(th::E(kTileLength, kShort, {16}));
        d.entries.push_back(th::E(kPlanarConfig, kShort, {2}));
        Bytes file = th::Build1(d);
        MakeTiled(file, false);
        th::Session s(Lib(), file);
        ASSERT_EQ(s.open(), 0);
        s.section();
        s.read();
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
        const FLSECTIONINFO info = s.sectionRecord();
        EXPECT_EQ(info.wDamage, FLDAMAGE_MISSING);
        EXPECT_EQ(info.dwFirstDamagedRow, c.firstDamaged) << c.rows[0] << " " << c.rows[1] << " " << c.rows[2];
        EXPECT_EQ(info.dwLastDamagedRow, 15u);
    }
}

}  // namespace
