// LZW decoding of one chunk of compressed data (a strip), in two passes:
// LzwExpandCodes unpacks the chunk's codes into a buffer of 16-bit codes (at
// most LZW_CODE_BUF_MAX at a time; a chunk with more is expanded and decoded
// in turns), then LzwDecodeChunk turns the codes into bytes through a string
// table whose entries hold one byte, a link to their prefix and their
// length.  A string is written backwards from its end through the links, or
// as a fill when all its bytes are the same.
//
// The strip reader uses the layer through ImLzwDeOpen, ImLzwDeStrip and
// ImLzwDeClose (tiffstrip.h); the routines below are the layer itself.
#ifndef LZW_H
#define LZW_H

#include <cstdint>

#include "flplat.h"
#include "tiffrec.h"

// The decoder's handles, held in the image record's hDePrivate block.
struct LZWDE {
    HGLOBAL hTable;        // the string table (LZW_TABLE_BYTES, see below)
    HGLOBAL hExpCodesBuf;  // the expanded codes of the current chunk
};

// One entry of the string table.  StringLength is the string's length in
// bytes, or 0 for a string of more than 255 bytes and for the Clear and
// end-of-information entries, which are never strings.
struct TREENODE {
    uint8_t Suffix;        // last byte of the string
    uint8_t StringLength;  // bytes in the string, 0 as above
    uint16_t Parent;       // the string without its last byte; LZW_NO_PARENT for a root
};
static_assert(sizeof(TREENODE) == 4);

constexpr uint16_t LZW_CLEAR = 256;
constexpr uint16_t LZW_EOI = 257;
constexpr uint16_t LZW_FIRST_FREE = 258;
constexpr uint16_t LZW_NO_PARENT = 0xFFFF;
constexpr uint32_t LZW_TABLE_ENTRIES = 4096;

// The table block: LZW_TABLE_ENTRIES TREENODEs, then one 16-bit wide length
// per entry, kept for the entries of more than eight bytes: the string's
// full length in its low 15 bits, and LZW_RUN when every byte of the string
// is the same, so that the string is written as a fill.
constexpr uint16_t LZW_RUN = 0x8000;
constexpr uint16_t LZW_LEN_MASK = 0x7FFF;
constexpr uint32_t LZW_TABLE_BYTES = LZW_TABLE_ENTRIES * (sizeof(TREENODE) + sizeof(uint16_t));  // 24,576
inline uint16_t *LzwWideLengths(TREENODE *table) { return reinterpret_cast<uint16_t *>(table + LZW_TABLE_ENTRIES); }

// Codes the code buffer holds: one more than the bytes of the largest
// decoded chunk, but no more than LZW_CODE_BUF_MAX.  A chunk with more codes
// than that (each Clear code adds one that produces no byte, and a big strip
// has more codes than the cap) is expanded and decoded in turns, so the
// buffer costs a fixed 128 KiB at most whatever the strip.  Computed wide.
constexpr uint64_t LZW_CODE_BUF_MAX = 65536;
constexpr uint64_t LzwCodeBufCodes(uint32_t dwMaxOutBytes) {
    return static_cast<uint64_t>(dwMaxOutBytes) + 1 < LZW_CODE_BUF_MAX ? static_cast<uint64_t>(dwMaxOutBytes) + 1
                                                                       : LZW_CODE_BUF_MAX;
}

int16_t LzwDeOpen(uint32_t dwMaxOutBytes, HGLOBAL *phTable, HGLOBAL *phExpCodesBuf);
// The decode's own status (a bad code, no Clear code first) and the bytes
// it wrote before it stopped go to *pDecodeSt and *pdwWritten when given;
// the result is 0 whatever the decode met, as long as the blocks are there.
int16_t LzwDeChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                   uint32_t dwOutExpected, HGLOBAL hUnChunk, uint32_t *pdwWritten = nullptr,
                   int16_t *pDecodeSt = nullptr);
int16_t LzwDePChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                    uint32_t dwOutExpected, uint8_t *lpUnChunk, uint32_t *pdwWritten = nullptr,
                    int16_t *pDecodeSt = nullptr);
// Stores in *lpNumCodes the number of codes written, the final
// end-of-information code included (one is appended when the chunk's bytes
// end without it, or in the buffer's last slot when the buffer is full).
// The chunk is read, never changed.
int16_t LzwExpandCodes(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, uint32_t *lpNumCodes, HGLOBAL hExpCodes);
// Writes at most dwOutExpected bytes; the output bytes it did not reach up
// to dwOutExpected are set to 0.  Reads at most NumCodes codes.
int16_t LzwDecodeChunk(HGLOBAL hExpCodes, HGLOBAL hTable, uint32_t NumCodes, uint8_t *lpUnChunk,
                       uint32_t dwOutExpected);
int16_t LzwDeClose(HGLOBAL hExpCodesBuf, HGLOBAL hTable);
uint16_t GetMask(uint16_t BitDepth);

#endif
