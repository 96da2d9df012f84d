// LZW decoder: code expansion, string decoding, and the image record's
// three entry points used by the strip reader.
#include "lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "flblock.h"
#include "flwork.h"
#include "tiffstrip.h"

namespace {

// ---- pass 1: codes out of the bit stream ---------------------------------

// Eight bytes from p as one big-endian number.
inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The code of `width` bits at bit position `bitpos` of src (n bytes), the
// caller having checked that the whole code lies within the n bytes.  Bytes
// past the end are never read.
inline uint32_t CodeAtTail(const uint8_t *src, size_t n, uint64_t bitpos, uint32_t width) {
    const size_t b = static_cast<size_t>(bitpos >> 3);
    uint32_t v = static_cast<uint32_t>(src[b]) << 16;
    if (b + 1 < n) v |= static_cast<uint32_t>(src[b + 1]) << 8;
    if (b + 2 < n) v |= src[b + 2];
    const uint32_t shift = 24 - static_cast<uint32_t>(bitpos & 7) - width;
    return (v >> shift) & GetMask(static_cast<uint16_t>(width));
}

// Group extraction: eight codes of W bits take exactly W bytes, so a group
// starting at any bit is cut out of one 16-byte window with two loads and
// constant shifts.  Stores the codes of up to maxGroups groups at out and
// returns how many codes it took, stopping before the first Clear or EOI
// code (the caller reads that one itself).  The caller guarantees that every window
// lies within the data, that out has room for every group, and that no
// width change falls inside the groups.
template <uint32_t W>
size_t ExpandGroups(const uint8_t *src, uint64_t bitpos, uint16_t *out, size_t maxGroups) {
    typedef uint16_t Lanes __attribute__((vector_size(16)));
    size_t taken = 0;
    for (size_t g = 0; g < maxGroups; g++) {
        const uint8_t *p = src + (bitpos >> 3);
        const uint32_t shift = static_cast<uint32_t>(bitpos & 7);
        // Codes 0-3 from the first eight bytes, codes 4-7 from the eight
        // bytes where code 4 begins (4W bits on).
        const uint64_t w0 = LoadBe64(p) << shift;
        const uint64_t w1 = LoadBe64(p + (4 * W) / 8) << (shift + (4 * W) % 8);
        uint16_t *const o = out + taken;
        constexpr uint64_t mask = (1u << W) - 1;
#pragma GCC unroll 4
        for (uint32_t i = 0; i < 4; i++) {
            o[i] = static_cast<uint16_t>((w0 >> (64 - W * (i + 1))) & mask);
            o[i + 4] = static_cast<uint16_t>((w1 >> (64 - W * (i + 1))) & mask);
        }
        Lanes c;
        std::memcpy(&c, o, sizeof c);
        // Clear (256) and EOI (257) are the codes whose upper bits are 128.
        const Lanes special = (c >> 1) == 128;
        uint64_t m[2];
        std::memcpy(m, &special, sizeof m);
        if ((m[0] | m[1]) != 0) {
            for (uint32_t i = 0; i < 8; i++)
                if (special[i]) return taken + i;
        }
        taken += 8;
        bitpos += 8 * W;
    }
    return taken;
}

// Where the expansion of a chunk stands, so that a chunk with more codes
// than the buffer holds is expanded in turns.
struct ExpandState {
    uint64_t bitpos = 0;
    uint32_t width = 9, nextOne = LZW_FIRST_FREE, nextBoundary = 512;
    bool lastWasClear = false;
};

enum class Expanded { Ended, Full };

// Past 12 bits there is no boundary: once the table is full the codes stay
// 12 bits wide until the next Clear code.
constexpr uint32_t kNoBoundary = UINT32_MAX;

// The width and boundary after the table reaches the boundary.
inline void NextWidth(uint32_t &width, uint32_t &nextBoundary) {
    if (width < 12) {
        ++width;
        nextBoundary <<= 1;
    } else {
        nextBoundary = kNoBoundary;
    }
}

// Unpacks the codes of src[0, n) from s on into codes[0, limit), storing
// their number in *pk.  Codes are 9 to 12 bits wide, most significant bit
// first, the width growing one code before the table reaches the next
// power of two.  Consecutive Clear codes are stored as one.  Ended: the
// stored codes end with an EOI code (one is appended, beyond limit if need
// be, when the bytes end without one).  Full: the buffer is full and the
// stream goes on.  Once the table is full the width stays at 12 bits.
Expanded ExpandCodes(const uint8_t *src, size_t n, uint16_t *codes, size_t limit, ExpandState &s, size_t *pk) {
    const uint64_t totalBits = static_cast<uint64_t>(n) * 8;
    uint64_t bitpos = s.bitpos;
    uint32_t width = s.width, nextOne = s.nextOne, nextBoundary = s.nextBoundary;
    bool lastWasClear = s.lastWasClear;
    size_t k = 0;
    Expanded r = Expanded::Ended;

    for (;;) {
        if (k >= limit) {
            r = Expanded::Full;
            break;
        }
        // Whole groups of eight codes first, as long as they lie within the
        // data, fit the buffer and come before the next width change.
        if ((bitpos >> 3) + 16 <= n) {
            const size_t byGroupsIn = static_cast<size_t>((n - 16 - (bitpos >> 3)) / width + 1);
            const size_t groups = std::min({byGroupsIn, (limit - k) / 8, static_cast<size_t>(nextBoundary - nextOne) / 8});
            if (groups != 0) {
                size_t taken;
                switch (width) {
                    case 9: taken = ExpandGroups<9>(src, bitpos, codes + k, groups); break;
                    case 10: taken = ExpandGroups<10>(src, bitpos, codes + k, groups); break;
                    case 11: taken = ExpandGroups<11>(src, bitpos, codes + k, groups); break;
                    default: taken = ExpandGroups<12>(src, bitpos, codes + k, groups); break;
                }
                if (taken != 0) {
                    k += taken;
                    bitpos += taken * width;
                    nextOne += static_cast<uint32_t>(taken);
                    lastWasClear = false;
                    if (nextOne == nextBoundary) NextWidth(width, nextBoundary);
                    continue;
                }
            }
        }
        // One code, from an 8-byte load where the data allow, else byte by
        // byte; the bytes ending inside a code end the stream.
        uint32_t code;
        if (bitpos + 64 <= totalBits) {
            const uint64_t w = LoadBe64(src + (bitpos >> 3));
            code = static_cast<uint32_t>((w << (bitpos & 7)) >> (64 - width));
        } else {
            if (bitpos + width > totalBits) {
                codes[k++] = LZW_EOI;  // as though an EOI followed
                break;
            }
            code = CodeAtTail(src, n, bitpos, width);
        }
        bitpos += width;
        if (code == LZW_EOI) {
            codes[k++] = LZW_EOI;
            break;
        }
        if (code == LZW_CLEAR) {
            width = 9;
            nextOne = LZW_FIRST_FREE;
            nextBoundary = 512;
            if (!lastWasClear) codes[k++] = LZW_CLEAR;
            lastWasClear = true;
            continue;
        }
        codes[k++] = static_cast<uint16_t>(code);
        lastWasClear = false;
        if (++nextOne == nextBoundary) NextWidth(width, nextBoundary);
    }
    s = ExpandState{bitpos, width, nextOne, nextBoundary, lastWasClear};
    *pk = k;
    return r;
}

// Old-style streams, written by some very old encoders: codes packed least
// significant bit first, and the width growing one code later (when the
// next free entry reaches the next power of two), never beyond 12 bits.
// They begin with the bytes 0x00 0x01 (a Clear code so packed), which no
// stream of the usual kind can begin with: read that way, its first code
// would be 0.
bool IsOldStyle(const uint8_t *src, size_t n) { return n >= 2 && src[0] == 0x00 && (src[1] & 0x01) != 0; }

Expanded ExpandCodesOldStyle(const uint8_t *src, size_t n, uint16_t *codes, size_t limit, ExpandState &s,
                             size_t *pk) {
    const uint64_t totalBits = static_cast<uint64_t>(n) * 8;
    uint64_t bitpos = s.bitpos;
    uint32_t width = s.width, nextOne = s.nextOne, nextBoundary = s.nextBoundary;
    bool lastWasClear = s.lastWasClear;
    size_t k = 0;
    Expanded r = Expanded::Ended;
    for (;;) {
        if (k >= limit) {
            r = Expanded::Full;
            break;
        }
        if (bitpos + width > totalBits) {
            codes[k++] = LZW_EOI;  // as though an EOI followed
            break;
        }
        // The code's bits, from the bytes that hold them.
        const size_t b = static_cast<size_t>(bitpos >> 3);
        uint32_t v = src[b];
        if (b + 1 < n) v |= static_cast<uint32_t>(src[b + 1]) << 8;
        if (b + 2 < n) v |= static_cast<uint32_t>(src[b + 2]) << 16;
        const uint32_t code = (v >> (bitpos & 7)) & GetMask(static_cast<uint16_t>(width));
        bitpos += width;
        if (code == LZW_EOI) {
            codes[k++] = LZW_EOI;
            break;
        }
        if (code == LZW_CLEAR) {
            width = 9;
            nextOne = LZW_FIRST_FREE;
            nextBoundary = 512;
            if (!lastWasClear) codes[k++] = LZW_CLEAR;
            lastWasClear = true;
            continue;
        }
        codes[k++] = static_cast<uint16_t>(code);
        lastWasClear = false;
        if (++nextOne == nextBoundary + 1 && width < 12) {
            ++width;
            nextBoundary <<= 1;
        }
    }
    s = ExpandState{bitpos, width, nextOne, nextBoundary, lastWasClear};
    *pk = k;
    return r;
}

// ---- pass 2: codes into bytes --------------------------------------------

// Stores v at p, least significant byte first.
inline void StoreLe32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
}

