// A bilevel test picture for the fax tests.
#ifndef FAXPICTURE_H
#define FAXPICTURE_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef FLTIFF_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace faxtest {

using Bytes = std::vector<uint8_t>;

// A bilevel picture, 1 for black, with what fax codes find hard: long runs
// (over 2560 pixels when the picture is wide enough), single pixels at both
// edges, isolated specks, thin and thick strokes, rows that change a little
// and rows that change completely.
struct Picture {
    uint32_t width, height;
    std::vector<Bytes> rows;
};

inline Picture MakePicture(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{width, height, {}};
    Bytes prev((width + 7) / 8, 0);
    auto set = [&](Bytes &r, uint32_t i, bool black) {
        if (i >= width) return;
        const uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
        r[i / 8] = black ? (r[i / 8] | m) : (r[i / 8] & ~m);
    };
    for (uint32_t y = 0; y < height; ++y) {
        Bytes r = prev;
        switch (y % 23) {
        case 0:
            std::fill(r.begin(), r.end(), 0);
            break;
        case 5:
            std::fill(r.begin(), r.end(), 0xFF);
            break;
        case 9:  // noise
            for (auto &b : r) b = static_cast<uint8_t>(rng());
            break;
        case 14:  // edges only
            std::fill(r.begin(), r.end(), 0);
            set(r, 0, true);
            set(r, width - 1, true);
            break;
        default:  // strokes that move a little from row to row
            for (int k = 0; k < 8; ++k) {
                const uint32_t a = rng() % width, n = 1 + rng() % (k == 0 ? width : 12);
                const bool black = rng() % 2;
                for (uint32_t i = a; i < a + n; ++i) set(r, i, black);
            }
        }
        // Pixels past the width stay white in the last byte.
        if (width % 8) r.back() &= static_cast<uint8_t>(0xFF00 >> (width % 8));
        p.rows.push_back(r);
        prev = r;
    }
    return p;
}

#ifdef FLTIFF_HAVE_LIBTIFF
// How libtiff is asked to store a picture (MinIsWhite, one 1-bit sample).
struct LibtiffLayout {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint32_t rowsPerStrip = 0;  // 0: one strip
    bool bigEndian = false;
    uint32_t t4options = ~0u;   // Group3Options; ~0 for none
};

// Opens path for writing with libtiff and sets the picture's fields and
// the layout's, all but RowsPerStrip; null when it cannot be opened.
inline TIFF *OpenForPicture(const std::string &path, const Picture &p, const LibtiffLayout &o) {
    TIFF *t = TIFFOpen(path.c_str(), o.bigEndian ? "wb" : "wl");
    if (!t) return nullptr;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, o.fillOrder);
    TIFFSetField(t, TIFFTAG_COMPRESSION, o.compression);
    if (o.t4options != ~0u) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, o.t4options);
    return t;
}

// Writes the picture to path with libtiff, row by row.
inline bool WriteWithLibtiff(const std::string &path, const Picture &p, const LibtiffLayout &o) {
    TIFF *t = OpenForPicture(path, p, o);
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip ? o.rowsPerStrip : p.height);
    bool ok = true;
    for (uint32_t y = 0; y < p.height && ok; ++y) {
        Bytes r = p.rows[y];
        ok = TIFFWriteScanline(t, r.data(), y, 0) == 1;
    }
    TIFFClose(t);
    return ok;
}
#endif

}  // namespace faxtest

#endif
