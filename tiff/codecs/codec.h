// The codecs the strip reader dispatches through: one row per compression
// that decodes a whole strip (or tile) at once.  The fax schemes, which
// decode one row at a time against the position record, are not rows of
// this table; uncompressed rows are read straight from the file.
//
// A codec keeps its state in the image record's hDePrivate block (its own
// layout, opened by Open and released by Close) and is handed the
// compressed bytes and the room for the decoded ones; it never reads or
// writes past either.
#ifndef CODEC_H
#define CODEC_H

#include "tiffrec.h"

struct CODEC {
    uint16_t wCompression;
    const char *pName;           // for messages: "Deflate", "ZSTD", ...
    // Bytes of working memory Open asks for beside the strip reader's
    // blocks, for an image whose largest decoded strip holds StripSize
    // bytes; bounded with them before anything is allocated.
    uint64_t (*StateBytes)(uint64_t StripSize);
    // Prepares the decoder; null when there is nothing to prepare.
    int16_t (*Open)(IMAG *x, uint32_t StripSize);
    // Decodes the cmBytes compressed bytes at lpCm (which may be read up
    // to cmRoom >= cmBytes, zeros past cmBytes) into exactly outBytes
    // bytes at lpOut (which may be written up to outRoom >= outBytes, as
    // scratch).  Output stops at outBytes whatever the data say; bytes the
    // data do not reach are 0.  *lpDecoded: bytes the data gave, when
    // less than outBytes the damage begins there (0 to outBytes).  A
    // nonzero status fails the row that asked for the strip.
    int16_t (*Decode)(IMAG *x, const uint8_t *lpCm, uint32_t cmBytes, size_t cmRoom, uint8_t *lpOut,
                      uint32_t outBytes, size_t outRoom, uint32_t *lpDecoded);
    // Releases what Open made; safe on a record Open never saw.
    void (*Close)(IMAG *x);
    // Rows of bpr bytes that cmBytes compressed bytes can reach at most,
    // so that a small strip claiming many rows costs work in proportion to
    // its bytes; null when the scheme gives no useful bound.
    uint32_t (*RowsReached)(uint32_t cmBytes, uint32_t bpr, uint32_t stripRows);
    // FLDAMAGE_* of data that do not decode whole.
    uint16_t wDamage;
};

// The codec of a Compression value, or null when none decodes it (the
// fax schemes and uncompressed data have none either).
const CODEC *FindCodec(uint16_t compression);

// A name for a Compression value nobody decodes, for messages: "JPEG
// 2000", "old-style JPEG", ...; null when none is known.
const char *CompressionName(uint16_t compression);

#endif
