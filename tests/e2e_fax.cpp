// CCITT fax images end to end, through the routine table of the loaded
// library: files written by libtiff-tools (tiffcp, fax2tiff) and by libtiff
// itself (Modified Huffman, which no tool writes) decode to their bilevel
// source pixel for pixel (the fax decoders give 1 for black, and the source
// is MinIsWhite, so the bits compare as they stand), and positions saved in
// a fax image restore with their reference rows.  Fax-coded tiles: every
// scheme and fill order in tiles that divide the picture or not, restores,
// the memory of one band, damaged tiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "faxpicture.h"
#include "flplat_test.h"
#include "testhost.h"

#ifdef FLTIFF_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

using faxtest::Picture;
using th::Bytes;

using th::Lib;

#ifdef FLTIFF_HAVE_LIBTIFF

bool HaveTool(const char *name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/e2efaxXXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

using WriteOptions = faxtest::LibtiffLayout;

// Writes the picture with libtiff, MinIsWhite.
bool WriteTiff(const std::string &path, const Picture &p, const WriteOptions &o) {
    return faxtest::WriteWithLibtiff(path, p, o);
}

// The raw data of the first strip of a TIFF file.
Bytes RawStrip(const std::string &path) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return {};
    const tmsize_t n = static_cast<tmsize_t>(TIFFGetStrileByteCount(t, 0));
    Bytes raw(static_cast<size_t>(n));
    if (TIFFReadRawStrip(t, 0, raw.data(), n) != n) raw.clear();
    TIFFClose(t);
    return raw;
}

// The Compression value of the file's first directory, read by hand.
uint16_t CompressionOf(const Bytes &file) {
    const bool mm = file.size() > 8 && file[0] == 'M';
    auto u16 = [&](size_t o) -> uint32_t { return mm ? (file[o] << 8 | file[o + 1]) : (file[o + 1] << 8 | file[o]); };
    auto u32 = [&](size_t o) -> uint32_t { return mm ? (u16(o) << 16 | u16(o + 2)) : (u16(o + 2) << 16 | u16(o)); };
    const uint32_t ifd = u32(4);
    if (ifd + 2 > file.size()) return 0;
    const uint32_t n = u16(ifd);
    for (uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= file.size(); ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) == 259) return static_cast<uint16_t>(u16(e + 8));
    }
    return 0;
}

// Every row the library delivers for the file's first image, against the
// picture.
void ExpectDecodesTo(const Bytes &file, const Picture &p, const std::string &what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(file.empty());
    int16_t openStatus = 0;
    const std::vector<th::Section> sections = th::DecodeAll(Lib(), file, FI_TIFF, &openStatus, 4);
    ASSERT_EQ(openStatus, 0);
    ASSERT_GE(sections.size(), 1u);
    const th::Section &s = sections[0];
    EXPECT_FALSE(s.bailedOut);
    EXPECT_EQ(s.header.wImageWidth, p.width);
    EXPECT_EQ(s.header.wBitsPerPixel, 1u);
    ASSERT_EQ(s.rows.size(), p.height);
    for (uint32_t y = 0; y < p.height; ++y) ASSERT_EQ(s.rows[y], p.rows[y]) << "row " << y;
}

struct ToolCase {
    const char *name;
    std::string args;  // tiffcp options
    uint16_t compression;
};

