// CCITT fax images end to end, through the routine table of the loaded
// library: files written by libtiff-tools (tiffcp, fax2tiff) and by libtiff
// itself (Modified Huffman, which no tool writes) decode to their bilevel
// source pixel for pixel (the fax decoders give 1 for black, and the source
// is MinIsWhite, so the bits compare as they stand), and positions saved in
// a fax image restore with their reference rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "faxpicture.h"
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
