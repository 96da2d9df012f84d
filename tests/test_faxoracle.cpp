// The fax row decoders against libtiff's CCITT encoder: bilevel pictures
// written by libtiff with every CCITT scheme and option, their raw strips
// decoded row by row with Tiff2LineDeStrip, every pixel compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

#include "faxbits.h"
#include "faxpicture.h"
#include "faxstrip_fixture.h"

#ifdef FLTIFF_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace faxtest;

namespace {

#ifdef FLTIFF_HAVE_LIBTIFF

// One way of writing the picture: compression, T.4 options, bit order within bytes, and how the
// rows are divided into strips.
struct Scheme {
    const char *name;
    uint16_t compression;
    uint32_t t4options;  // Group3Options; ~0 for none
    uint16_t fillOrder;
    uint32_t rowsPerStrip;
};

// mkstemp creates the file as well as naming it, so the name is taken. Only the name is needed, as
// libtiff opens the file by path; the test removes it at the end.
std::string TempPath() {
    char tmpl[] = "/tmp/faxoracleXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return tmpl;
}

// Passes a Scheme on to the shared writer, whose fields come in another order, with the options
// last.
bool WriteWithLibtiff(const std::string &path, const Picture &p, const Scheme &s) {
    return faxtest::WriteWithLibtiff(path, p, {s.compression, s.fillOrder, s.rowsPerStrip, false, s.t4options});
}

// Mirrors a byte, bit i going to bit 7 - i: 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t Reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
    return r;
}

TEST(FaxOracle, LibtiffEncodedPicturesDecodePixelForPixel) {
    const Scheme schemes[] = {
        {"Modified Huffman", COMPRESSION_CCITTRLE, ~0u, FILLORDER_MSB2LSB, 1u << 30},
        {"Modified Huffman, FillOrder 2", COMPRESSION_CCITTRLE, ~0u, FILLORDER_LSB2MSB, 9},
        {"T.4 1D", COMPRESSION_CCITTFAX3, 0, FILLORDER_MSB2LSB, 1u << 30},
        {"T.4 1D, fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB, 1u << 30},
        {"T.4 2D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_MSB2LSB, 1u << 30},
        {"T.4 2D, fill bits, strips of 7", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS,
         FILLORDER_MSB2LSB, 7},
        {"T.4 2D, FillOrder 2", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_LSB2MSB, 1u << 30},
        {"T.6", COMPRESSION_CCITTFAX4, ~0u, FILLORDER_MSB2LSB, 1u << 30},
        {"T.6, strips of 16", COMPRESSION_CCITTFAX4, ~0u, FILLORDER_MSB2LSB, 16},
        {"T.6, FillOrder 2", COMPRESSION_CCITTFAX4, ~0u, FILLORDER_LSB2MSB, 1u << 30},
    };
    // From a single pixel through exactly 64, the first make-up length, to a row longer than 2560,
    // the longest run one make-up code can stand for.
    const uint32_t widths[] = {1, 13, 64, 1728, 2480, 6000};
    const std::string path = TempPath();
    for (const Scheme &s : schemes) {
        for (const uint32_t width : widths) {
            SCOPED_TRACE(testing::Message() << s.name << ", width " << width);
            const Picture pic = MakePicture(width, 70, width + s.compression);
            ASSERT_TRUE(WriteWithLibtiff(path, pic, s));
            TIFF *t = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(t, nullptr);
            // -1 stands for a file without T.4 options, which is the case for every compression
            // but Group 3.
            const long t4 = s.compression == COMPRESSION_CCITTFAX3 ? static_cast<long>(s.t4options) : -1;
            FaxImage img(s.compression, static_cast<uint16_t>(width), t4);
            uint32_t y = 0;
            for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(t); ++strip) {
                const tmsize_t n = static_cast<tmsize_t>(TIFFGetStrileByteCount(t, strip));
                Bytes raw(static_cast<size_t>(n));
                // Reads the strip as stored, without libtiff decoding it.
                ASSERT_EQ(TIFFReadRawStrip(t, strip, raw.data(), n), n);
                // The raw bytes still have the file's bit order, so with FillOrder 2 each is
                // mirrored to put the first bit highest, as in the other schemes.
                if (s.fillOrder == FILLORDER_LSB2MSB)
                    for (uint8_t &b : raw) b = Reversed(b);
                img.load(raw);
                // The last strip may be short: 70 rows in strips of 16 leave 6. With 1 << 30 rows
                // per strip the whole picture is one strip.
                const uint32_t rows = std::min(s.rowsPerStrip, pic.height - y);
                // `y` runs on across strips, while `r` counts within one.
                for (uint32_t r = 0; r < rows; ++r, ++y) {
                    Bytes row;
                    // A bad status is recorded and the row is still compared, but the first wrong
                    // pixel ends the test, since 2D rows after it would build on a wrong
                    // reference.
                    EXPECT_EQ(img.next(&row), 0) << "row " << y;
                    ASSERT_EQ(PixelsOf(row.data(), width), PixelsOf(pic.rows[y].data(), width)) << "row " << y;
                }
            }
            // Shows that the strips together held all 70 rows, so no strip was missed.
            EXPECT_EQ(y, pic.height);
            TIFFClose(t);
        }
    }
    std::remove(path.c_str());
}

#else

// Keeps the same test name in builds without libtiff, so it is listed as skipped instead of
// vanishing.
TEST(FaxOracle, LibtiffEncodedPicturesDecodePixelForPixel) { GTEST_SKIP() << "built without libtiff"; }

#endif

}  // namespace
