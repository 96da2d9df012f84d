// mhwrite: rewrites the first image of a bilevel TIFF with Compression 2
// (Modified Huffman: the one-dimensional T.4 codes, no EOLs, every row
// starting on a byte boundary), one strip, the other tags kept.  libtiff
// encodes the rows; no command-line tool offers this compression.
//
//   mhwrite IN.tif OUT.tif
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.tif OUT.tif\n", argv[0]);
        return 2;
    }
    TIFF *in = TIFFOpen(argv[1], "r");
    if (in == nullptr) return 1;
    uint32_t width = 0, length = 0;
    uint16_t bps = 0, spp = 1, photometric = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    if (bps != 1 || spp != 1) {
        std::fprintf(stderr, "%s: not a bilevel image\n", argv[1]);
        TIFFClose(in);
        return 1;
    }
    TIFF *out = TIFFOpen(argv[2], "w");
    if (out == nullptr) {
        TIFFClose(in);
        return 1;
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, length);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(in)));
    int status = 0;
    for (uint32_t r = 0; r < length && status == 0; r++) {
        if (TIFFReadScanline(in, row.data(), r, 0) < 0) status = 1;
        else if (TIFFWriteScanline(out, row.data(), r, 0) < 0) status = 1;
    }
    TIFFClose(out);
    TIFFClose(in);
    return status;
}
