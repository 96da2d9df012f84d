// JPEG (Compression 7): each strip or tile is a JPEG stream of its own,
// abbreviated when the directory keeps the tables in JPEGTables.
#ifndef CODEC_JPEG_H
#define CODEC_JPEG_H

#include "tiffrec.h"

// True when the filter was built with libjpeg.
bool JpegAvailable();

// What one strip or tile decodes into: `rows` rows of `rowBytes` bytes at
// `out`, each `width` pixels of `comps` 8-bit samples (YCbCr comes out as
// RGB when toRgb is set).
struct JPEGBLOCK {
    uint8_t *out;
    uint32_t rowBytes;
    uint32_t rows;
    uint32_t width;
    uint16_t comps;
    bool toRgb;
};

// Decodes the stream of cmBytes bytes at cm, with the tables
// (JPEGTables, nTables bytes, or none).  Every row of the block is
// written: rows the stream does not deliver are zeros.  *goodRows is the
// number of rows from the top that decoded cleanly, the block's rows when
// all did; *kind then says what broke (FLDAMAGE_JPEG, or FLDAMAGE_NONE).
// ST_NOMEM when libjpeg ran out of memory, ST_UNSUPPORTED when built
// without libjpeg; otherwise ST_OK, damaged or not.
int16_t JpegDecodeBlock(const uint8_t *tables, uint32_t nTables, const uint8_t *cm, uint32_t cmBytes,
                        const JPEGBLOCK &blk, uint32_t *goodRows, uint16_t *kind);

#endif
