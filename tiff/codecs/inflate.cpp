// The resumable zlib decoder (see inflate.h).
//
// Decoded bytes go into the record's window, as many as fit, and are
// copied out as the caller asks for them.  A match is decoded only while
// the window has room for the longest one, so a match is never split
// between calls; when the window is full and every byte in it has been
// handed out, its last 32 KiB move to its start and decoding goes on
// after them.
//
// Codes are read from a 64-bit bit buffer (first bit lowest), refilled a
// word at a time while eight bytes of input are left and a byte at a time
// (zeros past the end) after that.  A code is looked up by its first bits
// in one table entry that gives what it means and how long it is: a
// literal, a length or distance base with its extra bits, the end of the
// block, or a second table for codes longer than the first lookup.
#include "inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "flwork.h"

namespace {

// What the next bits of the stream are.
enum : uint16_t {
    kStHeader,   // a block header (or, after the last block, the checksum)
    kStStored,   // the bytes of a stored block
    kStCodes,    // the codes of a Huffman-coded block
    kStDone,     // nothing: the stream has ended or broken off
};

enum : uint16_t { kTablesNone, kTablesFixed, kTablesDynamic };

constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kLengthSyms = 29;    // lengths 257..285
constexpr uint32_t kDistanceSyms = 30;  // distances 0..29
constexpr uint32_t kCodeLengthSyms = 19;
constexpr uint32_t kCodeLengthBits = 7;  // code-length codes are at most 7 bits
constexpr uint32_t kAdlerMod = 65521;
constexpr uint32_t kAdlerBlock = 5552;   // bytes summed before the sums may overflow 32 bits

// zlib header (RFC 1950): CMF (method, window), FLG (check bits, dictionary).
constexpr uint32_t kZlibMethodDeflate = 8;
constexpr uint32_t kZlibMaxWindowLog = 7;  // CINFO: window 2^(CINFO + 8) <= 32 KiB
constexpr uint32_t kZlibDictFlag = 0x20;
constexpr uint32_t kZlibCheckMod = 31;

// Block types (RFC 1951 3.2.3).
constexpr uint32_t kBlockStored = 0;
constexpr uint32_t kBlockFixed = 1;
constexpr uint32_t kBlockDynamic = 2;

// A table entry: bits 0-7 the code's length (in an entry that leads to a
// second table: the first table's bits), bits 8-11 the extra bits that
// follow the code (for a second table: its index bits), bits 12-15 what
// the code is, bits 16-31 its value (the literal, the length or distance
// base, the second table's offset).
enum : uint32_t { kKindLiteral, kKindMatch, kKindEnd, kKindSub, kKindBad };

constexpr uint32_t Entry(uint32_t kind, uint32_t value, uint32_t extra) { return value << 16 | kind << 12 | extra << 8; }
inline uint32_t EntryBits(uint32_t e) { return e & 0xFF; }
inline uint32_t EntryExtra(uint32_t e) { return (e >> 8) & 0xF; }
inline uint32_t EntryKind(uint32_t e) { return (e >> 12) & 0xF; }
inline uint32_t EntryValue(uint32_t e) { return e >> 16; }

constexpr uint16_t kLengthBase[kLengthSyms] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[kLengthSyms] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[kDistanceSyms] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                   33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[kDistanceSyms] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order code-length code lengths come in (RFC 1951 3.2.7).
constexpr uint8_t kCodeLengthOrder[kCodeLengthSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol of an alphabet means, less its code length.
struct SymbolEntries {
    uint32_t litLen[kInflLitLenSyms];
    uint32_t dist[kInflDistSyms];
    uint32_t codeLength[kCodeLengthSyms];
};

constexpr SymbolEntries MakeSymbolEntries() {
    SymbolEntries t{};
    for (uint32_t s = 0; s < kInflLitLenSyms; s++) {
        if (s < kEndOfBlock)
            t.litLen[s] = Entry(kKindLiteral, s, 0);
        else if (s == kEndOfBlock)
            t.litLen[s] = Entry(kKindEnd, 0, 0);
        else if (s - kEndOfBlock - 1 < kLengthSyms)
            t.litLen[s] = Entry(kKindMatch, kLengthBase[s - kEndOfBlock - 1], kLengthExtra[s - kEndOfBlock - 1]);
        else
            t.litLen[s] = Entry(kKindBad, 0, 0);
    }
    for (uint32_t s = 0; s < kInflDistSyms; s++)
        t.dist[s] = s < kDistanceSyms ? Entry(kKindMatch, kDistanceBase[s], kDistanceExtra[s]) : Entry(kKindBad, 0, 0);
    for (uint32_t s = 0; s < kCodeLengthSyms; s++) t.codeLength[s] = Entry(kKindLiteral, s, 0);
    return t;
}
constexpr SymbolEntries kSymbols = MakeSymbolEntries();

// The fixed codes' lengths (RFC 1951 3.2.6).
struct FixedLengths {
    uint8_t litLen[kInflLitLenSyms];
    uint8_t dist[kInflDistSyms];
};
constexpr FixedLengths MakeFixedLengths() {
    FixedLengths f{};
    for (uint32_t s = 0; s < kInflLitLenSyms; s++) f.litLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (uint32_t s = 0; s < kInflDistSyms; s++) f.dist[s] = 5;
    return f;
}
constexpr FixedLengths kFixed = MakeFixedLengths();

// Each byte with its bits in the other order.
struct ByteReversal {
    uint8_t v[256];
};
constexpr ByteReversal MakeByteReversal() {
    ByteReversal t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t r = 0;
        for (uint32_t i = 0; i < 8; i++) r |= ((b >> i) & 1u) << (7 - i);
        t.v[b] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr ByteReversal kReversed = MakeByteReversal();

// The low len bits of code (len <= 16) in the other order.
inline uint32_t ReverseBits(uint32_t code, uint32_t len) {
    const uint32_t r16 = static_cast<uint32_t>(kReversed.v[code & 0xFF]) << 8 | kReversed.v[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

// Builds the lookup table of the code whose lengths are lens[0, n), with
// tableBits bits in the first lookup and room for cap entries.  False when
// the lengths make no usable code: more codes than a length allows, or an
// incomplete code other than one with a single code of one bit (both bit
// values then mean that symbol) or, where allowEmpty, with no codes at all.
// An empty code reads as one of one bit for the first symbol, as libdeflate
// reads it (a block with no distance codes whose match then reaches back
// one byte decodes as libdeflate decodes it, so that a strip decodes alike
// whole or in turns).
bool BuildTable(uint32_t *table, uint32_t cap, uint32_t tableBits, const uint8_t *lens, uint32_t n,
                const uint32_t *symEntry, bool allowEmpty) {
    uint32_t count[kInflMaxCodeBits + 1] = {};
    for (uint32_t s = 0; s < n; s++) count[lens[s]]++;
    count[0] = 0;
    int32_t left = 1;
    uint32_t codes = 0;
    for (uint32_t len = 1; len <= kInflMaxCodeBits; len++) {
        left = left * 2 - static_cast<int32_t>(count[len]);
        if (left < 0) return false;
        codes += count[len];
    }
    const uint32_t first = 1u << tableBits;
    if (left > 0) {
        if (codes == 0) {
            if (!allowEmpty) return false;
            std::fill(table, table + first, symEntry[0] | 1u);
            return true;
        }
        if (codes != 1 || count[1] != 1) return false;
        uint32_t sym = 0;
        while (lens[sym] == 0) sym++;
        std::fill(table, table + first, symEntry[sym] | 1u);
        return true;
    }
    // Symbols in code order: by length, then by symbol.
    uint32_t offset[kInflMaxCodeBits + 2] = {};
    for (uint32_t len = 1; len <= kInflMaxCodeBits; len++) offset[len + 1] = offset[len] + count[len];
    uint16_t sorted[kInflLitLenSyms];
    for (uint32_t s = 0; s < n; s++)
        if (lens[s] != 0) sorted[offset[lens[s]]++] = static_cast<uint16_t>(s);
    // Each symbol's code, bit-reversed (the stream sends codes first bit
    // highest; the bit buffer holds the first bit lowest).
    uint32_t nextCode[kInflMaxCodeBits + 1] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= kInflMaxCodeBits; len++) {
        code = (code + count[len - 1]) << 1;
        nextCode[len] = code;
    }
    uint32_t rev[kInflLitLenSyms];
    for (uint32_t i = 0; i < codes; i++) {
        const uint32_t s = sorted[i];
        rev[i] = ReverseBits(nextCode[lens[s]]++, lens[s]);
    }
    const uint32_t firstMask = first - 1;
    uint32_t used = first;   // entries taken by the first table and the second tables so far
    uint32_t subBase = 0, subBits = 0, subPrefix = first;  // the second table being filled
    for (uint32_t i = 0; i < codes; i++) {
        const uint32_t s = sorted[i];
        const uint32_t len = lens[s];
        const uint32_t e = symEntry[s] | len;
        if (len <= tableBits) {
            for (uint32_t k = rev[i]; k < first; k += 1u << len) table[k] = e;
            continue;
        }
        const uint32_t prefix = rev[i] & firstMask;
        if (prefix != subPrefix) {
            // The codes sharing this prefix follow one another in code
            // order, longest last: the second table has room for the
            // longest.
            uint32_t j = i;
            while (j + 1 < codes && (rev[j + 1] & firstMask) == prefix) j++;
            subBits = lens[sorted[j]] - tableBits;
            if (used + (1u << subBits) > cap) return false;
            subBase = used;
            used += 1u << subBits;
            subPrefix = prefix;
            table[prefix] = Entry(kKindSub, subBase, subBits) | tableBits;
        }
        const uint32_t step = 1u << (len - tableBits);
        for (uint32_t k = rev[i] >> tableBits; k < (1u << subBits); k += step) table[subBase + k] = e;
    }
    FlWorkBytes(static_cast<uint64_t>(used) * sizeof(uint32_t));
    return true;
}

// The bit reader, held in locals while a block decodes.
struct BitReader {
    const uint8_t *in;
    uint64_t inBytes;
    uint64_t pos;    // next byte to enter buf
    uint64_t buf;
    uint32_t count;  // valid bits in buf (the bits above them are zeros or the bytes at pos)
};

inline uint64_t LoadLe64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// At least 56 valid bits afterwards.
inline void Refill(BitReader &b) {
    if (b.pos + 8 <= b.inBytes) {
        b.buf |= LoadLe64(b.in + b.pos) << b.count;
        b.pos += (63 - b.count) >> 3;
        b.count |= 56;
        return;
    }
    while (b.count < 56) {
        const uint64_t byte = b.pos < b.inBytes ? b.in[b.pos] : 0;
        b.buf |= byte << b.count;
        b.pos++;
        b.count += 8;
    }
}

inline uint32_t Peek(const BitReader &b, uint32_t n) { return static_cast<uint32_t>(b.buf & ((uint64_t{1} << n) - 1)); }
inline void Drop(BitReader &b, uint32_t n) {
    b.buf >>= n;
    b.count -= n;
}
// The stream has consumed zeros from past the end of its data.
inline bool Overread(const BitReader &b) { return b.pos * 8 - b.count > b.inBytes * 8; }
// The byte the next unconsumed bit is in, after dropping the bits that
// are left of the current byte.
inline uint64_t AlignToByte(BitReader &b) {
    Drop(b, b.count & 7);
    return b.pos - b.count / 8;
}
inline void SeekByte(BitReader &b, uint64_t pos) {
    b.pos = pos;
    b.buf = 0;
    b.count = 0;
}

// Adler-32 (RFC 1950 8.2).  Bytes are summed in 16 lanes (lane i takes
// the bytes at i, i + 16, ...), each with the running sum of its earlier
// bytes, a loop the compiler turns into vector adds; the lanes' sums give
// the two sums of the whole run: over n = 16R bytes the second sum grows
// by n times the first sum before them plus each byte times the number of
// sums it enters.
uint32_t Adler32(uint32_t adler, const uint8_t *p, size_t n) {
    constexpr uint32_t kLanes = 16;
    uint32_t a = adler & 0xFFFF, sum = adler >> 16;
    while (n > 0) {
        size_t k = std::min<size_t>(n, kAdlerBlock);
        n -= k;
        const size_t runs = k / kLanes;
        if (runs > 0) {
            uint32_t bytes[kLanes] = {}, earlier[kLanes] = {};
            for (size_t r = 0; r < runs; r++, p += kLanes) {
                for (uint32_t i = 0; i < kLanes; i++) {
                    earlier[i] += bytes[i];
                    bytes[i] += p[i];
                }
            }
            uint64_t laneBytes = 0, laneEarlier = 0, laneWeighted = 0;
            for (uint32_t i = 0; i < kLanes; i++) {
                laneBytes += bytes[i];
                laneEarlier += earlier[i];
                laneWeighted += static_cast<uint64_t>(kLanes - i) * bytes[i];
            }
            const uint64_t run = runs * kLanes;
            sum = static_cast<uint32_t>((sum + run * a + kLanes * laneEarlier + laneWeighted) % kAdlerMod);
            a = static_cast<uint32_t>((a + laneBytes) % kAdlerMod);
            k -= run;
        }
        for (; k > 0; k--, p++) {
            a += *p;
            sum += a;
        }
        a %= kAdlerMod;
        sum %= kAdlerMod;
    }
    return sum << 16 | a;
}

// Copies a match of len bytes from dist bytes back to dst, as the stream
// means it (the bytes it copies may be ones it writes).  May write up to
// 15 bytes past dst + len.
inline void CopyMatch(uint8_t *dst, uint32_t dist, uint32_t len) {
    const uint8_t *src = dst - dist;
    uint8_t *const end = dst + len;
    if (dist >= 16) {
        do {
            std::memcpy(dst, src, 16);
            dst += 16;
            src += 16;
        } while (dst < end);
    } else if (dist >= 8) {
        do {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        } while (dst < end);
    } else if (dist == 1) {
        std::memset(dst, *src, len);
    } else {
        // The first eight bytes one at a time; after them the bytes repeat
        // every dist, so eight at a time from the nearest whole number of
        // repeats back.
        for (uint32_t i = 0; i < 8; i++) dst[i] = src[i];
        const uint32_t step = 8 - 8 % dist;
        dst += step;
        while (dst < end) {
            uint64_t w;
            std::memcpy(&w, dst - step, 8);
            std::memcpy(dst, &w, 8);
            dst += step;
        }
    }
}

// Ends the stream with a fault; one that came from reading past the data
// is the data ending early.
inline void Fail(INFLATE *s, const BitReader &b, int16_t status) {
    s->nStatus = Overread(b) ? INFL_TRUNCATED : status;
    s->wState = kStDone;
}

// Reads a dynamic block's code lengths and builds its tables.
bool ReadDynamicTables(INFLATE *s, BitReader &b) {
    Refill(b);
    const uint32_t nLitLen = Peek(b, 5) + 257;
    Drop(b, 5);
    const uint32_t nDist = Peek(b, 5) + 1;
    Drop(b, 5);
    const uint32_t nCodeLen = Peek(b, 4) + 4;
    Drop(b, 4);
    uint8_t clen[kCodeLengthSyms] = {};
    for (uint32_t i = 0; i < nCodeLen; i++) {
        if (b.count < 3) Refill(b);
        clen[kCodeLengthOrder[i]] = static_cast<uint8_t>(Peek(b, 3));
        Drop(b, 3);
    }
    uint32_t pre[1u << kCodeLengthBits];
    if (!BuildTable(pre, 1u << kCodeLengthBits, kCodeLengthBits, clen, kCodeLengthSyms, kSymbols.codeLength, false)) {
        Fail(s, b, INFL_BAD_CODE);
        return false;
    }
    uint8_t lens[kInflLitLenSyms + kInflDistSyms];
    const uint32_t total = nLitLen + nDist;
    for (uint32_t i = 0; i < total;) {
        if (b.count < kCodeLengthBits + 7) Refill(b);
        const uint32_t e = pre[Peek(b, kCodeLengthBits)];
        Drop(b, EntryBits(e));
        const uint32_t sym = EntryValue(e);
        if (sym < 16) {
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) {
                Fail(s, b, INFL_BAD_CODE);
                return false;
            }
            value = lens[i - 1];
            repeat = 3 + Peek(b, 2);
            Drop(b, 2);
        } else if (sym == 17) {
            repeat = 3 + Peek(b, 3);
            Drop(b, 3);
        } else {
            repeat = 11 + Peek(b, 7);
            Drop(b, 7);
        }
        // A repeat past the last length is cut there (libdeflate, which
        // decodes the small strips, takes such streams too).
        repeat = std::min(repeat, total - i);
        std::memset(lens + i, value, repeat);
        i += repeat;
    }
    if (Overread(b)) {
        Fail(s, b, INFL_TRUNCATED);
        return false;
    }
    // A block whose end has no code cannot end.
    s->wTables = kTablesNone;
    if (lens[kEndOfBlock] == 0 ||
        !BuildTable(s->adwLitLen, kInflLitLenEntries, kInflLitLenBits, lens, nLitLen, kSymbols.litLen, false) ||
        !BuildTable(s->adwDist, kInflDistEntries, kInflDistBits, lens + nLitLen, nDist, kSymbols.dist, true)) {
        Fail(s, b, INFL_BAD_CODE);
        return false;
    }
    s->wTables = kTablesDynamic;
    return true;
}

void UseFixedTables(INFLATE *s) {
    if (s->wTables == kTablesFixed) return;
    BuildTable(s->adwLitLen, kInflLitLenEntries, kInflLitLenBits, kFixed.litLen, kInflLitLenSyms, kSymbols.litLen,
               false);
    BuildTable(s->adwDist, kInflDistEntries, kInflDistBits, kFixed.dist, kInflDistSyms, kSymbols.dist, false);
    s->wTables = kTablesFixed;
}

// Decodes the codes of a Huffman block into the window until the block
// ends, the window has no room for the longest match, or the data break
// off.  nearEnd: fewer than eight bytes of input may be left, so every
// code is checked for having come from past the data's end.
template <bool nearEnd>
void DecodeCodes(INFLATE *s, BitReader &b, uint32_t &w) {
    const uint32_t *const litLen = s->adwLitLen;
    const uint32_t *const dist = s->adwDist;
    uint8_t *const win = s->abWindow;
    constexpr uint32_t litMask = (1u << kInflLitLenBits) - 1;
    constexpr uint32_t distMask = (1u << kInflDistBits) - 1;
    uint64_t steps = 0;
    for (;;) {
        if (w > kInflWindow - kMaxMatch) break;
        if constexpr (!nearEnd) {
            if (b.pos + 8 > b.inBytes) break;
        }
        steps++;
        // Up to 15 + 5 bits of length and 15 + 13 of distance: 48 bits.
        Refill(b);
        uint32_t e = litLen[b.buf & litMask];
        if (EntryKind(e) == kKindSub)
            e = litLen[EntryValue(e) + ((b.buf >> kInflLitLenBits) & ((1u << EntryExtra(e)) - 1))];
        if (EntryKind(e) == kKindLiteral) {
            Drop(b, EntryBits(e));
            if (nearEnd && Overread(b)) {
                Fail(s, b, INFL_TRUNCATED);
                break;
            }
            win[w++] = static_cast<uint8_t>(EntryValue(e));
            if constexpr (!nearEnd) {
                // At least 41 bits are left: a second literal needs no
                // refill (anything else is looked up again after one).
                e = litLen[b.buf & litMask];
                if (EntryKind(e) == kKindSub)
                    e = litLen[EntryValue(e) + ((b.buf >> kInflLitLenBits) & ((1u << EntryExtra(e)) - 1))];
                if (EntryKind(e) == kKindLiteral) {
                    Drop(b, EntryBits(e));
                    win[w++] = static_cast<uint8_t>(EntryValue(e));
                }
            }
            continue;
        }
        if (EntryKind(e) != kKindMatch) {
            Drop(b, EntryBits(e));
            if (EntryKind(e) == kKindEnd) {
                if (nearEnd && Overread(b)) {
                    Fail(s, b, INFL_TRUNCATED);
                    break;
                }
                s->wState = kStHeader;
            } else {
                Fail(s, b, INFL_BAD_CODE);
            }
            break;
        }
        Drop(b, EntryBits(e));
        const uint32_t len = EntryValue(e) + Peek(b, EntryExtra(e));
        Drop(b, EntryExtra(e));
        uint32_t d = dist[b.buf & distMask];
        if (EntryKind(d) == kKindSub)
            d = dist[EntryValue(d) + ((b.buf >> kInflDistBits) & ((1u << EntryExtra(d)) - 1))];
        if (EntryKind(d) != kKindMatch) {
            Drop(b, EntryBits(d));
            Fail(s, b, INFL_BAD_CODE);
            break;
        }
        Drop(b, EntryBits(d));
        const uint32_t distance = EntryValue(d) + Peek(b, EntryExtra(d));
        Drop(b, EntryExtra(d));
        if (nearEnd && Overread(b)) {
            Fail(s, b, INFL_TRUNCATED);
            break;
        }
        if (distance > w) {
            Fail(s, b, INFL_BAD_DISTANCE);
            break;
        }
        CopyMatch(win + w, distance, len);
        w += len;
    }
    FlWork(steps);
}

// Decodes into the window as far as it has room, or until the stream ends
// or breaks off.  Called only when every decoded byte has been handed out.
void Decode(INFLATE *s, const uint8_t *lpCm) {
    uint32_t w = s->dwWritePos;
    if (w + kMaxMatch > kInflWindow) {
        // Keep the last 32 KiB as history.
        s->dwAdler = Adler32(s->dwAdler, s->abWindow + s->dwSumPos, w - s->dwSumPos);
        std::memmove(s->abWindow, s->abWindow + w - kInflHistory, kInflHistory);
        FlWorkBytes(kInflHistory);
        s->qwTotalOut += w - kInflHistory;
        w = kInflHistory;
        s->dwReadPos = s->dwSumPos = w;
    }
    BitReader b{lpCm, s->qwInBytes, s->qwInPos, s->qwBits, s->dwBitCount};
    while (s->wState != kStDone && w + kMaxMatch <= kInflWindow) {
        if (s->wState == kStHeader) {
            if (s->wLastBlock) {
                // The Adler-32 of the decoded bytes, high byte first.
                const uint64_t pos = AlignToByte(b);
                s->wState = kStDone;
                if (pos + 4 > b.inBytes) {
                    s->nStatus = INFL_TRUNCATED;
                    break;
                }
                const uint32_t want = static_cast<uint32_t>(lpCm[pos]) << 24 | static_cast<uint32_t>(lpCm[pos + 1]) << 16 |
                                      static_cast<uint32_t>(lpCm[pos + 2]) << 8 | lpCm[pos + 3];
                SeekByte(b, pos + 4);
                s->dwAdler = Adler32(s->dwAdler, s->abWindow + s->dwSumPos, w - s->dwSumPos);
                s->dwSumPos = w;
                s->nStatus = s->dwAdler == want ? INFL_END : INFL_BAD_CHECKSUM;
                break;
            }
            FlWork(1);
            Refill(b);
            s->wLastBlock = static_cast<uint16_t>(Peek(b, 1));
            const uint32_t type = Peek(b, 3) >> 1;
            Drop(b, 3);
            if (Overread(b)) {
                Fail(s, b, INFL_TRUNCATED);
                break;
            }
            if (type == kBlockStored) {
                const uint64_t pos = AlignToByte(b);
                if (pos + 4 > b.inBytes) {
                    s->nStatus = INFL_TRUNCATED;
                    s->wState = kStDone;
                    break;
                }
                const uint32_t len = lpCm[pos] | static_cast<uint32_t>(lpCm[pos + 1]) << 8;
                const uint32_t nlen = lpCm[pos + 2] | static_cast<uint32_t>(lpCm[pos + 3]) << 8;
                SeekByte(b, pos + 4);
                if (len != (~nlen & 0xFFFF)) {
                    Fail(s, b, INFL_BAD_CODE);
                    break;
                }
                s->dwStoredLeft = len;
                s->wState = kStStored;
            } else if (type == kBlockFixed) {
                UseFixedTables(s);
                s->wState = kStCodes;
            } else if (type == kBlockDynamic) {
                if (!ReadDynamicTables(s, b)) break;
                s->wState = kStCodes;
            } else {
                Fail(s, b, INFL_BAD_CODE);
                break;
            }
        } else if (s->wState == kStStored) {
            if (s->dwStoredLeft == 0) {
                s->wState = kStHeader;
                continue;
            }
            // Stored bytes are read straight from the data: the bit buffer
            // is empty here.
            if (b.pos >= b.inBytes) {
                s->nStatus = INFL_TRUNCATED;
                s->wState = kStDone;
                break;
            }
            const uint32_t n = static_cast<uint32_t>(
                std::min<uint64_t>({s->dwStoredLeft, kInflWindow - w, b.inBytes - b.pos}));
            std::memcpy(s->abWindow + w, lpCm + b.pos, n);
            FlWorkBytes(n);
            b.pos += n;
            w += n;
            s->dwStoredLeft -= n;
            if (w == kInflWindow) break;
        } else {
            DecodeCodes<false>(s, b, w);
            if (s->wState == kStCodes && w + kMaxMatch <= kInflWindow) DecodeCodes<true>(s, b, w);
        }
    }
    s->qwInPos = b.pos;
    s->qwBits = b.buf;
    s->dwBitCount = b.count;
    s->dwWritePos = w;
}

}  // namespace

void InflateBegin(INFLATE *s, const uint8_t *lpCm, size_t cmBytes) {
    s->qwInBytes = cmBytes;
    s->qwInPos = 2;
    s->qwBits = 0;
    s->dwBitCount = 0;
    s->wState = kStHeader;
    s->wLastBlock = 0;
    s->dwStoredLeft = 0;
    s->wTables = kTablesNone;
    s->nStatus = INFL_MORE;
    s->dwWritePos = s->dwReadPos = s->dwSumPos = 0;
    s->dwAdler = 1;
    s->qwTotalOut = 0;
    if (cmBytes < 2) {
        s->nStatus = INFL_TRUNCATED;
        s->wState = kStDone;
        return;
    }
    const uint32_t cmf = lpCm[0], flg = lpCm[1];
    if ((cmf & 0x0F) != kZlibMethodDeflate || (cmf >> 4) > kZlibMaxWindowLog || (cmf << 8 | flg) % kZlibCheckMod != 0 ||
        (flg & kZlibDictFlag) != 0) {
        s->nStatus = INFL_BAD_HEADER;
        s->wState = kStDone;
    }
}

int16_t InflateNext(INFLATE *s, const uint8_t *lpCm, uint8_t *lpOut, size_t want, size_t *pGot) {
    size_t got = 0;
    while (got < want) {
        if (s->dwReadPos < s->dwWritePos) {
            const size_t n = std::min<size_t>(s->dwWritePos - s->dwReadPos, want - got);
            if (lpOut != nullptr) std::memcpy(lpOut + got, s->abWindow + s->dwReadPos, n);
            s->dwReadPos += static_cast<uint32_t>(n);
            got += n;
            continue;
        }
        if (s->nStatus != INFL_MORE) break;
        Decode(s, lpCm);
    }
    *pGot = got;
    if (s->dwReadPos == s->dwWritePos && s->nStatus != INFL_MORE) return s->nStatus;
    return INFL_MORE;
}

uint64_t InflateDelivered(const INFLATE *s) { return s->qwTotalOut + s->dwReadPos; }