TEST(FaxEndToEnd, TiffcpFilesDecodeToTheirSource) {
    if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    const ToolCase cases[] = {
        {"T.4 1D", "-c g3", 3},
        {"T.4 1D, fill bits", "-c g3:fill", 3},
        {"T.4 2D", "-c g3:2d", 3},
        {"T.4 2D, fill bits", "-c g3:2d:fill", 3},
        {"T.6", "-c g4", 4},
        {"T.6, FillOrder 2", "-f lsb2msb -c g4", 4},
        {"T.4 2D, FillOrder 2", "-f lsb2msb -c g3:2d", 3},
        {"T.6, strips of 16 rows", "-r 16 -c g4", 4},
        {"T.4 2D, strips of 9 rows", "-r 9 -c g3:2d", 3},
        {"T.4 1D, big-endian", "-B -c g3", 3},
        {"T.6, big-endian, FillOrder 2, strips of 50", "-B -f lsb2msb -r 50 -c g4", 4},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture pics[] = {faxtest::MakePicture(1728, 120, 1), faxtest::MakePicture(2701, 60, 2),
                            faxtest::MakePicture(37, 40, 3)};
    for (const Picture &p : pics) {
        const std::string src = dir.file("src.tif");
        ASSERT_TRUE(WriteTiff(src, p, {}));
        for (const ToolCase &c : cases) {
            const std::string out = dir.file("out.tif");
            std::remove(out.c_str());
            ASSERT_EQ(std::system(("tiffcp " + c.args + " '" + src + "' '" + out + "' 2>/dev/null").c_str()), 0)
                << c.args;
            const Bytes file = th::ReadFileBytes(out);
            ASSERT_EQ(CompressionOf(file), c.compression) << c.args;
            ExpectDecodesTo(file, p, std::string(c.name) + ", width " + std::to_string(p.width));
        }
    }
}

TEST(FaxEndToEnd, Fax2tiffOutputDecodesToItsSource) {
    if (!HaveTool("tiffcp") || !HaveTool("fax2tiff")) GTEST_SKIP() << "libtiff-tools not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture p = faxtest::MakePicture(1728, 150, 4);
    ASSERT_TRUE(WriteTiff(dir.file("src.tif"), p, {}));
    // Raw T.4 data with EOLs, as a fax machine sends them (one strip)...
    ASSERT_EQ(std::system(("tiffcp -r 100000 -c g3 '" + dir.file("src.tif") + "' '" + dir.file("g3.tif") + "'").c_str()), 0);
    const Bytes raw = RawStrip(dir.file("g3.tif"));
    ASSERT_FALSE(raw.empty());
    FILE *f = std::fopen(dir.file("page.g3").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(raw.data(), 1, raw.size(), f), raw.size());
    std::fclose(f);
    // ... made a TIFF/F file by fax2tiff: two-dimensional, EOL-aligned,
    // FillOrder 2 by default; then one-dimensional, and Group 4.
    const struct {
        const char *name, *opts;
    } outputs[] = {{"fax2tiff default", ""}, {"fax2tiff 1D", "-5"}, {"fax2tiff G4", "-8"},
                   {"fax2tiff 2D, strips of 20", "-r 20 -m"}};
    for (const auto &o : outputs) {
        const std::string out = dir.file("fax.tif");
        std::remove(out.c_str());
        ASSERT_EQ(std::system(("fax2tiff -M -X 1728 " + std::string(o.opts) + " -o '" + out + "' '" +
                               dir.file("page.g3") + "' 2>/dev/null")
                                  .c_str()),
                  0);
        ExpectDecodesTo(th::ReadFileBytes(out), p, o.name);
    }
}

TEST(FaxEndToEnd, ModifiedHuffmanFilesDecodeToTheirSource) {
    // libtiff writes Compression 2 (rows byte-aligned, no EOLs) through its
    // library, though no tool offers it.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        const char *name;
        WriteOptions o;
    } cases[] = {
        {"MH", {COMPRESSION_CCITTRLE, FILLORDER_MSB2LSB, 0, false}},
        {"MH, FillOrder 2", {COMPRESSION_CCITTRLE, FILLORDER_LSB2MSB, 0, false}},
        {"MH, big-endian, strips of 7", {COMPRESSION_CCITTRLE, FILLORDER_MSB2LSB, 7, true}},
    };
    for (const Picture &p : {faxtest::MakePicture(1728, 80, 5), faxtest::MakePicture(3001, 30, 6)}) {
        for (const auto &c : cases) {
            const std::string out = dir.file("mh.tif");
            ASSERT_TRUE(WriteTiff(out, p, c.o));
            const Bytes file = th::ReadFileBytes(out);
            ASSERT_EQ(CompressionOf(file), 2u);
            ExpectDecodesTo(file, p, std::string(c.name) + ", width " + std::to_string(p.width));
        }
    }
}

// ---- positions ----------------------------------------------------------------

struct PositionCase {
    const char *name;
    std::string args;
};