// All ones when b holds, else 0.
inline uint32_t Mask(bool b) { return 0u - static_cast<uint32_t>(b); }

// A table entry as one word: Suffix in bits 0-7, StringLength in 8-15,
// Parent in 16-31.
[[gnu::always_inline]] inline uint32_t LoadNode(const TREENODE *t, uint32_t code) {
    const TREENODE n = t[code];
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, &n, sizeof v);
        return v;
    } else {
        return n.Suffix | static_cast<uint32_t>(n.StringLength) << 8 | static_cast<uint32_t>(n.Parent) << 16;
    }
}

// Defines entry e: its last byte, its length (0 above 255) and its prefix.
[[gnu::always_inline]] inline void StoreNode(TREENODE *t, uint32_t e, uint32_t suffix, uint32_t len, uint32_t parent) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint32_t v = suffix | (len & Mask(len < 256)) << 8 | parent << 16;
        std::memcpy(t + e, &v, sizeof v);
    } else {
        t[e] = TREENODE{static_cast<uint8_t>(suffix), static_cast<uint8_t>(len < 256 ? len : 0),
                        static_cast<uint16_t>(parent)};
    }
}

// Writes the last (end - start) bytes of code's string, from end - 1
// backwards through the prefix links.
inline void WriteBackwards(const TREENODE *t, uint32_t code, uint8_t *start, uint8_t *end) {
    do {
        *--end = t[code].Suffix;
        code = t[code].Parent;
    } while (end != start);
}

