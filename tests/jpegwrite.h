// The tests' JPEG writer: libjpeg's encoder driven as TIFF writers drive
// it, a row at a time from a row routine, the stream whole or abbreviated
// with its tables apart (what JPEGTables holds).  Each test gives its own
// picture and parameters.
#ifndef JPEGWRITE_H
#define JPEGWRITE_H

#if FLTIFF_WITH_JPEG

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace enc {

// Writes row y of a picture into row.
using RowSource = std::function<void(uint32_t y, uint8_t *row)>;

// The rows of a picture held whole from pixels, rowBytes a row.
inline RowSource RowsOf(const uint8_t *pixels, size_t rowBytes) {
    return [pixels, rowBytes](uint32_t y, uint8_t *row) { std::memcpy(row, pixels + y * rowBytes, rowBytes); };
}

struct JpegParams {
    uint32_t width = 0, height = 0;
    int components = 1;
    J_COLOR_SPACE in = JCS_GRAYSCALE;      // the colour space of the rows given
    J_COLOR_SPACE stored = JCS_GRAYSCALE;  // the colour space of the stream
    int hSamp = 1, vSamp = 1;              // sampling of the first component
    int quality = 90;
    bool abbreviated = false;  // the tables apart, the stream without them
    bool progressive = false;
};

// Grey stored as grey, or RGB stored as YCbCr with the chroma halved both
// ways (libjpeg's own choice for RGB), as libtiff writes JPEG strips.
inline JpegParams GreyOrYCbCr(uint32_t width, uint32_t height, int components, int quality) {
    JpegParams p;
    p.width = width;
    p.height = height;
    p.components = components;
    if (components == 3) {
        p.in = JCS_RGB;
        p.stored = JCS_YCbCr;
        p.hSamp = p.vSamp = 2;
    }
    p.quality = quality;
    return p;
}

struct JpegStream {
    std::vector<uint8_t> tables;  // empty for a whole stream
    std::vector<uint8_t> stream;
};

// The picture of p.height rows (row y from source) as libjpeg encodes it
// with the parameters given: the stream, and its tables when abbreviated.
inline JpegStream WriteJpeg(const JpegParams &p, const RowSource &source) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = p.width;
    c.image_height = p.height;
    c.input_components = p.components;
    c.in_color_space = p.in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, p.stored);
    c.comp_info[0].h_samp_factor = p.hSamp;
    c.comp_info[0].v_samp_factor = p.vSamp;
    jpeg_set_quality(&c, p.quality, TRUE);
    if (p.progressive) jpeg_simple_progression(&c);
    JpegStream out;
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    if (p.abbreviated) {
        jpeg_mem_dest(&c, &mem, &size);
        jpeg_write_tables(&c);
        out.tables.assign(mem, mem + size);
        free(mem);
        mem = nullptr;
        size = 0;
    }
    jpeg_mem_dest(&c, &mem, &size);
    jpeg_start_compress(&c, p.abbreviated ? FALSE : TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * static_cast<size_t>(p.components));
    while (c.next_scanline < p.height) {
        source(c.next_scanline, row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    out.stream.assign(mem, mem + size);
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

}  // namespace enc

#endif  // FLTIFF_WITH_JPEG

#endif