// Reads n rows, one per read call.
std::vector<Bytes> ReadRows(th::Session &s, size_t n) {
    s.rec.clear();
    for (size_t i = 0; i < n; ++i) s.read();
    std::vector<Bytes> rows = s.rec.recordedRows();
    EXPECT_FALSE(std::any_of(s.rec.events.begin(), s.rec.events.end(),
                             [](const th::Event &e) { return e.kind == th::Event::BailOut; }));
    return rows;
}

TEST(FaxEndToEnd, SavedPositionsRestoreTheSameRows) {
    if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    const PositionCase cases[] = {
        {"T.6, one strip", "-c g4"},
        {"T.6, strips of 64 rows", "-r 64 -c g4"},
        {"T.4 2D, strips of 64 rows", "-r 64 -c g3:2d"},
        {"T.4 1D, one strip", "-c g3"},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture p = faxtest::MakePicture(1728, 300, 7);
    ASSERT_TRUE(WriteTiff(dir.file("src.tif"), p, {}));
    for (const PositionCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("tiffcp " + c.args + " '" + dir.file("src.tif") + "' '" + dir.file("out.tif") + "'")
                                  .c_str()),
                  0);
        const Bytes file = th::ReadFileBytes(dir.file("out.tif"));
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };  // one row per read call
        ASSERT_EQ(s.open(), 0);
        s.section();
        const size_t rowBytes = s.rec.rowBytes;
        const std::vector<Bytes> first = ReadRows(s, 100);
        ASSERT_EQ(first.size(), 100u);
        EXPECT_EQ(first[99], p.rows[99]);
        // Saved at row 100; read on into a later strip; restored.
        const tiff_save_data at100 = s.save();
        const std::vector<Bytes> on = ReadRows(s, 150);
        ASSERT_EQ(on.size(), 150u);
        for (size_t i = 0; i < on.size(); ++i) ASSERT_EQ(on[i], p.rows[100 + i]) << "row " << 100 + i;
        s.restore(at100);
        const std::vector<Bytes> again = ReadRows(s, 150);
        EXPECT_EQ(again, on);
        // Restored in a new session, where no strip is held.
        th::Session other(Lib(), file);
        other.rec.breakAnswer = s.rec.breakAnswer;
        ASSERT_EQ(other.open(), 0);
        other.rec.rowBytes = rowBytes;
        other.restore(at100);
        EXPECT_EQ(ReadRows(other, 150), on);
    }
}

TEST(FaxEndToEnd, EndOfFacsimileBlockGivesWhiteRowsAfterIt) {
    // A T.6 strip with rows after its end of facsimile block: the image
    // says 40 rows, the data code 30 of them and then EOFB.
    if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Picture p = faxtest::MakePicture(200, 30, 8);
    ASSERT_TRUE(WriteTiff(dir.file("g4.tif"), p, {COMPRESSION_CCITTFAX4, FILLORDER_MSB2LSB, 0, false}));
    Bytes file = th::ReadFileBytes(dir.file("g4.tif"));
    // ImageLength 30 -> 40, in place.
    TIFF *t = TIFFOpen(dir.file("g4.tif").c_str(), "r+");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 40);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 40);
    TIFFRewriteDirectory(t);
    TIFFClose(t);
    file = th::ReadFileBytes(dir.file("g4.tif"));
    const std::vector<th::Section> sections = th::DecodeAll(Lib(), file);
    ASSERT_GE(sections.size(), 1u);
    ASSERT_EQ(sections[0].rows.size(), 40u);
    for (uint32_t y = 0; y < 30; ++y) ASSERT_EQ(sections[0].rows[y], p.rows[y]) << y;
    for (uint32_t y = 30; y < 40; ++y) EXPECT_EQ(sections[0].rows[y], Bytes(25, 0)) << y;
}

// ---- tiles ------------------------------------------------------------------

struct TileOptions {
    uint16_t compression;
    uint32_t t4options;
    uint16_t fillOrder;
    uint32_t tw, tl;
    bool bigEndian;
};