// Writes the first `room` bytes of code's string (len bytes, room < len)
// at op: the string cut at the end of the output.
inline void WriteCut(const TREENODE *t, uint32_t code, uint32_t len, bool run, uint8_t *op, size_t room) {
    if (run) {
        std::memset(op, t[code].Suffix, room);
    } else if (room != 0) {
        for (uint32_t skip = len - static_cast<uint32_t>(room); skip != 0; --skip) code = t[code].Parent;
        WriteBackwards(t, code, op, op + room);
    }
}

// Strings of up to kShortMax bytes, after strings of fewer bytes, take the
// decoder's common path; only the entries longer than that carry wide
// lengths and run marks.
constexpr uint32_t kShortMax = 8;

// Defines entry e of at most 255 bytes.
[[gnu::always_inline]] inline void StoreShortNode(TREENODE *t, uint32_t e, uint32_t suffix, uint32_t len,
                                                  uint32_t parent) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint32_t v = suffix | len << 8 | parent << 16;
        std::memcpy(t + e, &v, sizeof v);
    } else {
        t[e] = TREENODE{static_cast<uint8_t>(suffix), static_cast<uint8_t>(len), static_cast<uint16_t>(parent)};
    }
}

// Writes the string (len bytes, 1 to kShortMax) of the entry n0 at op, with
// one store of 4 or 8 bytes (the bytes after the string are written over by
// the strings that follow, or set to 0 at the end); returns its first byte.
// The links are followed a fixed number of times whatever the length: a
// root's link, taken to 12 bits, still names an entry, and the bytes read
// past the root are shifted out.
[[gnu::always_inline]] inline uint32_t PutShort(const TREENODE *t, uint32_t n0, uint32_t len, uint8_t *op) {
    const uint32_t c1 = (n0 >> 16) & 0xFFF;
    const uint32_t c2 = t[c1].Parent & 0xFFFu;
    const uint32_t c3 = t[c2].Parent & 0xFFFu;
    const uint32_t hi = (n0 & 0xFF) << 24 | uint32_t{t[c1].Suffix} << 16 | uint32_t{t[c2].Suffix} << 8 | t[c3].Suffix;
    if (len <= 4) {
        const uint32_t v = hi >> ((0u - 8 * len) & 31);
        StoreLe32(op, v);
        return v & 0xFF;
    }
    const uint32_t c4 = t[c3].Parent & 0xFFFu;
    const uint32_t c5 = t[c4].Parent & 0xFFFu;
    const uint32_t c6 = t[c5].Parent & 0xFFFu;
    const uint32_t c7 = t[c6].Parent & 0xFFFu;
    const uint32_t lo = uint32_t{t[c4].Suffix} << 24 | uint32_t{t[c5].Suffix} << 16 | uint32_t{t[c6].Suffix} << 8 |
                        t[c7].Suffix;
    const uint64_t v = (static_cast<uint64_t>(hi) << 32 | lo) >> (64 - 8 * len);
    StoreLe32(op, static_cast<uint32_t>(v));
    StoreLe32(op + 4, static_cast<uint32_t>(v >> 32));
    return static_cast<uint32_t>(v) & 0xFF;
}

