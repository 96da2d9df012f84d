// TIFF's numbers as the filter names them: tags, and the values of the
// fields whose values the code tests.
#ifndef TIFFTAGS_H
#define TIFFTAGS_H

#include <cstdint>

// Gives the numbers a TIFF file itself stores, so that tags and field values read from it can be
// compared directly. They are file values, not the TS_* slot indexes: ImageWidth is tag 256 but
// slot 1.
enum : uint16_t {
    TAG_NEWSUBFILETYPE = 254,
    TAG_IMAGEWIDTH = 256,
    TAG_IMAGELENGTH = 257,
    TAG_BITSPERSAMPLE = 258,
    TAG_COMPRESSION = 259,
    TAG_PHOTOMETRIC = 262,
    TAG_FILLORDER = 266,
    TAG_STRIPOFFSETS = 273,
    TAG_SAMPLESPERPIXEL = 277,
    TAG_ROWSPERSTRIP = 278,
    TAG_STRIPBYTECOUNTS = 279,
    TAG_XRESOLUTION = 282,
    TAG_YRESOLUTION = 283,
    TAG_PLANARCONFIG = 284,
    TAG_T4OPTIONS = 292,
    TAG_RESOLUTIONUNIT = 296,
    TAG_PREDICTOR = 317,
    TAG_COLORMAP = 320,
    TAG_TILEWIDTH = 322,
    TAG_TILELENGTH = 323,
    TAG_TILEOFFSETS = 324,
    TAG_TILEBYTECOUNTS = 325,
    TAG_SUBIFDS = 330,
    TAG_INKSET = 332,
    TAG_EXTRASAMPLES = 338,
    TAG_SAMPLEFORMAT = 339,
    TAG_JPEGTABLES = 347,
};

// Compression
enum : uint16_t {
    COMP_NONE = 1,
    COMP_CCITTRLE = 2,    // Modified Huffman
    COMP_CCITT_T4 = 3,
    COMP_CCITT_T6 = 4,
    COMP_LZW = 5,
    COMP_OJPEG = 6,
    COMP_JPEG = 7,
    COMP_DEFLATE = 8,
    // Above 32767, so a compression must stay unsigned: as int16_t this would be negative.
    COMP_PACKBITS = 32773,
    COMP_ADOBE_DEFLATE = 32946,
    COMP_ZSTD = 50000,
};

// PhotometricInterpretation
enum : uint16_t {
    // Zero is a real value here, so it cannot serve as a mark for an absent field.
    PHOTO_WHITEISZERO = 0,
    PHOTO_BLACKISZERO = 1,
    PHOTO_RGB = 2,
    PHOTO_PALETTE = 3,
    PHOTO_MASK = 4,
    PHOTO_SEPARATED = 5,
    PHOTO_YCBCR = 6,
    PHOTO_CIELAB = 8,
    PHOTO_ICCLAB = 9,
    PHOTO_ITULAB = 10,
};

// FillOrder
enum : uint16_t {
    FILL_MSB2LSB = 1,
    // Each byte's bits run the other way: a stored 0x01 stands for 0x80.
    FILL_LSB2MSB = 2,
};

// Predictor
enum : uint16_t {
    PRED_NONE = 1,
    // Samples are stored as differences from the pixel to the left: 10, 2, 3 decodes to 10, 12,
    // 15.
    PRED_HORIZONTAL = 2,
    PRED_FLOATINGPOINT = 3,
};

// PlanarConfiguration
enum : uint16_t {
    PLANAR_CHUNKY = 1,
    // Each sample has its own strips: three samples at 10 strips per plane make 30.
    PLANAR_SEPARATE = 2,
};

#endif
