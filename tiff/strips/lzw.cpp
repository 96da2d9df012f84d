// LZW decoder: one pass from the bit stream to the output, forward copies
// of earlier strings, and the image record's three entry points used by
// the strip reader.
#include "lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "flblock.h"
#include "flclones.h"
#include "flwork.h"
#include "tiffstrip.h"

namespace {

constexpr uint32_t kHeadBytes = 7;      // string bytes a head holds
constexpr uint32_t kHeadLenMax = 255;   // a head's length byte saturates here
constexpr uint32_t kNoCopy = 0xFFFFFFFFu;  // a root's copy: its head

// ---- the bit stream ------------------------------------------------------------

inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t LoadLe64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void StoreLe64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// The codes ahead, up to 64 bits of them in buf: usual streams most
// significant bit first (the next bit is buf's top bit), old-style streams
// least significant bit first (the next bit is buf's bit 0).  Bits of buf
// beyond the nbits counted are the stream's next bits or 0.  Reads no byte
// at or past end.
template <bool OldStyle>
struct Bits {
    const uint8_t *p;    // the next byte to load
    const uint8_t *end;
    uint64_t buf;
    uint32_t nbits;

    // At least `need` bits (at most 56) counted, unless the bytes end first.
    bool Fill(uint32_t need) {
        if (end - p >= 8) {
            if constexpr (OldStyle)
                buf |= LoadLe64(p) << nbits;
            else
                buf |= LoadBe64(p) >> nbits;
            p += (63 - nbits) >> 3;
            nbits |= 56;
            return true;
        }
        while (nbits <= 56 && p < end) {
            if constexpr (OldStyle)
                buf |= static_cast<uint64_t>(*p++) << nbits;
            else
                buf |= static_cast<uint64_t>(*p++) << (56 - nbits);
            nbits += 8;
        }
        return nbits >= need;
    }
    // The next `width` bits (1 to 12, counted).
    uint32_t Take(uint32_t width) {
        uint32_t code;
        if constexpr (OldStyle) {
            code = static_cast<uint32_t>(buf) & ((1u << width) - 1);
            buf >>= width;
        } else {
            code = static_cast<uint32_t>(buf >> (64 - width));
            buf <<= width;
        }
        nbits -= width;
        return code;
    }
    // The next `width` bits (1 to 12, counted), left in place.
    uint32_t Peek(uint32_t width) const {
        if constexpr (OldStyle)
            return static_cast<uint32_t>(buf) & ((1u << width) - 1);
        else
            return static_cast<uint32_t>(buf >> (64 - width));
    }
    // Puts back the code just taken.
    void Untake(uint32_t code, uint32_t width) {
        if constexpr (OldStyle)
            buf = buf << width | code;
        else
            buf = buf >> width | static_cast<uint64_t>(code) << (64 - width);
        nbits += width;
    }
    uint64_t Pos(const uint8_t *src) const { return static_cast<uint64_t>(p - src) * 8 - nbits; }
    void Start(const uint8_t *src, size_t n, uint64_t bitpos) {
        end = src + n;
        p = src + std::min<uint64_t>(bitpos >> 3, n);
        buf = 0;
        nbits = 0;
        const uint32_t skip = static_cast<uint32_t>(bitpos & 7);
        if (skip != 0 && Fill(skip)) Take(skip);
    }
};

// Old-style streams, written by some very old encoders: codes packed least
// significant bit first, and the width growing one code later (when the
// next free entry reaches the next power of two), never beyond 12 bits;
// their encoders stopped making entries when the table was full and went
// on without a Clear code.  They begin with the bytes 0x00 0x01 (a Clear
// code so packed), which no stream of the usual kind can begin with: read
// that way, its first code would be 0.
bool IsOldStyle(const uint8_t *src, size_t n) { return n >= 2 && src[0] == 0x00 && (src[1] & 0x01) != 0; }

// The entry at which the code width grows, after a Clear code and after
// each growth: usual streams one entry before the next power of two,
// old-style streams at it.  At 12 bits the width stays, and the next event
// is a full table: some encoders let it fill and go on without a Clear
// code, the codes defining nothing until the next one.
constexpr uint16_t FirstWidthAt(bool oldStyle) { return oldStyle ? 512 : 511; }

// ---- writing strings -----------------------------------------------------------

inline void Copy16(uint8_t *to, const uint8_t *from) {
    uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
}

// 32 bytes held as one vector (one register where the machine has such
// registers, two of 16 bytes elsewhere).
typedef uint8_t Bytes32 __attribute__((vector_size(32)));

inline void Copy32(uint8_t *to, const uint8_t *from) {
    Bytes32 v;
    std::memcpy(&v, from, sizeof v);
    std::memcpy(to, &v, sizeof v);
}

// n bytes of b at op in 32-byte pieces (up to 31 more).
inline void Fill32(uint8_t *op, uint32_t b, uint32_t n) {
    const Bytes32 v = Bytes32{} + static_cast<uint8_t>(b);
    for (uint32_t i = 0; i < n; i += 32) std::memcpy(op + i, &v, sizeof v);
}

// An entry's info word: the start of its earlier copy in bits 0-31, its
// length in bits 32-62, and in bit 63 whether it is one byte repeated
// (kept for strings of eight bytes and more, which are then written as a
// fill).
constexpr uint64_t kRunBit = uint64_t{1} << 63;
inline uint32_t InfoAt(uint64_t info) { return static_cast<uint32_t>(info); }
inline uint32_t InfoLen(uint64_t info) { return static_cast<uint32_t>(info >> 32) & 0x7FFFFFFFu; }
inline bool InfoRun(uint64_t info) { return (info & kRunBit) != 0; }

// An entry's full length: from its head for up to seven bytes (the info of
// such entries is not kept), else from its info; 0 for Clear and EOI.
inline uint32_t EntryLen(const LZWTABLE &T, uint32_t code) {
    const uint32_t b = static_cast<uint32_t>(T.head[code]) & 0xFF;
    return b - 1 < kHeadBytes ? b : InfoLen(T.info[code]);
}

// n bytes of v at op, with 16-byte stores (n at least 16).
inline void Fill16(uint8_t *op, uint8_t v, size_t n) {
    uint8_t b[16];
    std::memset(b, v, sizeof b);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(op + i, b, 16);
    if (i < n) std::memcpy(op + n - 16, b, 16);
}

// Writes bytes [from, to) of the string of entry `code` (len bytes) at op,
// the string's first byte belonging at op - from.  out holds the strip's
// output from offset `base` on.  A string within its head is written from
// there; a longer one whose earlier copy lies in out is copied forward
// from it; one that lies before `base` is rebuilt from its end through the
// prefix links.  Writes nothing outside [op, op + room), room being at
// least to - from; bytes past to - from may be overwritten.
void WritePart(const LZWTABLE &T, uint32_t code, uint32_t len, uint32_t from, uint32_t to, uint8_t *op,
               size_t room, const uint8_t *out, uint32_t base) {
    if (from >= to) return;
    const uint64_t h = T.head[code];
    if (to <= kHeadBytes) {
        for (uint32_t k = from; k < to; k++) op[k - from] = static_cast<uint8_t>(h >> (8 * (k + 1)));
        return;
    }
    const uint64_t info = T.info[code];
    if (InfoRun(info) && to - from >= 16) {
        Fill16(op, static_cast<uint8_t>(h >> 8), to - from);
        return;
    }
    const uint32_t at = InfoAt(info);
    if (at >= base) {
        // The earlier copy ends at most one byte into this string (the code
        // that defines its own entry), whose first byte is written first:
        // a forward copy reads only bytes already in place.
        const uint8_t *src = out + (at - base) + from;
        const size_t n = to - from;
        const size_t dist = static_cast<size_t>(op - src);
        if (dist >= 16 && n >= 16) {
            // Whole 16-byte pieces past the end where there is room: a
            // later copy of the string then finds each piece in one store.
            size_t i = 0;
            for (; i + 16 <= n; i += 16) Copy16(op + i, src + i);
            if (i < n) {
                if (room >= i + 16)
                    Copy16(op + i, src + i);
                else
                    Copy16(op + n - 16, src + n - 16);
            }
        } else {
            for (size_t i = 0; i < n; i++) op[i] = src[i];
        }
        return;
    }
    // From the string's last byte backwards, to byte `from`.
    uint32_t c = code;
    for (uint32_t k = len; k > to; k--) c = T.parent[c];
    for (uint32_t k = to; k > from; k--) {
        op[k - 1 - from] = T.suffix[c];
        c = T.parent[c];
    }
}

// ---- the decoding loop ---------------------------------------------------------

// What the codes phase carries from one code to the next (see Run).
struct CodeRegs {
    uint32_t width, empty, widthAt;
    uint32_t old, oldLen, first;
    uint64_t oldHead, oldRunBit;
    uint32_t oldRel;
};

// The common codes one after another, with only what they need held in
// registers: a string of 1 to 7 bytes written from its head, a longer one
// (and the code that defines its own entry) in whole 16-byte pieces where
// the window has room for them, filled when it is one byte repeated; the
// width grows as the entries are made.  Returns at the first code that
// needs anything else, unread, or when the table has filled (true); Run
// takes it from there.  out holds the strip's output from offset base on,
// up to oe.  Links: whether the entries' prefix links are kept, which only
// a later window can need (a strip decoded in one window never reads them).
template <bool OldStyle, bool Links>
[[gnu::noinline]] FL_CLONES bool FastCodes(Bits<OldStyle> &bitsIo, LZWTABLE &T, uint8_t *&opIo, uint8_t *const oe,
                                 uint8_t *const out, const uint32_t base, CodeRegs &r) {
    // The previous string ends where the next one goes: its start and
    // length are then told by op and its head (and its entry, from 255
    // bytes on), which keeps two values out of the registers.
    if (static_cast<uint32_t>(opIo - out) != r.oldRel + r.oldLen) return false;
    Bits<OldStyle> bits = bitsIo;
    uint8_t *op = opIo;
    uint32_t width = r.width, empty = r.empty, widthAt = r.widthAt, old = r.old;
    uint64_t oldHead = r.oldHead;
    // Strip offsets from output addresses, in 32 bits: offset = address - origin.
    const uint32_t origin = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out)) - base;
    auto oldLength = [&]() -> uint32_t {
        const uint32_t b = static_cast<uint32_t>(oldHead) & 0xFF;
        return b < kHeadLenMax ? b : InfoLen(T.info[old]);
    };
    // At the entry where the width grows: false when the table is full.
    auto grow = [&]() {
        if (widthAt == LZW_TABLE_ENTRIES) return false;
        if (width == 12) {
            widthAt = LZW_TABLE_ENTRIES;
        } else {
            ++width;
            widthAt = OldStyle ? widthAt * 2 : widthAt * 2 + 1;
        }
        return true;
    };
    bool full = false;
    for (;;) {
        if (bits.nbits < width && !bits.Fill(width)) break;
        const uint32_t code = bits.Peek(width);
        uint64_t h = 0;
        uint32_t len, fc;
        if (code < empty) {
            h = T.head[code];
            len = static_cast<uint32_t>(h) & 0xFF;
            if (len - 1 < kHeadBytes) {
                if (oe - op < 8) break;
                StoreLe64(op, h >> 8);
            } else {
                if (len == 0) break;  // Clear, EOI
                const uint64_t info = T.info[code];
                len = InfoLen(info);
                // In pieces of 32 bytes (the earlier copy ends before op).
                if (len + 32 > static_cast<size_t>(oe - op)) break;
                const uint32_t at = InfoAt(info);
                if (InfoRun(info)) {
                    Fill32(op, static_cast<uint32_t>(h >> 8) & 0xFF, len);
                } else if (at >= base) {
                    const uint8_t *from = out + (at - base);
                    for (uint32_t i = 0; i < len; i += 32) Copy32(op + i, from + i);
                } else {
                    break;
                }
            }
            fc = static_cast<uint32_t>(h >> 8) & 0xFF;
        } else if (code == empty) {
            fc = static_cast<uint32_t>(oldHead >> 8) & 0xFF;
            len = oldLength() + 1;
        } else {
            break;
        }
        // The entry this code defines: the previous string and the first
        // byte of this one (for the code of that very entry: its own).  An
        // entry of up to seven bytes is its head alone; a longer one also
        // gets its info.
        const uint32_t oldByte = static_cast<uint32_t>(oldHead) & 0xFF;
        uint64_t nh, ni = 0, run = 0;
        bool longEntry = false;
        if (oldByte < kHeadBytes) [[likely]] {
            nh = (oldHead + 1) | (static_cast<uint64_t>(fc) << (oldByte * 8)) << 8;
        } else {
            const uint32_t oldLen = oldLength();
            const uint32_t oldAt = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op)) - oldLen - origin;
            const uint32_t shift = std::min(oldLen, kHeadBytes) * 8;
            nh = (oldHead + (oldLen < kHeadLenMax ? 1 : 0)) | (static_cast<uint64_t>(fc) << shift) << 8;
            const uint32_t first = static_cast<uint32_t>(oldHead >> 8) & 0xFF;
            const bool oldRun = oldLen == kHeadBytes
                                    ? (((oldHead >> 8) ^ (first * 0x0101010101010101ull)) & 0x00FFFFFFFFFFFFFFull) == 0
                                    : (T.info[old] & kRunBit) != 0;
            run = oldRun && fc == first ? kRunBit : 0;
            ni = static_cast<uint64_t>(oldAt) | static_cast<uint64_t>(oldLen + 1) << 32 | run;
            longEntry = true;
        }
        if (code == empty) [[unlikely]] {
            h = nh;
            if (len <= kHeadBytes) {
                if (oe - op < 8) break;
                StoreLe64(op, h >> 8);
            } else {
                if (len + 32 > static_cast<size_t>(oe - op)) break;
                if (run != 0) {
                    Fill32(op, fc, len);
                } else {
                    // The previous string, then its own first byte: piece 0
                    // writes that byte before a later piece reads it, and it
                    // is set again for a string within piece 0.
                    const uint32_t oldAt = InfoAt(ni);
                    if (oldAt < base) break;  // before the window
                    const uint8_t *from = out + (oldAt - base);
                    for (uint32_t i = 0; i < len; i += 16) Copy16(op + i, from + i);
                    op[len - 1] = static_cast<uint8_t>(fc);
                }
            }
        }
        bits.Take(width);
        T.head[empty] = nh;
        if (longEntry) T.info[empty] = ni;
        if constexpr (Links) {
            T.parent[empty] = static_cast<uint16_t>(old);
            T.suffix[empty] = static_cast<uint8_t>(fc);
        }
        old = code;
        oldHead = h;
        op += len;
        if (++empty == widthAt && !grow()) [[unlikely]] {
            full = true;
            break;
        }
        if (code + 1 == empty && run != 0) {
            // A run of one byte that goes on (flat areas): codes that each
            // define their own entry, each string one byte longer than the
            // last, the head already full of the byte.
            uint32_t runLen = len;
            for (;;) {
                if (bits.nbits < width && !bits.Fill(width)) break;
                if (bits.Peek(width) != empty) break;
                const uint32_t n = runLen + 1;
                if (n + 32 > static_cast<size_t>(oe - op)) break;
                Fill32(op, fc, n);
                const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op)) - runLen - origin;
                const uint64_t rh = oldHead + ((oldHead & 0xFF) < kHeadLenMax ? 1 : 0);
                bits.Take(width);
                T.head[empty] = rh;
                T.info[empty] = static_cast<uint64_t>(at) | static_cast<uint64_t>(n) << 32 | kRunBit;
                if constexpr (Links) {
                    T.parent[empty] = static_cast<uint16_t>(old);
                    T.suffix[empty] = static_cast<uint8_t>(fc);
                }
                old = empty;
                oldHead = rh;
                op += n;
                runLen = n;
                if (++empty == widthAt && !grow()) [[unlikely]] {
                    full = true;
                    break;
                }
            }
            if (full) break;
        }
    }
    const uint32_t oldLen = oldLength();
    bitsIo = bits;
    opIo = op;
    r.width = width;
    r.empty = empty;
    r.widthAt = widthAt;
    r.old = old;
    r.oldLen = oldLen;
    r.first = static_cast<uint32_t>(oldHead >> 8) & 0xFF;
    r.oldHead = oldHead;
    r.oldRunBit = oldLen > kHeadBytes ? T.info[old] & kRunBit : 0;
    r.oldRel = static_cast<uint32_t>(op - out) - oldLen;
    return full;
}

