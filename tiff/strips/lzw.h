// LZW decoding of one chunk of compressed data (a strip), in one pass:
// codes are read straight from the bit stream; a string of up to seven
// bytes is written from its table entry with one 8-byte store, and a
// longer one is copied forward from an earlier copy of it in the decoded
// output, 16 bytes at a time.
//
// The decoding of a strip can stop and go on later (LZWSTRIP holds where
// it stands): the output may be produced in turns, and into a window that
// holds only the latest part of the strip's bytes.
//
// The strip reader uses the layer through ImLzwDeOpen, ImLzwDeStrip and
// ImLzwDeClose (tiffstrip.h); the routines below are the layer itself.
#ifndef LZW_H
#define LZW_H

#include <cstddef>
#include <cstdint>

#include "flplat.h"
#include "tiffrec.h"

constexpr uint16_t LZW_CLEAR = 256;
constexpr uint16_t LZW_EOI = 257;
constexpr uint16_t LZW_FIRST_FREE = 258;
constexpr uint32_t LZW_TABLE_ENTRIES = 4096;

// The string table, one slot per code and one more: once the table is
// full, the entry each code would define goes to the last slot and is
// never read.  For each entry:
//   head    its length in the low byte (255 for 255 bytes or more), then
//           its first seven bytes (0 beyond its length): a string of up
//           to seven bytes is written from here with one 8-byte store
//   info    where an earlier copy of the string starts, counted in bytes
//           from the start of the strip's output (low 32 bits), and its
//           full length (high 32 bits; 1 to 3839, 0 for Clear and EOI);
//           kept for strings of more than seven bytes only (a shorter
//           one is its head: its info may be left from an earlier entry)
//   parent  the entry whose string is this one without its last byte
//   suffix  the string's last byte
// Longer strings are copied forward from their earlier copy; parent and
// suffix rebuild a string whose copy no longer lies in the output at hand.
constexpr uint32_t LZW_SLOTS = LZW_TABLE_ENTRIES + 1;
struct LZWTABLE {
    uint64_t head[LZW_SLOTS];
    uint64_t info[LZW_SLOTS];
    uint16_t parent[LZW_SLOTS];
    uint8_t suffix[LZW_SLOTS];
};
constexpr uint32_t LZW_TABLE_BYTES = sizeof(LZWTABLE);

// Where the decoding of one strip stands.  Begun by LzwStripBegin, advanced
// by LzwStripDecode; plain data, so a copy of it is a saved position.
struct LZWSTRIP {
    uint64_t bitpos;       // next code's first bit in the compressed bytes
    uint32_t written;      // bytes of output decoded so far
    uint32_t oldAt;        // where the previous code's string starts
    uint32_t damageFrom;   // output offset where a bad code stopped the
                           // decoding, NO_DAMAGE when none did
    uint16_t width;        // bits of the next code
    uint16_t empty;        // next free entry
    uint16_t widthAt;      // the width grows when `empty` reaches this
    uint16_t old;          // the previous code
    uint16_t oldLen;       // its string's length
    uint64_t oldHead;      // its string's head (see LZWTABLE)
    uint16_t pend;         // a string cut at the end of a window: its code,
    uint16_t pendDone;     //   and the bytes of it already written
    uint8_t first;         // first byte of the previous code's string
    uint8_t phase;         // LZW_PHASE_*
    uint8_t oldStyle;      // codes least significant bit first (see lzw.cpp)
    int16_t status;        // ST_OK, ST_LZW_BAD, ST_LZW_NOCLEAR once Done
};

enum : uint8_t {
    LZW_PHASE_START = 0,   // the first code must be Clear
    LZW_PHASE_CLEARED,     // after a Clear code: the next is a lone byte
    LZW_PHASE_CODES,       // in the middle of the codes
    LZW_PHASE_DONE,        // the decoding is over; status says how
};

// The decoder's handles, held in the image record's hDePrivate block, and
// the decoding of the strip held.
struct LZWDE {
    HGLOBAL hTable;        // the string table (LZW_TABLE_BYTES)
    HGLOBAL hExpCodesBuf;  // not used: 0
    LZWSTRIP strip;
    // A strip decoded in turns: the codes are read from every byte of the
    // strip (once the bytes the file holds are used up: the rest are
    // zeros), and its damage is reported.
    uint8_t bAllBytes;
    uint8_t bReported;
    HGLOBAL hTableCopy;    // the table as a turn began, while it may be
                           // decoded again (a strip past the end of the file)
};

// Sets the table's entries for the 256 one-byte strings and for Clear and
// EOI (the others are defined while decoding).
void LzwTableInit(LZWTABLE *table);
// Starts the decoding of the n compressed bytes at src.
void LzwStripBegin(LZWSTRIP *s, const uint8_t *src, size_t n);
// Decodes on from where s stands.  out receives the strip's output bytes
// from offset `base` on and holds them up to offset winEnd (exclusive);
// the strip's bytes end at stripEnd (winEnd at most stripEnd).  Bytes
// decoded before `base` are not needed any more (strings whose earlier
// copy lies there are rebuilt through the prefix links).  Decodes until
// the output reaches winEnd (a string that crosses it is cut and finished
// by the next call), or the decoding is over (phase Done: at the EOI code,
// the end of the bytes, a bad code, a string crossing stripEnd).  Reads no
// byte of src beyond n and writes no byte of out beyond winEnd.  Bytes of
// out beyond s->written may be overwritten (with bytes of no meaning).
// Returns ST_OK: how the decoding ended is in s->status.
int16_t LzwStripDecode(LZWSTRIP *s, LZWTABLE *table, const uint8_t *src, size_t n, uint8_t *out, uint32_t base,
                       uint32_t winEnd, uint32_t stripEnd);

int16_t LzwDeOpen(uint32_t dwMaxOutBytes, HGLOBAL *phTable, HGLOBAL *phExpCodesBuf);
// Decodes a whole chunk into lpUnChunk[0, dwOutExpected) (LzwDeChunk: into
// the block hUnChunk of unRoom bytes, at most that many); bytes the codes
// do not reach are set to 0.  hCmChunk is a block of cmRoom bytes (the size
// it was made with), of which the first dwChunkByteCount are read (no more
// than cmRoom); hTable is a table LzwDeOpen made.  Returns
// 0, or ST_NOMEM when a block cannot be locked: a decode that stops at a
// bad code or at the output's end counts as success.  The decode's own
// status (ST_LZW_BAD for a bad code or a string past the output's end,
// ST_LZW_NOCLEAR for no Clear code first) and the bytes it wrote before it
// stopped go to *pDecodeSt and *pdwWritten when given.
int16_t LzwDeChunk(HGLOBAL hCmChunk, size_t cmRoom, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                   uint32_t dwOutExpected, HGLOBAL hUnChunk, size_t unRoom, uint32_t *pdwWritten = nullptr,
                   int16_t *pDecodeSt = nullptr);
int16_t LzwDePChunk(HGLOBAL hCmChunk, size_t cmRoom, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf,
                    HGLOBAL hTable, uint32_t dwOutExpected, uint8_t *lpUnChunk, uint32_t *pdwWritten = nullptr,
                    int16_t *pDecodeSt = nullptr);
int16_t LzwDeClose(HGLOBAL hExpCodesBuf, HGLOBAL hTable);
uint16_t GetMask(uint16_t BitDepth);

#endif