// True when the n bytes at p are all the same.
inline bool IsRun(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 1; i < n; i++)
        if (p[i] != p[0]) return false;
    return true;
}

// Where the decoding of a chunk stands, so that codes expanded in turns
// are decoded in turns.
struct DecodeState {
    enum Phase { Start, AfterClear, Normal, Full, Done } phase = Start;
    size_t written = 0;  // bytes of output so far
    uint32_t empty = LZW_FIRST_FREE, old = 0, oldLen = 0, first = 0;
    int16_t st = ST_OK;
};

// Decodes codes[0, nCodes) from d on into out[0, outLen) with the string
// table t, leaving d where the codes end (Done when the decode is over,
// with its status in d.st).  Once the table is full the codes go on being
// decoded, defining nothing, until the next Clear code: some encoders let
// the table fill and go on without one.
//
// The common case, a string of one to kShortMax bytes after a shorter
// string, far from the end of the output, takes the first branch of the
// loop.  Every other case takes the second: Clear and EOI, the code that
// defines its own entry, longer strings (with their wide lengths and run
// marks), and the end of the output.
void DecodeCodes(const uint16_t *cp, size_t nCodes, TREENODE *t, uint8_t *out, size_t outLen, DecodeState &d) {
    uint16_t *const wl = LzwWideLengths(t);
    const uint16_t *const ce = cp + nCodes;
    uint8_t *op = out + d.written;
    uint8_t *const oe = out + outLen;
    // Below this, kShortMax bytes may be stored at op.
    uint8_t *const oeShort = outLen >= kShortMax ? oe - (kShortMax - 1) : out;
    int16_t st = d.st;
    DecodeState::Phase phase = DecodeState::Done;
    // Old: the code before this one, its string's length and first byte.
    uint32_t empty = d.empty, old = d.old, oldLen = d.oldLen, first = d.first;

    switch (d.phase) {
        case DecodeState::Start: break;
        case DecodeState::AfterClear: goto restart;
        case DecodeState::Normal: goto codes;
        case DecodeState::Full: goto full;
        case DecodeState::Done: goto done;
    }
    if (cp == ce) {
        phase = DecodeState::Start;
        goto done;
    }
    if (*cp != LZW_CLEAR) {
        st = ST_LZW_NOCLEAR;
        goto done;
    }

restart:
    // After a Clear code: further Clear codes are skipped, and the next code
    // is a one-byte string that defines no entry.
    while (cp != ce && *cp == LZW_CLEAR) ++cp;
    if (cp == ce) {
        phase = DecodeState::AfterClear;
        goto done;
    }
    if (*cp == LZW_EOI) goto done;
    if (*cp >= LZW_FIRST_FREE || op == oe) {
        st = ST_LZW_BAD;
        goto done;
    }
    old = first = *cp++;
    *op++ = static_cast<uint8_t>(old);
    oldLen = 1;
    empty = LZW_FIRST_FREE;

codes:
    while (cp != ce) {
        const uint32_t code = *cp++;
        if (code < empty) {
            const uint32_t n0 = LoadNode(t, code);
            const uint32_t len = (n0 >> 8) & 0xFF;
            if (((len - 1) | oldLen) < kShortMax && op < oeShort) {
                const uint32_t fc = PutShort(t, n0, len, op);
                // Entry `empty`: Old's string (at most seven bytes) followed
                // by this string's first byte.
                StoreShortNode(t, empty, fc, oldLen + 1, old);
                first = fc;
                op += len;
                oldLen = len;
                old = code;
                if (++empty == LZW_TABLE_ENTRIES) goto full;
                continue;
            }
        }

        // ---- every other case ----
        if (code > empty) {
            st = ST_LZW_BAD;
            goto done;
        }
        const uint32_t newLen = oldLen + 1;
        // Whether Old's string is one byte repeated, needed for the long
        // entries only.  Old's string ends at op.
        uint32_t oldRun = 0;
        if (oldLen > kShortMax)
            oldRun = wl[old] & LZW_RUN;
        else if (oldLen == kShortMax && IsRun(op - kShortMax, kShortMax))
            oldRun = LZW_RUN;
        if (code == empty) {
            // The code of the entry it defines: Old's string followed by
            // Old's first byte.
            StoreNode(t, empty, first, newLen, old);
            wl[empty] = static_cast<uint16_t>(newLen | oldRun);
        }
        const uint32_t n0 = LoadNode(t, code);
        uint32_t len = (n0 >> 8) & 0xFF;
        if (len == 0) {
            if (code == LZW_EOI) goto done;
            if (code == LZW_CLEAR) goto restart;
            len = wl[code] & LZW_LEN_MASK;  // more than 255 bytes
        }
        const bool run = len > kShortMax && (wl[code] & LZW_RUN) != 0;
        const size_t room = static_cast<size_t>(oe - op);
        if (len > room) {
            WriteCut(t, code, len, run, op, room);
            op = oe;
            st = ST_LZW_BAD;
            goto done;
        }
        uint32_t fc;
        if (len <= kShortMax && op < oeShort) {
            fc = PutShort(t, n0, len, op);
        } else if (run) {
            fc = n0 & 0xFF;
            std::memset(op, static_cast<int>(fc), len);
        } else {
            WriteBackwards(t, code, op, op + len);
            fc = op[0];
        }
        StoreNode(t, empty, fc, newLen, old);
        if (newLen > kShortMax) wl[empty] = static_cast<uint16_t>(newLen | (fc == first ? oldRun : 0));
        first = fc;
        op += len;
        oldLen = len;
        old = code;
        if (++empty == LZW_TABLE_ENTRIES) goto full;
    }
    phase = DecodeState::Normal;
    goto done;

full:
    // A full table: the codes up to the next Clear code define nothing.
    while (cp != ce) {
        const uint32_t code = *cp++;
        if (code == LZW_CLEAR) goto restart;
        if (code == LZW_EOI || code >= LZW_TABLE_ENTRIES) goto done;
        uint32_t len = t[code].StringLength;
        if (len == 0) len = wl[code] & LZW_LEN_MASK;
        const bool run = len > kShortMax && (wl[code] & LZW_RUN) != 0;
        const size_t room = static_cast<size_t>(oe - op);
        if (len > room) {
            WriteCut(t, code, len, run, op, room);
            op = oe;
            st = ST_LZW_BAD;
            goto done;
        }
        if (run)
            std::memset(op, t[code].Suffix, len);
        else
            WriteBackwards(t, code, op, op + len);
        op += len;
    }
    phase = DecodeState::Full;

done:
    d.phase = phase;
    d.written = static_cast<size_t>(op - out);
    d.empty = empty;
    d.old = old;
    d.oldLen = oldLen;
    d.first = first;
    d.st = st;
}

}  // namespace