// The common case, a string of 1 to 7 bytes with 8 bytes of room in the
// window, takes the first branch of the loop: one load of its head and one
// 8-byte store, nothing read back from the output.  Every other case takes
// the second: Clear and EOI, the code that defines its own entry, longer
// strings, bad codes, the end of the window or of the strip.
template <bool OldStyle>
void Run(LZWSTRIP &s, LZWTABLE &T, const uint8_t *src, size_t n, uint8_t *out, uint32_t base, uint32_t winEnd,
         uint32_t stripEnd) {
    Bits<OldStyle> bits;
    bits.Start(src, n, s.bitpos);
    uint8_t *op = out + (s.written - base);
    uint8_t *const oe = out + (winEnd - base);
    // Below this, 8 bytes may be stored at op.
    uint8_t *const oeFast = winEnd - base >= 8 ? oe - 7 : out;
    // A strip decoded in one window never rebuilds a string through the
    // prefix links: the common codes need not keep them.
    const bool links = base != 0 || winEnd < stripEnd;

    uint32_t width = s.width, empty = s.empty, widthAt = s.widthAt;
    // The previous code: its number, length, first byte and head; where its
    // string starts, from out (it may lie before out, for a string begun in
    // an earlier window: only base + oldRel is used).
    uint32_t old = s.old, oldLen = s.oldLen, first = s.first;
    uint64_t oldHead = s.oldHead;
    // Whether the previous string is one byte repeated, for strings of more
    // than seven bytes.
    uint64_t oldRunBit = s.oldLen > kHeadBytes && s.phase == LZW_PHASE_CODES ? T.info[s.old] & kRunBit : 0;
    uint32_t oldRel = s.oldAt - base;
    int16_t inner = ST_OK;
    uint32_t code = 0;

    auto pos = [&]() { return base + static_cast<uint32_t>(op - out); };
    // The entry the current code defines: the previous string followed by
    // the current string's first byte.
    // Stores its head and info in *ph and *pi as well.
    auto define = [&](uint32_t fc, uint64_t *ph, uint64_t *pi) {
        const uint32_t shift = std::min(oldLen, kHeadBytes) * 8;
        const uint64_t h = (oldHead + (oldLen < kHeadLenMax ? 1 : 0)) | (static_cast<uint64_t>(fc) << shift) << 8;
        uint64_t run = 0;
        if (oldLen >= kHeadBytes) {
            // Whether the new string is one byte repeated.
            const bool oldRun = oldLen == kHeadBytes
                                    ? (((oldHead >> 8) ^ (first * 0x0101010101010101ull)) & 0x00FFFFFFFFFFFFFFull) == 0
                                    : oldRunBit != 0;
            run = oldRun && fc == first ? kRunBit : 0;
        }
        const uint64_t info = static_cast<uint64_t>(base + oldRel) | static_cast<uint64_t>(oldLen + 1) << 32 | run;
        T.head[empty] = h;
        T.info[empty] = info;
        T.parent[empty] = static_cast<uint16_t>(old);
        T.suffix[empty] = static_cast<uint8_t>(fc);
        *ph = h;
        *pi = info;
    };

    switch (s.phase) {
        case LZW_PHASE_DONE: return;
        case LZW_PHASE_CLEARED: goto cleared;
        case LZW_PHASE_CODES: break;
        default: goto start;
    }

    // A string cut at the end of the previous window is finished first.
    if (s.pendDone != 0) {
        const uint32_t len = EntryLen(T, s.pend);
        const uint32_t strAt = pos() - s.pendDone;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(strAt) + len, stripEnd) - strAt);
        const uint32_t to = std::min<uint32_t>(end, s.pendDone + static_cast<uint32_t>(oe - op));
        WritePart(T, s.pend, len, s.pendDone, to, op, static_cast<size_t>(oe - op), out, base);
        op += to - s.pendDone;
        if (to < end) {
            s.pendDone = static_cast<uint16_t>(to);
            goto paused;
        }
        s.pendDone = 0;
        if (end < len) {
            // The string crossed the end of the strip.
            inner = ST_LZW_BAD;
            goto done;
        }
    }
    // A table that filled up goes on without new entries.
    if (empty == LZW_TABLE_ENTRIES) goto full;
    goto codes;

