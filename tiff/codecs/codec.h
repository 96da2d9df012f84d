// The codecs the strip reader dispatches through: one row per compression
// that decodes a whole strip (or tile) at once.  The fax schemes, which
// decode one row at a time against the position record, are not rows of
// this table; uncompressed rows are read straight from the file.
//
// A codec keeps its state in the image record: a block of its own layout
// in hDePrivate, or a foreign library's decoder in lpCodecState, made by
// Open and released by Close (hDePrivate itself by CloseImag); it is
// handed the
// compressed bytes and the room for the decoded ones; it never reads or
// writes past either.
#ifndef CODEC_H
#define CODEC_H

#include "tiffstrip.h"

// One strip (or tile) to decode: its compressed bytes, which may be read
// up to cmRoom >= cmBytes (zeros past cmBytes), of which the file holds
// the first inFile (the rest it does not have, read as zeros); and the
// room for its decoded bytes, exactly outBytes of which are wanted (the
// rows the compressed bytes can reach) out of fullBytes (all the strip's
// rows), written up to outRoom >= outBytes as scratch.
struct CODECIO {
    const uint8_t *lpCm;
    uint32_t cmBytes;
    uint32_t inFile;
    size_t cmRoom;
    uint8_t *lpOut;
    uint32_t outBytes;
    uint32_t fullBytes;
    size_t outRoom;
    uint32_t rowBytes;           // bytes of one decoded row
};

struct CODEC {
    uint16_t wCompression;
    const char *pName;           // for messages: "Deflate", "ZSTD", ...
    // Bytes of working memory Open asks for beside the strip reader's
    // blocks, for an image whose largest decoded strip holds StripSize
    // bytes; bounded with them before anything is allocated.
    uint64_t (*StateBytes)(uint64_t StripSize);
    // Prepares the decoder; null when there is nothing to prepare.
    int16_t (*Open)(IMAG *x, uint32_t StripSize);
    // Decodes io's compressed bytes into exactly io.outBytes bytes at
    // io.lpOut.  Output stops there whatever the data say; bytes the data
    // do not reach are 0, never what the room held before.  *pDamage: where
    // the strip's damage begins, from io.lpOut (up to io.fullBytes: rows
    // the data do not give), and its FLDAMAGE_* kind; NO_DAMAGE when the
    // strip decoded whole.  A nonzero status fails the row that asked for
    // the strip.
    int16_t (*Decode)(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage);
    // Releases what Open made; safe on a record Open never saw.
    void (*Close)(IMAG *x);
    // Rows of bpr bytes that cmBytes compressed bytes can reach at most,
    // so that a small strip claiming many rows costs work in proportion to
    // its bytes; null when the scheme gives no useful bound.
    uint32_t (*RowsReached)(uint32_t cmBytes, uint32_t bpr, uint32_t stripRows);
};

// The codec of a Compression value, or null when none decodes it (the
// fax schemes and uncompressed data have none either).
const CODEC *FindCodec(uint16_t compression);

// A name for a Compression value nobody decodes, for messages: "JPEG
// 2000", "old-style JPEG", ...; null when none is known.
const char *CompressionName(uint16_t compression);

// Damage of a strip whose stream gave `got` of io's bytes (kind where it
// broke off, FLDAMAGE_MISSING where the file does not hold the stream).
void StreamDamage(const CODECIO &io, uint32_t got, uint16_t kind, STRIPDAMAGE *pDamage);

#endif