uint16_t GetMask(uint16_t BitDepth) {
    if (BitDepth >= 16) return 0xFFFF;
    return static_cast<uint16_t>(~(0xFFFFu << BitDepth) & 0xFFFFu);
}

int16_t LzwDeOpen(uint32_t dwMaxOutBytes, HGLOBAL *phTable, HGLOBAL *phExpCodesBuf) {
    *phTable = nullptr;
    *phExpCodesBuf = nullptr;
    HGLOBAL hTable = GlobalAlloc(GMEM_MOVEABLE, LZW_TABLE_BYTES);
    if (hTable == nullptr) return ST_NOMEM;
    {
        GlobalLockGuard<TREENODE> t(hTable);
        if (!t) {
            GlobalFree(hTable);
            return ST_NOMEM;
        }
        uint16_t *const wl = LzwWideLengths(t.get());
        for (uint32_t i = 0; i < 256; i++) {
            t.get()[i] = TREENODE{static_cast<uint8_t>(i), 1, LZW_NO_PARENT};
            wl[i] = 0;
        }
        // Clear and EOI are never strings: a length of 0 sends them to the
        // decoder's rare path.  The other entries are defined while
        // decoding; they start as 0 so that every entry holds a value.
        for (uint32_t i = LZW_CLEAR; i < LZW_TABLE_ENTRIES; i++) {
            t.get()[i] = TREENODE{0, 0, i <= LZW_EOI ? LZW_NO_PARENT : uint16_t{0}};
            wl[i] = 0;
        }
    }
    const uint64_t codeBytes = LzwCodeBufCodes(dwMaxOutBytes) * sizeof(uint16_t);
    HGLOBAL hCodes = codeBytes <= SIZE_MAX ? GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(codeBytes)) : nullptr;
    if (hCodes == nullptr) {
        GlobalFree(hTable);
        return ST_NOMEM;
    }
    *phTable = hTable;
    *phExpCodesBuf = hCodes;
    return ST_OK;
}