start:
    // A stream must begin with a Clear code.
    code = LZW_EOI;  // the bytes end before one code
    if (bits.nbits >= width || bits.Fill(width)) code = bits.Take(width);
    if (code != LZW_CLEAR) {
        inner = ST_LZW_NOCLEAR;
        if (pos() < stripEnd) s.damageFrom = pos();
        goto done;
    }

cleared:
    // After a Clear code: further Clear codes are skipped, and the next
    // code is a one-byte string that defines no entry.
    width = 9;
    empty = LZW_FIRST_FREE;
    widthAt = FirstWidthAt(OldStyle);
    for (;;) {
        if (op == oe && winEnd < stripEnd) {
            s.phase = LZW_PHASE_CLEARED;
            goto save;
        }
        if (bits.nbits < width && !bits.Fill(width)) goto done;
        code = bits.Take(width);
        if (code != LZW_CLEAR) break;
    }
    if (code == LZW_EOI) goto done;
    if (code >= LZW_FIRST_FREE || op == oe) {
        inner = ST_LZW_BAD;
        if (code >= LZW_FIRST_FREE && pos() < stripEnd) s.damageFrom = pos();
        goto done;
    }
    *op = static_cast<uint8_t>(code);
    old = first = code;
    oldLen = 1;
    oldHead = T.head[code];
    oldRel = static_cast<uint32_t>(op - out);
    ++op;

