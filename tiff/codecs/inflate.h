// A resumable decoder of zlib streams (RFC 1950 framing around RFC 1951
// Deflate data), for strips too big to decode whole: the caller holds the
// whole compressed strip in memory and asks for the decoded bytes a band
// at a time.
//
// The record holds everything the decoder needs between calls (bit reader
// position, block state, the Huffman lookup tables of the current block,
// the 32 KiB history and the bytes decoded but not yet handed out); it
// holds no pointers, so it may live in a movable memory block and be
// copied.  Nothing is allocated inside: the caller makes room for
// sizeof(INFLATE) bytes.  The compressed bytes are passed to every call
// (the block holding them may move between calls); they must be the same
// bytes each time.
//
//   InflateBegin(s, cm, cmBytes);
//   while ((st = InflateNext(s, cm, out, want, &got)) == INFL_MORE) ...
//
// Bytes past the end of the compressed data read as zeros; the decoder
// never reads past cm + cmBytes, never writes past out + want.  A stream
// whose decoding consumes such zeros has ended early (INFL_TRUNCATED).
// Every call either consumes compressed bytes or produces decoded ones, so
// the work of a whole stream is bounded by its bytes and what it decodes
// to.  Damage is reported once every byte decoded before it has been
// handed out: the bytes before the damage are those of the stream.
#ifndef INFLATE_H
#define INFLATE_H

#include <cstddef>
#include <cstdint>

// How a call ended.
constexpr int16_t INFL_MORE = 0;           // more bytes may follow
constexpr int16_t INFL_END = 1;            // the stream ended, checksum right, all bytes handed out
constexpr int16_t INFL_BAD_HEADER = -1;    // the zlib header is not one of a Deflate stream
constexpr int16_t INFL_BAD_CODE = -2;      // a block type, code-length set or code that is not valid
constexpr int16_t INFL_BAD_DISTANCE = -3;  // a match reaching back before the stream's first byte
constexpr int16_t INFL_TRUNCATED = -4;     // the data end before the stream does
constexpr int16_t INFL_BAD_CHECKSUM = -5;  // the Adler-32 of the decoded bytes is not the stream's

// The decoder's sizes.  Literal/length codes are looked up 11 bits at a
// time, distance codes 8 bits at a time; longer codes go through a second
// table reached from the first.  The tables are sized for the most any
// complete code can need: each code longer than the first lookup's bits
// opens at most one second table of at most 2^(15 - bits) entries.
constexpr uint32_t kInflLitLenBits = 11;
constexpr uint32_t kInflDistBits = 8;
constexpr uint32_t kInflMaxCodeBits = 15;
constexpr uint32_t kInflLitLenSyms = 288;
constexpr uint32_t kInflDistSyms = 32;
constexpr uint32_t kInflLitLenEntries =
    (1u << kInflLitLenBits) + kInflLitLenSyms * (1u << (kInflMaxCodeBits - kInflLitLenBits));
constexpr uint32_t kInflDistEntries = (1u << kInflDistBits) + kInflDistSyms * (1u << (kInflMaxCodeBits - kInflDistBits));
constexpr uint32_t kInflHistory = 32768;    // the farthest a match reaches back
constexpr uint32_t kInflWindow = 256 * 1024; // history plus bytes decoded ahead
constexpr uint32_t kInflSlack = 64;         // room past the window for whole-word match copies

struct INFLATE {
    // Compressed input.
    uint64_t qwInBytes;     // bytes of compressed data
    uint64_t qwInPos;       // next byte to enter the bit buffer (past qwInBytes: zeros)
    uint64_t qwBits;        // bits read ahead, first bit lowest
    uint32_t dwBitCount;    // how many of qwBits are valid
    // Block state.
    uint16_t wState;        // what the next bits are (kInfl* in inflate.cpp)
    uint16_t wLastBlock;    // the block being decoded is the stream's last
    uint32_t dwStoredLeft;  // bytes left of a stored block
    uint16_t wTables;       // what the code tables hold: none, the fixed codes, a block's own
    int16_t nStatus;        // INFL_MORE, or how the stream ended
    // Decoded output: abWindow[0, dwWritePos) are decoded bytes, the last
    // kInflHistory of them the history matches reach into; those from
    // dwReadPos on have not been handed out, those from dwSumPos on are not
    // yet in dwAdler.
    uint32_t dwWritePos;
    uint32_t dwReadPos;
    uint32_t dwSumPos;
    uint32_t dwAdler;
    uint64_t qwTotalOut;    // bytes decoded before abWindow[0]
    uint32_t adwLitLen[kInflLitLenEntries];
    uint32_t adwDist[kInflDistEntries];
    uint8_t abWindow[kInflWindow + kInflSlack];
};

// Starts decoding the zlib stream of cmBytes bytes at lpCm: checks its
// header (compression method 8, a window of at most 32 KiB, the check
// bits, no preset dictionary).  A bad header shows as the first call's
// status.
void InflateBegin(INFLATE *s, const uint8_t *lpCm, size_t cmBytes);

// Hands out up to want decoded bytes at lpOut (lpOut null: passes over
// them), *pGot how many.  INFL_MORE while the stream may give more (then
// *pGot == want); otherwise how it ended, once every byte before the end
// has been handed out.
int16_t InflateNext(INFLATE *s, const uint8_t *lpCm, uint8_t *lpOut, size_t want, size_t *pGot);

// Bytes handed out (or passed over) so far.
uint64_t InflateDelivered(const INFLATE *s);

#endif