int16_t LzwExpandCodes(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, uint32_t *lpNumCodes, HGLOBAL hExpCodes) {
    *lpNumCodes = 0;
    const size_t cap = GlobalSize(hExpCodes) / sizeof(uint16_t);
    const size_t n = std::min<size_t>(dwChunkByteCount, GlobalSize(hCmChunk));
    if (cap < 2) return ST_NOMEM;
    GlobalLockGuard<uint16_t> codes(hExpCodes);
    if (!codes) return ST_NOMEM;
    if (n == 0) {
        codes.get()[0] = LZW_EOI;
        *lpNumCodes = 1;
        return ST_OK;
    }
    GlobalLockGuard<const uint8_t> src(hCmChunk);
    if (!src) return ST_NOMEM;
    ExpandState es;
    size_t k = 0;
    // The last slot is kept for the EOI code that ends a full buffer.
    const Expanded r = IsOldStyle(src.get(), n) ? ExpandCodesOldStyle(src.get(), n, codes.get(), cap - 1, es, &k)
                                                : ExpandCodes(src.get(), n, codes.get(), cap - 1, es, &k);
    if (r == Expanded::Full) codes.get()[k++] = LZW_EOI;
    *lpNumCodes = static_cast<uint32_t>(k);
    return ST_OK;
}