codes:
    for (;;) {
        {
            CodeRegs r{width, empty, widthAt, old, oldLen, first, oldHead, oldRunBit, oldRel};
            const bool filled = links ? FastCodes<OldStyle, true>(bits, T, op, oe, out, base, r)
                                      : FastCodes<OldStyle, false>(bits, T, op, oe, out, base, r);
            width = r.width;
            empty = r.empty;
            widthAt = r.widthAt;
            old = r.old;
            oldLen = r.oldLen;
            first = r.first;
            oldHead = r.oldHead;
            oldRunBit = r.oldRunBit;
            oldRel = r.oldRel;
            if (filled) goto full;
        }
        if (bits.nbits < width && !bits.Fill(width)) goto done;  // as though an EOI followed
        code = bits.Take(width);

        if (code < empty) {
            const uint64_t h = T.head[code];
            const uint32_t len = static_cast<uint32_t>(h) & 0xFF;
            if (len - 1 < kHeadBytes && op < oeFast) {
                StoreLe64(op, h >> 8);
                const uint32_t fc = static_cast<uint32_t>(h >> 8) & 0xFF;
                uint64_t nh, ni;
                define(fc, &nh, &ni);
                first = fc;
                old = code;
                oldLen = len;
                oldHead = h;
                oldRel = static_cast<uint32_t>(op - out);
                op += len;
                if (++empty == widthAt) goto grow;
                continue;
            }
        }
        {
            // A longer string, or the code of the entry it defines, with
            // room for whole 16-byte pieces: filled when it is one byte
            // repeated, else copied from its earlier copy.
            const bool self = code == empty;
            uint64_t h, info;
            if (code < empty) {
                h = T.head[code];
                if ((h & 0xFF) <= kHeadBytes) goto other;
                info = T.info[code];
            } else if (self) {
                define(first, &h, &info);  // again on the rare path: the same
            } else {
                goto other;
            }
            const uint32_t len = InfoLen(info);
            if (len + 16 > static_cast<uint32_t>(oe - op)) goto other;
            const uint32_t fc = static_cast<uint32_t>(h >> 8) & 0xFF;
            const uint32_t at = InfoAt(info);
            if (InfoRun(info)) {
                uint8_t b[16];
                std::memset(b, static_cast<int>(fc), sizeof b);
                for (uint32_t i = 0; i < len; i += 16) std::memcpy(op + i, b, 16);
            } else if (at >= base) {
                // Every byte read lies before op, except the last of the
                // code that defines its own entry: its first byte, which
                // piece 0 has written before a later piece reads it, and
                // which is set again for a string within piece 0.
                const uint8_t *from = out + (at - base);
                for (uint32_t i = 0; i < len; i += 16) Copy16(op + i, from + i);
                if (self) op[len - 1] = static_cast<uint8_t>(first);
            } else {
                goto other;
            }
            if (!self) {
                uint64_t nh, ni;
                define(fc, &nh, &ni);
            }
            first = fc;
            old = code;
            oldLen = len;
            oldHead = h;
            oldRunBit = info & kRunBit;
            oldRel = static_cast<uint32_t>(op - out);
            op += len;
            if (++empty == widthAt) goto grow;
            continue;
        }

    other:
        // ---- every other case ----
        if (op == oe && winEnd < stripEnd) {
            // The window is full: this code is read again by the next call.
            bits.Untake(code, width);
            s.phase = LZW_PHASE_CODES;
            goto save;
        }
        if (code == LZW_CLEAR) goto cleared;
        if (code == LZW_EOI) goto done;
        if (code > empty) {
            inner = ST_LZW_BAD;
            if (pos() < stripEnd) s.damageFrom = pos();
            goto done;
        }
        {
            // The code of the entry it defines: the previous string
            // followed by its own first byte.
            const bool self = code == empty;
            uint64_t h, info;
            if (self) {
                define(first, &h, &info);
            } else {
                h = T.head[code];
                info = T.info[code];
            }
            const uint32_t len = self ? InfoLen(info) : EntryLen(T, code);
            const uint32_t room = static_cast<uint32_t>(oe - op);
            const uint32_t stripRoom = stripEnd - pos();
            if (len > room && len > stripRoom && stripRoom <= room) {
                // The string crosses the end of the strip: written up to it.
                WritePart(T, code, len, 0, stripRoom, op, room, out, base);
                op += stripRoom;
                inner = ST_LZW_BAD;
                goto done;
            }
            const uint32_t now = std::min(len, room);
            const uint32_t at = InfoAt(info);
            const uint32_t fc = static_cast<uint32_t>(h >> 8) & 0xFF;
            if (len > kHeadBytes && len <= 16 && room >= 16 && at >= base && !self) {
                Copy16(op, out + (at - base));
            } else if (InfoRun(info) && now >= 16) {
                Fill16(op, static_cast<uint8_t>(fc), now);
            } else {
                WritePart(T, code, len, 0, now, op, room, out, base);
            }
            if (!self) {
                uint64_t nh, ni;
                define(fc, &nh, &ni);
            }
            first = fc;
            old = code;
            oldLen = len;
            oldHead = h;
            oldRunBit = info & kRunBit;
            oldRel = static_cast<uint32_t>(op - out);
            op += now;
            if (now < len) {
                // Cut at the end of the window: the rest comes next call.
                s.pend = static_cast<uint16_t>(code);
                s.pendDone = static_cast<uint16_t>(now);
                if (++empty == widthAt) goto grow;
                goto paused;
            }
            if (++empty == widthAt) goto grow;
        }
        continue;

    grow:
        if (widthAt == LZW_TABLE_ENTRIES) goto full;
        if (width == 12) {
            widthAt = LZW_TABLE_ENTRIES;
        } else {
            ++width;
            widthAt = OldStyle ? widthAt * 2 : widthAt * 2 + 1;
        }
        if (s.pendDone != 0) goto paused;
        continue;
    }