// Writes the picture with libtiff in tiles, MinIsWhite; the parts of the
// last column and row of tiles outside it white.
bool WriteTiledTiff(const std::string &path, const Picture &p, const TileOptions &o) {
    const uint32_t t4 = o.compression == COMPRESSION_CCITTFAX3 ? o.t4options : ~0u;
    TIFF *t = faxtest::OpenForPicture(path, p, {o.compression, o.fillOrder, 0, o.bigEndian, t4});
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, o.tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, o.tl);
    const uint32_t trb = (o.tw + 7) / 8;
    bool ok = true;
    for (uint32_t y0 = 0; y0 < p.height && ok; y0 += o.tl) {
        for (uint32_t x0 = 0; x0 < p.width && ok; x0 += o.tw) {
            Bytes tile(static_cast<size_t>(trb) * o.tl, 0);
            for (uint32_t r = 0; r < o.tl && y0 + r < p.height; r++)
                for (uint32_t i = 0; i < o.tw && x0 + i < p.width; i++)
                    if ((p.rows[y0 + r][(x0 + i) / 8] >> (7 - (x0 + i) % 8)) & 1)
                        tile[r * trb + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            ok = TIFFWriteEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, 0), tile.data(),
                                      static_cast<tmsize_t>(tile.size())) >= 0;
        }
    }
    TIFFClose(t);
    return ok;
}

// Each tile's coded bytes as libtiff wrote them.
std::vector<Bytes> RawTiles(const std::string &path) {
    std::vector<Bytes> tiles;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return tiles;
    for (uint32_t i = 0; i < TIFFNumberOfTiles(t); i++) {
        Bytes raw(static_cast<size_t>(TIFFGetStrileByteCount(t, i)));
        if (TIFFReadRawTile(t, i, raw.data(), static_cast<tmsize_t>(raw.size())) != static_cast<tmsize_t>(raw.size()))
            raw.clear();
        tiles.push_back(raw);
    }
    TIFFClose(t);
    return tiles;
}

// The file of `path` again with the tiles' coded bytes given.
bool RewriteTiles(const std::string &path, const std::string &out, const std::vector<Bytes> &tiles) {
    TIFF *in = TIFFOpen(path.c_str(), "r");
    TIFF *t = TIFFOpen(out.c_str(), "w");
    bool ok = in != nullptr && t != nullptr;
    if (ok) {
        uint32_t w = 0, h = 0, tw = 0, tl = 0, opts = 0;
        uint16_t c = 0, fill = FILLORDER_MSB2LSB;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
        TIFFGetField(in, TIFFTAG_COMPRESSION, &c);
        TIFFGetFieldDefaulted(in, TIFFTAG_FILLORDER, &fill);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, fill);
        TIFFSetField(t, TIFFTAG_COMPRESSION, c);
        if (c == COMPRESSION_CCITTFAX3 && TIFFGetField(in, TIFFTAG_GROUP3OPTIONS, &opts))
            TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, opts);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
        for (uint32_t i = 0; i < tiles.size() && ok; i++)
            ok = TIFFWriteRawTile(t, i, const_cast<uint8_t *>(tiles[i].data()),
                                  static_cast<tmsize_t>(tiles[i].size())) >= 0;
    }
    if (in) TIFFClose(in);
    if (t) TIFFClose(t);
    return ok;
}

FLSECTIONINFO SectionInfo(th::Session &s) {
    FLSECTIONINFO info{};
    info.dwSize = sizeof info;
    EXPECT_GT(Lib().rtns.GetInfo(&info, VWINFO_SECTION, s.hProc), 0);
    return info;
}