int16_t LzwDecodeChunk(HGLOBAL hExpCodes, HGLOBAL hTable, uint32_t NumCodes, uint8_t *lpUnChunk,
                       uint32_t dwOutExpected) {
    DecodeState d;
    {
        GlobalLockGuard<const uint16_t> codes(hExpCodes);
        GlobalLockGuard<TREENODE> t(hTable);
        if (!codes || !t || GlobalSize(hTable) < LZW_TABLE_BYTES) {
            d.st = ST_NOMEM;
        } else {
            const size_t n = std::min<size_t>(NumCodes, GlobalSize(hExpCodes) / sizeof(uint16_t));
            DecodeCodes(codes.get(), n, t.get(), lpUnChunk, dwOutExpected, d);
        }
    }
    // Bytes the codes did not reach get a defined content.
    if (d.written < dwOutExpected) std::memset(lpUnChunk + d.written, 0, dwOutExpected - d.written);
    return d.st;
}

// Expands and decodes the chunk.  A chunk with more codes than the buffer
// holds (Clear codes can make a strip hold more codes than bytes) is
// expanded and decoded in turns, the decoder going on from where it
// stopped, so that every strip that decodes within dwOutExpected bytes
// decodes.
int16_t LzwDePChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                    uint32_t dwOutExpected, uint8_t *lpUnChunk, uint32_t *pdwWritten, int16_t *pDecodeSt) {
    int16_t st = ST_OK;
    DecodeState d;
    {
        const size_t cap = GlobalSize(hExpCodesBuf) / sizeof(uint16_t);
        const size_t n = std::min<size_t>(dwChunkByteCount, GlobalSize(hCmChunk));
        GlobalLockGuard<uint16_t> codes(hExpCodesBuf);
        GlobalLockGuard<TREENODE> t(hTable);
        GlobalLockGuard<const uint8_t> src(n != 0 ? hCmChunk : nullptr);
        if (cap < 2 || !codes || !t || GlobalSize(hTable) < LZW_TABLE_BYTES || (n != 0 && !src)) {
            st = ST_NOMEM;
        } else if (n != 0) {
            const bool oldStyle = IsOldStyle(src.get(), n);
            ExpandState es;
            for (;;) {
                size_t k = 0;
                const Expanded r = oldStyle ? ExpandCodesOldStyle(src.get(), n, codes.get(), cap, es, &k)
                                            : ExpandCodes(src.get(), n, codes.get(), cap, es, &k);
                // A decode that stops at a bad code or the end of the output
                // keeps what it wrote and counts as success; the rest of the
                // codes is still expanded, for their widths.
                const size_t before = d.written;
                if (d.phase != DecodeState::Done) DecodeCodes(codes.get(), k, t.get(), lpUnChunk, dwOutExpected, d);
                FlWork(k + (d.written - before) / 16);
                if (r == Expanded::Ended) break;
            }
        }
    }
    if (pdwWritten) *pdwWritten = st == ST_OK ? static_cast<uint32_t>(d.written) : 0;
    if (pDecodeSt) *pDecodeSt = st == ST_OK ? d.st : st;
    if (st != ST_OK) {
        std::memset(lpUnChunk, 0, dwOutExpected);
        return st;
    }
    // Bytes the codes did not reach get a defined content.
    if (d.written < dwOutExpected) {
        std::memset(lpUnChunk + d.written, 0, dwOutExpected - d.written);
        FlWorkBytes(dwOutExpected - d.written);
    }
    return ST_OK;
}