full:
    // A full table: codes up to the next Clear code define nothing.
    empty = LZW_TABLE_ENTRIES;
    for (;;) {
        if (s.pendDone != 0) goto paused;
        if (op == oe && winEnd < stripEnd) {
            s.phase = LZW_PHASE_CODES;
            goto save;
        }
        if (bits.nbits < width && !bits.Fill(width)) goto done;
        code = bits.Take(width);
        if (code == LZW_CLEAR) goto cleared;
        if (code == LZW_EOI) goto done;
        const uint32_t len = EntryLen(T, code);
        const uint32_t room = static_cast<uint32_t>(oe - op);
        const uint32_t stripRoom = stripEnd - pos();
        if (len > room && len > stripRoom && stripRoom <= room) {
            WritePart(T, code, len, 0, stripRoom, op, room, out, base);
            op += stripRoom;
            inner = ST_LZW_BAD;
            goto done;
        }
        const uint32_t now = std::min(len, room);
        WritePart(T, code, len, 0, now, op, room, out, base);
        op += now;
        if (now < len) {
            s.pend = static_cast<uint16_t>(code);
            s.pendDone = static_cast<uint16_t>(now);
        }
    }

paused:
    s.phase = LZW_PHASE_CODES;
save:
    s.bitpos = bits.Pos(src);
    s.written = pos();
    s.width = static_cast<uint16_t>(width);
    s.empty = static_cast<uint16_t>(empty);
    s.widthAt = static_cast<uint16_t>(widthAt);
    s.old = static_cast<uint16_t>(old);
    s.oldLen = static_cast<uint16_t>(oldLen);
    s.oldHead = oldHead;
    s.oldAt = base + oldRel;
    s.first = static_cast<uint8_t>(first);
    return;

