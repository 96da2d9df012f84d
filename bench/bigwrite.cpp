// Writes a big grey picture as one LZW strip with libtiff, a row at a time
// (libtiff's encoder holds a buffer, never the strip): the benchmark's
// single-strip inputs of 16 megapixels and of a gigapixel, the same kind
// of picture at both sizes.
//
//   bigwrite WIDTH LENGTH OUT.tif
//
// The picture is a scanned map, more or less: flat areas of 32 grey levels
// in cells 512 pixels wide and 128 rows high, the level of each cell from a
// fixed sequence, and a one-pixel dark line along every 256th row and every
// 1024th column.  Its LZW strings are long, so that a gigapixel fits in a
// few tens of MiB; every band of 256 rows is alike, so that a picture of
// the same width and fewer rows has the same content per pixel.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint8_t Level(uint32_t cellRow, uint32_t cellCol) {
    uint32_t s = cellRow * 2654435761u ^ (cellCol + 0x9E3779B9u) * 40503u;
    s ^= s >> 13;
    s *= 0x5bd1e995u;
    s ^= s >> 15;
    return static_cast<uint8_t>(64 + (s % 32) * 5);
}

void Row(uint32_t width, uint32_t r, uint8_t *row) {
    for (uint32_t c = 0; c < width; c++) row[c] = Level(r / 128, c / 512);
    if (r % 256 == 255) {
        for (uint32_t c = 0; c < width; c++) row[c] = 24;
    } else {
        for (uint32_t c = 1023; c < width; c += 1024) row[c] = 24;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH LENGTH OUT.tif\n", argv[0]);
        return 2;
    }
    const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t length = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (width == 0 || length == 0 || width > 65535 || length > 65535) {
        std::fprintf(stderr, "%s: width and length from 1 to 65535\n", argv[0]);
        return 2;
    }
    TIFF *t = TIFFOpen(argv[3], "w");
    if (t == nullptr) return 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, length);
    std::vector<uint8_t> row(width);
    for (uint32_t r = 0; r < length; r++) {
        Row(width, r, row.data());
        if (TIFFWriteScanline(t, row.data(), r, 0) < 0) {
            TIFFClose(t);
            return 1;
        }
    }
    TIFFClose(t);
    return 0;
}