int16_t LzwDeChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                   uint32_t dwOutExpected, HGLOBAL hUnChunk, uint32_t *pdwWritten, int16_t *pDecodeSt) {
    GlobalLockGuard<uint8_t> out(hUnChunk);
    if (!out) return ST_NOMEM;
    const uint32_t outBytes = static_cast<uint32_t>(std::min<uint64_t>(dwOutExpected, GlobalSize(hUnChunk)));
    return LzwDePChunk(hCmChunk, dwChunkByteCount, hExpCodesBuf, hTable, outBytes, out.get(), pdwWritten, pDecodeSt);
}

int16_t LzwDeClose(HGLOBAL hExpCodesBuf, HGLOBAL hTable) {
    if (hExpCodesBuf) GlobalFree(hExpCodesBuf);
    if (hTable) GlobalFree(hTable);
    return ST_OK;
}

int16_t ImLzwDeOpen(IMAG *x, uint32_t dwMaxOutBytesPerBuf) {
    x->hDePrivate = GlobalAlloc(GMEM_MOVEABLE, sizeof(LZWDE));
    if (x->hDePrivate == nullptr) return ST_NOMEM;
    int16_t st;
    {
        GlobalLockGuard<LZWDE> de(x->hDePrivate);
        st = de ? LzwDeOpen(dwMaxOutBytesPerBuf, &de.get()->hTable, &de.get()->hExpCodesBuf) : int16_t{ST_NOMEM};
    }
    if (st != ST_OK) GlobalFreeAndClear(x->hDePrivate);
    return st;
}

int16_t ImLzwDeStrip(IMAG *x, uint32_t dwStripByteCount, uint32_t dwOutExpected, HGLOBAL hOut, uint32_t *pdwWritten,
                     int16_t *pDecodeSt) {
    HGLOBAL hTable, hCodes;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
        hCodes = de.get()->hExpCodesBuf;
    }
    return LzwDeChunk(x->hCmStrip, dwStripByteCount, hCodes, hTable, dwOutExpected, hOut, pdwWritten, pDecodeSt);
}

int16_t ImLzwDeClose(IMAG *x) {
    if (x->hDePrivate == nullptr) return ST_OK;
    // The tables are reachable only through the record: a close, which
    // has no failure path, tries the lock once more before it gives them
    // up.
    auto *de = static_cast<LZWDE *>(GlobalLock(x->hDePrivate));
    if (de == nullptr) de = static_cast<LZWDE *>(GlobalLock(x->hDePrivate));
    if (de == nullptr) return ST_OK;
    LzwDeClose(de->hExpCodesBuf, de->hTable);
    de->hExpCodesBuf = nullptr;
    de->hTable = nullptr;
    GlobalUnlock(x->hDePrivate);
    return ST_OK;
}