done:
    s.phase = LZW_PHASE_DONE;
    s.status = inner;
    s.written = pos();
    s.bitpos = bits.Pos(src);
    s.pendDone = 0;
}

}  // namespace

uint16_t GetMask(uint16_t BitDepth) {
    if (BitDepth >= 16) return 0xFFFF;
    return static_cast<uint16_t>(~(0xFFFFu << BitDepth) & 0xFFFFu);
}

void LzwTableInit(LZWTABLE *table) {
    // Clear and EOI are never strings: a length of 0 sends them to the
    // decoder's rare path.  The other entries are defined while decoding;
    // they start as 0 so that every entry holds a value.
    std::memset(table, 0, sizeof *table);
    for (uint32_t i = 0; i < 256; i++) {
        table->head[i] = 1 | static_cast<uint64_t>(i) << 8;
        table->info[i] = kNoCopy | uint64_t{1} << 32;
        table->suffix[i] = static_cast<uint8_t>(i);
    }
}

void LzwStripBegin(LZWSTRIP *s, const uint8_t *src, size_t n) {
    *s = LZWSTRIP{};
    s->width = 9;
    s->empty = LZW_FIRST_FREE;
    s->oldStyle = IsOldStyle(src, n) ? 1 : 0;
    s->widthAt = FirstWidthAt(s->oldStyle != 0);
    s->damageFrom = NO_DAMAGE;
    s->phase = LZW_PHASE_START;
}