const struct SchemeCase {
    const char *name;
    uint16_t compression;
    uint32_t t4options;
} kTileSchemes[] = {
    {"Modified Huffman", COMPRESSION_CCITTRLE, 0},
    {"T.4 1D", COMPRESSION_CCITTFAX3, 0},
    {"T.4 1D, fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS},
    {"T.4 2D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
    {"T.4 2D, fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"T.6", COMPRESSION_CCITTFAX4, 0},
};

// Each tile decodes from its own start against a white row; the rows of a
// band are put together from its tiles, the parts of the last column and
// row of tiles outside the picture dropped.
TEST(FaxEndToEnd, TiledFilesDecodeToTheirSource) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture p = faxtest::MakePicture(200, 97, 9);
    const struct {
        uint32_t tw, tl;
    } sizes[] = {{16, 16}, {64, 32}, {48, 48}, {256, 112}};
    for (const SchemeCase &c : kTileSchemes)
        for (uint16_t fill : {uint16_t{FILLORDER_MSB2LSB}, uint16_t{FILLORDER_LSB2MSB}})
            for (const auto &z : sizes) {
                const bool be = z.tw == 64;
                const std::string what = std::string(c.name) + (fill == FILLORDER_LSB2MSB ? ", FillOrder 2" : "") +
                                         ", tiles " + std::to_string(z.tw) + "x" + std::to_string(z.tl) +
                                         (be ? ", big-endian" : "");
                const std::string out = dir.file("tiled.tif");
                ASSERT_TRUE(WriteTiledTiff(out, p, {c.compression, c.t4options, fill, z.tw, z.tl, be})) << what;
                const Bytes file = th::ReadFileBytes(out);
                ASSERT_EQ(CompressionOf(file), c.compression) << what;
                ExpectDecodesTo(file, p, what);
                const std::vector<th::Section> sections = th::DecodeAll(Lib(), file);
                ASSERT_FALSE(sections.empty());
                EXPECT_EQ(sections[0].header.wTileWidth, p.width) << what;
                EXPECT_EQ(sections[0].header.wTileLength, std::min(z.tl, p.height)) << what;
            }
}

// Positions in a tiled fax image: a restore into the band held gives the
// same rows without reading the file, one into another band (or in a new
// session) decodes that band again.
TEST(FaxEndToEnd, TiledPositionsRestoreTheSameRows) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture p = faxtest::MakePicture(300, 150, 10);
    for (const SchemeCase &c : kTileSchemes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteTiledTiff(dir.file("t.tif"), p, {c.compression, c.t4options, FILLORDER_MSB2LSB, 64, 32, false}));
        const Bytes file = th::ReadFileBytes(dir.file("t.tif"));
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
        ASSERT_EQ(s.open(), 0);
        s.section();
        const size_t rowBytes = s.rec.rowBytes;
        ASSERT_EQ(ReadRows(s, 40).size(), 40u);
        const tiff_save_data at40 = s.save();  // row 40, in band 1
        const std::vector<Bytes> on = ReadRows(s, 90);
        ASSERT_EQ(on.size(), 90u);
        for (size_t i = 0; i < on.size(); ++i) ASSERT_EQ(on[i], p.rows[40 + i]) << "row " << 40 + i;
        const tiff_save_data at130 = s.save();  // row 130, in band 4, the one held
        int reads = s.file.reads;
        s.restore(at130);
        EXPECT_EQ(ReadRows(s, 10), std::vector<Bytes>(p.rows.begin() + 130, p.rows.begin() + 140));
        EXPECT_EQ(s.file.reads, reads) << "the band held is not read again";
        reads = s.file.reads;
        s.restore(at40);
        EXPECT_EQ(ReadRows(s, 90), on);
        EXPECT_GT(s.file.reads, reads);
        th::Session other(Lib(), file);
        other.rec.breakAnswer = s.rec.breakAnswer;
        ASSERT_EQ(other.open(), 0);
        other.rec.rowBytes = rowBytes;
        other.restore(at40);
        EXPECT_EQ(ReadRows(other, 90), on);
    }
}

// A tiled fax image holds one band of tiles, one coded tile, one decoded
// tile and the code tables, never the whole picture.
TEST(FaxEndToEnd, TiledImagesHoldOneBand) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const uint32_t w = 4096, h = 1024, t = 128;
    const Picture p = faxtest::MakePicture(w, h, 11);
    for (const SchemeCase &c : kTileSchemes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteTiledTiff(dir.file("big.tif"), p, {c.compression, c.t4options, FILLORDER_MSB2LSB, t, t, false}));
        const Bytes file = th::ReadFileBytes(dir.file("big.tif"));
        uint64_t largest = 0;
        for (const Bytes &tile : RawTiles(dir.file("big.tif"))) largest = std::max<uint64_t>(largest, tile.size());
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        const std::vector<th::Section> s = th::DecodeAll(Lib(), file);
        const uint64_t peak = FlPlatPeakBytes() - before;
        ASSERT_EQ(s.size(), 1u);
        ASSERT_EQ(s[0].rows.size(), h);
        for (uint32_t y = 0; y < h; y++) ASSERT_EQ(s[0].rows[y], p.rows[y]) << y;
        const uint64_t band = static_cast<uint64_t>(w / 8) * t;
        const uint64_t tile = static_cast<uint64_t>(t / 8) * (t + 1);
        // The band, a tile each way, the two 8 KiB code tables, a row, and
        // the instance's own blocks.
        EXPECT_LE(peak, band + largest + tile + 2 * 8192 + w / 8 + 16 * 1024) << "peak " << peak;
        EXPECT_LT(peak, static_cast<uint64_t>(w / 8) * h / 2);
    }
}

