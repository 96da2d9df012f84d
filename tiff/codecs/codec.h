// The codecs the strip reader dispatches through: one row per compression
// that decodes a whole strip (or tile) at once, and, for big strips, in
// turns (Begin / Next / End below).  The fax schemes, which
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

// One turn of a strip decoded in turns: the strip's bytes from offset at
// on, `bytes` of them, go to lpOut.
struct CODECSPAN {
    uint8_t *lpOut;
    uint32_t at;
    uint32_t bytes;
};

// A strip whose decoded bytes (its rows the compressed bytes can reach,
// times the bytes of a row) exceed this is decoded in turns, a band of
// rows at a time, by a codec that can; one at or below it is decoded
// whole.  The bands hold about FL_STRIP_BAND_BYTES each (at least one row).
constexpr uint64_t FL_BIG_STRIP_BYTES = uint64_t{16} << 20;
constexpr uint64_t FL_STRIP_BAND_BYTES = uint64_t{4} << 20;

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

    // ---- a big strip, decoded in turns (null for a codec that cannot) ----
    //
    // A strip whose decoded bytes exceed FL_BIG_STRIP_BYTES is not decoded
    // whole: the strip reader keeps its compressed bytes and a band of its
    // decoded rows, and asks the codec for the strip's bytes in order, a
    // band at a time.  To go back to an earlier row it begins the strip
    // again.  The compressed bytes stay in place between the calls, but
    // their address may change: every call is given io again (io.lpOut and
    // io.outRoom are not used), and nothing may keep a pointer into them.
    //
    // Separate planes: when the planes' strips for the same rows exceed
    // FL_BIG_STRIP_BYTES (or, for a codec without RowsReached, claim far
    // more than their bytes), every plane's strip is decoded in turns by a
    // state of its own.  Open runs once for each plane (StripSize: the
    // bytes one plane's strip can reach, and never at or below the
    // threshold, so that the state is made for decoding in turns;
    // StateBytes is counted once a plane), and around every Begin, Next,
    // End and Close the strip reader puts that plane's hDePrivate,
    // lpCodecState and Band record into the image record.  A codec keeps
    // all it knows of a strip there, nothing in other fields.
    //
    // Begin starts the decoding of io's strip from its first byte (also to
    // start the same strip again); whatever an earlier strip left is
    // dropped.  Returns a nonzero status only when the decoder cannot work
    // at all (the row that asked for the strip fails).
    int16_t (*Begin)(IMAG *x, const CODECIO &io);
    // Next decodes the strip's bytes [span.at, span.at + span.bytes) into
    // span.lpOut, where span.at is the count of bytes the calls since
    // Begin have given and span.at + span.bytes <= io.outBytes (a span of
    // no bytes, when io.outBytes is 0, asks only for the damage).  Exactly
    // span.bytes bytes are written, never more: bytes the data do not give
    // are 0.  Damage is reported as Decode reports it, with offsets from
    // the strip's first byte: *pDamage is set on the call that finds where
    // the damage begins (and left alone by the other calls), to an offset
    // that may lie before span.at (rows already given were damaged) or at
    // or after its end (the data end with this span; later spans are 0).
    // Once the data are over, further calls only write zeros.  A nonzero
    // status fails the row that asked for the span.
    int16_t (*Next)(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage);
    // Ends the decoding of the strip (before a Begin of another, or at
    // Close); safe when none was begun.  Null when there is nothing to end.
    void (*End)(IMAG *x);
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