int16_t LzwStripDecode(LZWSTRIP *s, LZWTABLE *table, const uint8_t *src, size_t n, uint8_t *out, uint32_t base,
                       uint32_t winEnd, uint32_t stripEnd) {
    if (s->phase == LZW_PHASE_DONE) return ST_OK;
    if (winEnd > stripEnd) winEnd = stripEnd;
    if (s->written < base || s->written > winEnd) return ST_OK;
    const uint64_t bitsBefore = s->bitpos;
    const uint32_t writtenBefore = s->written;
    if (s->oldStyle)
        Run<true>(*s, *table, src, n, out, base, winEnd, stripEnd);
    else
        Run<false>(*s, *table, src, n, out, base, winEnd, stripEnd);
    // One step per code (9 bits at least) and per 16 bytes of strings.
    FlWork((s->bitpos - bitsBefore) / 9 + (s->written - writtenBefore) / 16 + 1);
    return ST_OK;
}

int16_t LzwDeOpen(uint32_t /*dwMaxOutBytes*/, HGLOBAL *phTable, HGLOBAL *phExpCodesBuf) {
    *phTable = nullptr;
    *phExpCodesBuf = nullptr;
    HGLOBAL hTable = GlobalAlloc(GMEM_MOVEABLE, LZW_TABLE_BYTES);
    if (hTable == nullptr) return ST_NOMEM;
    {
        GlobalLockGuard<LZWTABLE> t(hTable);
        if (!t) {
            GlobalFree(hTable);
            return ST_NOMEM;
        }
        LzwTableInit(t.get());
    }
    *phTable = hTable;
    return ST_OK;
}