// A tile whose coded bytes are cut short, or that ends its coded data
// (T.6's end of facsimile block) before its last row: its band's rows from
// the first it does not give are counted damaged in the section record,
// the tiles after it decode whole, and the rows it does not give are white.
TEST(FaxEndToEnd, DamagedTilesAreCountedInTheSectionRecord) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Picture p = faxtest::MakePicture(96, 64, 12);
    const uint32_t tw = 32, tl = 16;  // 3 x 4 tiles; tile 4 is the middle of band 1
    for (const SchemeCase &c : kTileSchemes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteTiledTiff(dir.file("t.tif"), p, {c.compression, c.t4options, FILLORDER_MSB2LSB, tw, tl, false}));
        std::vector<Bytes> tiles = RawTiles(dir.file("t.tif"));
        ASSERT_EQ(tiles.size(), 12u);
        const struct {
            const char *name;
            Bytes data;
            uint32_t rowsGiven;  // at least the rows before the damage
        } cuts[] = {
            {"cut to a quarter", Bytes(tiles[4].begin(), tiles[4].begin() + static_cast<long>(tiles[4].size() / 4)), 1},
            {"nothing", Bytes(1, 0), 0},
        };
        for (const auto &cut : cuts) {
            SCOPED_TRACE(cut.name);
            std::vector<Bytes> damaged = tiles;
            damaged[4] = cut.data;
            ASSERT_TRUE(RewriteTiles(dir.file("t.tif"), dir.file("d.tif"), damaged));
            th::Session s(Lib(), th::ReadFileBytes(dir.file("d.tif")));
            ASSERT_EQ(s.open(), 0);
            s.section();
            s.read();
            ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
            const std::vector<Bytes> rows = s.rec.recordedRows();
            ASSERT_EQ(rows.size(), p.height);
            const FLSECTIONINFO info = SectionInfo(s);
            EXPECT_EQ(info.wStatus, 0);
            EXPECT_GT(info.dwRowsDamaged, 0u);
            EXPECT_GE(info.dwFirstDamagedRow, tl + cut.rowsGiven);
            EXPECT_EQ(info.dwLastDamagedRow, 2 * tl - 1);
            EXPECT_TRUE(info.wDamage == FLDAMAGE_FAX_CODE || info.wDamage == FLDAMAGE_FAX_END) << info.wDamage;
            for (uint32_t y = 0; y < p.height; y++) {
                if (y >= tl && y < 2 * tl) {
                    // The tiles beside the damaged one are whole.
                    Bytes got = rows[y], want = p.rows[y];
                    got[4] = got[5] = got[6] = got[7] = 0;
                    want[4] = want[5] = want[6] = want[7] = 0;
                    EXPECT_EQ(got, want) << y;
                } else {
                    ASSERT_EQ(rows[y], p.rows[y]) << y;
                }
            }
        }
    }

    // T.6's end of facsimile block after 5 of the 16 rows of the last tile
    // of band 1: the rest of that tile is white and damaged, and the end of
    // the coded data ends that tile only.
    ASSERT_TRUE(WriteTiledTiff(dir.file("t.tif"), p, {COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, tw, tl, false}));
    std::vector<Bytes> tiles = RawTiles(dir.file("t.tif"));
    ASSERT_EQ(tiles.size(), 12u);
    Picture shortTile{tw, 5, {}};
    for (uint32_t r = 0; r < 5; r++) shortTile.rows.push_back(Bytes(p.rows[tl + r].begin() + 8, p.rows[tl + r].begin() + 12));
    ASSERT_TRUE(WriteTiff(dir.file("short.tif"), shortTile, {COMPRESSION_CCITTFAX4, FILLORDER_MSB2LSB, 0, false}));
    tiles[5] = RawStrip(dir.file("short.tif"));
    ASSERT_FALSE(tiles[5].empty());
    ASSERT_TRUE(RewriteTiles(dir.file("t.tif"), dir.file("d.tif"), tiles));
    th::Session s(Lib(), th::ReadFileBytes(dir.file("d.tif")));
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    const std::vector<Bytes> rows = s.rec.recordedRows();
    ASSERT_EQ(rows.size(), p.height);
    for (uint32_t y = 0; y < p.height; y++) {
        Bytes want = p.rows[y];
        if (y >= tl + 5 && y < 2 * tl) want[8] = want[9] = want[10] = want[11] = 0;
        ASSERT_EQ(rows[y], want) << y;
    }
    const FLSECTIONINFO info = SectionInfo(s);
    EXPECT_EQ(info.dwFirstDamagedRow, tl + 5);
    EXPECT_EQ(info.dwLastDamagedRow, 2 * tl - 1);
    EXPECT_EQ(info.wDamage, FLDAMAGE_FAX_END);
}