int16_t LzwDePChunk(HGLOBAL hCmChunk, size_t cmRoom, uint32_t dwChunkByteCount, HGLOBAL /*hExpCodesBuf*/,
                    HGLOBAL hTable, uint32_t dwOutExpected, uint8_t *lpUnChunk, uint32_t *pdwWritten,
                    int16_t *pDecodeSt) {
    int16_t st = ST_OK;
    LZWSTRIP s{};
    {
        const size_t n = hCmChunk != nullptr ? std::min<size_t>(dwChunkByteCount, cmRoom) : 0;
        GlobalLockGuard<LZWTABLE> t(hTable);
        GlobalLockGuard<const uint8_t> src(n != 0 ? hCmChunk : nullptr);
        if (!t || (n != 0 && !src)) {
            st = ST_NOMEM;
        } else if (n != 0) {
            LzwStripBegin(&s, src.get(), n);
            LzwStripDecode(&s, t.get(), src.get(), n, lpUnChunk, 0, dwOutExpected, dwOutExpected);
        }
    }
    if (pdwWritten) *pdwWritten = st == ST_OK ? s.written : 0;
    if (pDecodeSt) *pDecodeSt = st == ST_OK ? s.status : st;
    if (st != ST_OK) {
        std::memset(lpUnChunk, 0, dwOutExpected);
        return st;
    }
    // Bytes the codes did not reach get a defined content.
    if (s.written < dwOutExpected) {
        std::memset(lpUnChunk + s.written, 0, dwOutExpected - s.written);
        FlWorkBytes(dwOutExpected - s.written);
    }
    return ST_OK;
}

int16_t LzwDeChunk(HGLOBAL hCmChunk, size_t cmRoom, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                   uint32_t dwOutExpected, HGLOBAL hUnChunk, size_t unRoom, uint32_t *pdwWritten, int16_t *pDecodeSt) {
    GlobalLockGuard<uint8_t> out(hUnChunk);
    if (!out) return ST_NOMEM;
    const uint32_t outBytes = static_cast<uint32_t>(std::min<uint64_t>(dwOutExpected, unRoom));
    return LzwDePChunk(hCmChunk, cmRoom, dwChunkByteCount, hExpCodesBuf, hTable, outBytes, out.get(), pdwWritten,
                       pDecodeSt);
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
        if (de) {
            *de.get() = LZWDE{};
            de.get()->strip.phase = LZW_PHASE_DONE;
        }
        st = de ? LzwDeOpen(dwMaxOutBytesPerBuf, &de.get()->hTable, &de.get()->hExpCodesBuf) : int16_t{ST_NOMEM};
    }
    if (st != ST_OK) GlobalFreeAndClear(x->hDePrivate);
    return st;
}

int16_t ImLzwDeStrip(IMAG *x, uint32_t dwStripByteCount, uint32_t dwOutExpected, HGLOBAL hOut, size_t outRoom,
                     uint32_t *pdwWritten, int16_t *pDecodeSt) {
    HGLOBAL hTable;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
    }
    return LzwDeChunk(x->hCmStrip, x->dwCmStripBlockBytes, dwStripByteCount, nullptr, hTable, dwOutExpected, hOut,
                      outRoom, pdwWritten, pDecodeSt);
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