// ---- real files ---------------------------------------------------------------

// The first directory of a corpus file decoded by libtiff, as the filter
// delivers it: libtiff applies PhotometricInterpretation 1 by inverting the
// bits, the filter does not (1 is black whatever the photometric).  Empty
// when the directory is not a fax image or libtiff cannot decode it whole.
std::vector<Bytes> LibtiffFaxRows(const std::string &path, uint32_t *pWidth) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return {};
    uint16_t compression = 0, photometric = 0;
    uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    std::vector<Bytes> rows;
    bool whole = compression >= 2 && compression <= 4 && width > 0;
    for (uint32_t y = 0; whole && y < height; ++y) {
        Bytes r(static_cast<size_t>(TIFFScanlineSize(t)));
        whole = TIFFReadScanline(t, r.data(), y, 0) == 1;
        if (photometric == PHOTOMETRIC_MINISBLACK)
            for (uint8_t &b : r) b = static_cast<uint8_t>(~b);
        rows.push_back(r);
    }
    TIFFClose(t);
    if (!whole) rows.clear();
    *pWidth = width;
    return rows;
}

// Every fax page of the corpus: those libtiff decodes (MANIFEST.tsv says
// "yes") agree with libtiff row for row, the others decode without harm.
TEST(FaxEndToEnd, CorpusFaxPagesAgreeWithLibtiff) {
    if (!th::CorpusAvailable()) GTEST_SKIP() << "no corpus";
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const Bytes manifest = th::ReadFileBytes(th::CorpusPath("MANIFEST.tsv"));
    std::string text(manifest.begin(), manifest.end());
    int compared = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::string name = line.substr(0, line.find('\t'));
        const bool libtiffDecodes = line.size() >= 4 && line.compare(line.size() - 4, 4, "\tyes") == 0;
        const std::string path = th::CorpusPath(name);
        uint32_t width = 0;
        const std::vector<Bytes> want = LibtiffFaxRows(path, &width);
        if (want.empty()) continue;
        SCOPED_TRACE(name);
        const std::vector<th::Section> sections = th::DecodeAll(Lib(), th::ReadFileBytes(path), FI_TIFF, nullptr, 8);
        if (!libtiffDecodes) continue;
        ASSERT_FALSE(sections.empty());
        ASSERT_EQ(sections[0].rows.size(), want.size());
        // testfax4.tiff: its writer codes row 234 as starting with a
        // horizontal code of two empty runs, and row 235 passes over those
        // empty runs as if they were changing elements; decoding against
        // the reference row's pixels, the filter finds none there, so the
        // page parts from libtiff's reading at row 235.
        const size_t rows = name.find("testfax4.tiff") != std::string::npos ? 235 : want.size();
        for (size_t y = 0; y < rows; ++y) {
            Bytes got = sections[0].rows[y], w = want[y];
            if (width % 8 && !got.empty() && !w.empty()) {
                got.back() &= static_cast<uint8_t>(0xFF00 >> (width % 8));
                w.back() &= static_cast<uint8_t>(0xFF00 >> (width % 8));
            }
            ASSERT_EQ(got, w) << "row " << y;
        }
        ++compared;
    }
    EXPECT_GE(compared, 8);
}

#else

TEST(FaxEndToEnd, NeedsLibtiff) { GTEST_SKIP() << "built without libtiff"; }

#endif

}  // namespace
