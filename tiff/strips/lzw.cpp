// LZW decoder: one pass from the bit stream to the output, forward copies
// of earlier strings, and the image record's three entry points used by
// the strip reader.
#include "lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "flblock.h"
#include "tiffstrip.h"

namespace {

// ---- table entries ------------------------------------------------------------

constexpr uint32_t kNoCopy = 0xFFFFFFFFu;  // a root's copy: the byte itself
constexpr uint32_t kLenShift = 32, kParentShift = 44, kSuffixShift = 56;
constexpr uint32_t kFieldMask = 0xFFF;

constexpr LZWENTRY MakeEntry(uint32_t at, uint32_t len, uint32_t parent, uint32_t suffix) {
    return static_cast<uint64_t>(at) | static_cast<uint64_t>(len) << kLenShift |
           static_cast<uint64_t>(parent) << kParentShift | static_cast<uint64_t>(suffix) << kSuffixShift;
}
constexpr uint32_t EntryAt(LZWENTRY e) { return static_cast<uint32_t>(e); }
constexpr uint32_t EntryLen(LZWENTRY e) { return static_cast<uint32_t>(e >> kLenShift) & kFieldMask; }
constexpr uint32_t EntryParent(LZWENTRY e) { return static_cast<uint32_t>(e >> kParentShift) & kFieldMask; }
constexpr uint8_t EntrySuffix(LZWENTRY e) { return static_cast<uint8_t>(e >> kSuffixShift); }

// The one-byte strings, each with 15 bytes after it, so that a root is
// copied with the same 16-byte load as any short string.
struct RootBytes {
    uint8_t b[256 + 16];
};
constexpr RootBytes MakeRoots() {
    RootBytes r{};
    for (uint32_t i = 0; i < 256; i++) r.b[i] = static_cast<uint8_t>(i);
    return r;
}
constexpr RootBytes kRoots = MakeRoots();

// ---- reading codes ------------------------------------------------------------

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

// The code of `width` bits at bit `bitpos` of src[0, n), most significant
// bit first (usual streams) or least significant bit first (old-style
// streams, see IsOldStyle).  Fast: eight bytes from the code's first byte
// lie within the data.  Tail: the caller has checked that the code's bits
// lie within the data; no byte past them is read.
template <bool OldStyle>
inline uint32_t CodeFast(const uint8_t *src, uint64_t bitpos, uint32_t width) {
    const uint8_t *p = src + (bitpos >> 3);
    if constexpr (OldStyle)
        return static_cast<uint32_t>(LoadLe64(p) >> (bitpos & 7)) & ((1u << width) - 1);
    else
        return static_cast<uint32_t>((LoadBe64(p) << (bitpos & 7)) >> (64 - width));
}

template <bool OldStyle>
inline uint32_t CodeTail(const uint8_t *src, size_t n, uint64_t bitpos, uint32_t width) {
    const size_t b = static_cast<size_t>(bitpos >> 3);
    const uint32_t b0 = src[b], b1 = b + 1 < n ? src[b + 1] : 0, b2 = b + 2 < n ? src[b + 2] : 0;
    if constexpr (OldStyle) {
        return ((b0 | b1 << 8 | b2 << 16) >> (bitpos & 7)) & ((1u << width) - 1);
    } else {
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        return (v >> (24 - static_cast<uint32_t>(bitpos & 7) - width)) & ((1u << width) - 1);
    }
}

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

// Writes bytes [from, to) of the string of entry `code` (len bytes) at op,
// the string's first byte belonging at op - from.  out holds the strip's
// output from offset `base` on.  A string whose earlier copy lies in out
// is copied forward from it; one that lies before `base` is rebuilt from
// its end through the prefix links.  Writes nothing outside [op, op + to -
// from).
void WritePart(const LZWENTRY *t, uint32_t code, uint32_t len, uint32_t from, uint32_t to, uint8_t *op,
               const uint8_t *out, uint32_t base) {
    if (from >= to) return;
    if (code < 256) {
        *op = static_cast<uint8_t>(code);
        return;
    }
    const uint32_t at = EntryAt(t[code]);
    if (at >= base) {
        // The earlier copy ends at most one byte into this string (the code
        // that defines its own entry), whose first byte is written first:
        // a forward copy reads only bytes already in place.
        const uint8_t *src = out + (at - base) + from;
        const size_t n = to - from;
        const size_t dist = static_cast<size_t>(op - src);
        if (dist >= 16 && n >= 16) {
            size_t i = 0;
            for (; i + 16 <= n; i += 16) Copy16(op + i, src + i);
            if (i < n) Copy16(op + n - 16, src + n - 16);
        } else {
            for (size_t i = 0; i < n; i++) op[i] = src[i];
        }
        return;
    }
    // From the string's last byte backwards, to byte `from`.
    uint32_t c = code;
    for (uint32_t k = len; k > to; k--) c = EntryParent(t[c]);
    for (uint32_t k = to; k > from; k--) {
        const LZWENTRY e = t[c];
        op[k - 1 - from] = c < 256 ? static_cast<uint8_t>(c) : EntrySuffix(e);
        c = EntryParent(e);
    }
}

// ---- the decoding loop ---------------------------------------------------------

// The common case, a string of 1 to 16 bytes whose earlier copy is in the
// output, with 16 bytes of room in the window, takes the first branch of
// the loop: one 16-byte load and store.  Every other case takes the
// second: Clear and EOI, the code that defines its own entry, longer
// strings, bad codes, the end of the window or of the strip.
template <bool OldStyle>
int16_t Run(LZWSTRIP &s, LZWENTRY *t, const uint8_t *src, size_t n, uint8_t *out, uint32_t base, uint32_t winEnd,
            uint32_t stripEnd) {
    const uint64_t totalBits = static_cast<uint64_t>(n) * 8;
    uint8_t *op = out + (s.written - base);
    uint8_t *const oe = out + (winEnd - base);

    uint64_t bitpos = s.bitpos;
    uint32_t width = s.width, empty = s.empty, widthAt = s.widthAt;
    uint32_t old = s.old, oldLen = s.oldLen, first = s.first;
    // Where the previous string starts, from out.  It may lie before out
    // (a string begun in an earlier window): only base + oldRel is used.
    uint32_t oldRel = s.oldAt - base;
    int16_t inner = ST_OK;
    uint32_t code = 0;

    auto pos = [&]() { return base + static_cast<uint32_t>(op - out); };

    switch (s.phase) {
        case LZW_PHASE_DONE: return ST_OK;
        case LZW_PHASE_CLEARED: goto cleared;
        case LZW_PHASE_CODES: break;
        default: goto start;
    }

    // A string cut at the end of the previous window is finished first.
    if (s.pendDone != 0) {
        const uint32_t len = EntryLen(t[s.pend]);
        const uint32_t strAt = pos() - s.pendDone;
        const uint32_t end = std::min<uint64_t>(static_cast<uint64_t>(strAt) + len, stripEnd) - strAt;
        const uint32_t to = std::min<uint32_t>(end, s.pendDone + static_cast<uint32_t>(oe - op));
        WritePart(t, s.pend, len, s.pendDone, to, op, out, base);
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
    if (bitpos + width <= totalBits) {
        code = CodeTail<OldStyle>(src, n, bitpos, width);
        bitpos += width;
    }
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
        if (bitpos + width > totalBits) goto done;
        code = bitpos + 64 <= totalBits ? CodeFast<OldStyle>(src, bitpos, width)
                                        : CodeTail<OldStyle>(src, n, bitpos, width);
        bitpos += width;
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
    oldRel = static_cast<uint32_t>(op - out);
    ++op;

codes:
    for (;;) {
        if (bitpos + 64 <= totalBits) {
            code = CodeFast<OldStyle>(src, bitpos, width);
        } else {
            if (bitpos + width > totalBits) goto done;  // as though an EOI followed
            code = CodeTail<OldStyle>(src, n, bitpos, width);
        }
        bitpos += width;

        if (code < empty) {
            const LZWENTRY e = t[code];
            const uint32_t len = EntryLen(e);
            const uint32_t at = EntryAt(e);
            if (len - 1 < 16 && oe - op >= 16 && at >= base) {
                const uint8_t *from = code < 256 ? kRoots.b + code : out + (at - base);
                Copy16(op, from);
                const uint32_t fc = from[0];
                t[empty] = MakeEntry(base + oldRel, oldLen + 1, old, fc);
                first = fc;
                old = code;
                oldLen = len;
                oldRel = static_cast<uint32_t>(op - out);
                op += len;
                if (++empty == widthAt) goto grow;
                continue;
            }
        }

        // ---- every other case ----
        if (op == oe && winEnd < stripEnd) {
            // The window is full: this code is read again by the next call.
            bitpos -= width;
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
        if (code == empty) {
            // The code of the entry it defines: the previous string
            // followed by its own first byte.
            t[empty] = MakeEntry(base + oldRel, oldLen + 1, old, first);
        }
        {
            const uint32_t len = EntryLen(t[code]);
            const uint32_t room = static_cast<uint32_t>(oe - op);
            const uint32_t stripRoom = stripEnd - pos();
            if (len > room && len > stripRoom && stripRoom <= room) {
                // The string crosses the end of the strip: written up to it.
                WritePart(t, code, len, 0, stripRoom, op, out, base);
                op += stripRoom;
                inner = ST_LZW_BAD;
                goto done;
            }
            const uint32_t now = std::min(len, room);
            WritePart(t, code, len, 0, now, op, out, base);
            const uint32_t fc = *op;
            if (code != empty) t[empty] = MakeEntry(base + oldRel, oldLen + 1, old, fc);
            first = fc;
            old = code;
            oldLen = len;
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
    for (;;) {
        if (op == oe && winEnd < stripEnd) {
            s.phase = LZW_PHASE_CODES;
            empty = LZW_TABLE_ENTRIES;
            goto save;
        }
        if (s.pendDone != 0) {
            empty = LZW_TABLE_ENTRIES;
            goto paused;
        }
        if (bitpos + width > totalBits) goto done;
        code = bitpos + 64 <= totalBits ? CodeFast<OldStyle>(src, bitpos, width)
                                        : CodeTail<OldStyle>(src, n, bitpos, width);
        bitpos += width;
        if (code == LZW_CLEAR) goto cleared;
        if (code == LZW_EOI) goto done;
        const uint32_t len = EntryLen(t[code]);
        const uint32_t room = static_cast<uint32_t>(oe - op);
        const uint32_t stripRoom = stripEnd - pos();
        if (len > room && len > stripRoom && stripRoom <= room) {
            WritePart(t, code, len, 0, stripRoom, op, out, base);
            op += stripRoom;
            inner = ST_LZW_BAD;
            goto done;
        }
        const uint32_t now = std::min(len, room);
        WritePart(t, code, len, 0, now, op, out, base);
        op += now;
        if (now < len) {
            s.pend = static_cast<uint16_t>(code);
            s.pendDone = static_cast<uint16_t>(now);
        }
    }

paused:
    s.phase = LZW_PHASE_CODES;
save:
    s.bitpos = bitpos;
    s.written = pos();
    s.width = static_cast<uint16_t>(width);
    s.empty = static_cast<uint16_t>(empty);
    s.widthAt = static_cast<uint16_t>(widthAt);
    s.old = static_cast<uint16_t>(old);
    s.oldLen = static_cast<uint16_t>(oldLen);
    s.oldAt = base + oldRel;
    s.first = static_cast<uint8_t>(first);
    return ST_OK;

done:
    s.phase = LZW_PHASE_DONE;
    s.status = inner;
    s.written = pos();
    s.bitpos = bitpos;
    s.pendDone = 0;
    return ST_OK;
}

}  // namespace

uint16_t GetMask(uint16_t BitDepth) {
    if (BitDepth >= 16) return 0xFFFF;
    return static_cast<uint16_t>(~(0xFFFFu << BitDepth) & 0xFFFFu);
}

void LzwTableInit(LZWENTRY *table) {
    for (uint32_t i = 0; i < 256; i++) table[i] = MakeEntry(kNoCopy, 1, 0, i);
    // Clear and EOI are never strings: a length of 0 sends them to the
    // decoder's rare path.  The other entries are defined while decoding;
    // they start as 0 so that every entry holds a value.
    for (uint32_t i = LZW_CLEAR; i < LZW_SLOTS; i++) table[i] = 0;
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

int16_t LzwStripDecode(LZWSTRIP *s, LZWENTRY *table, const uint8_t *src, size_t n, uint8_t *out, uint32_t base,
                       uint32_t winEnd, uint32_t stripEnd) {
    if (s->phase == LZW_PHASE_DONE) return ST_OK;
    if (winEnd > stripEnd) winEnd = stripEnd;
    if (s->written < base || s->written > winEnd) return ST_OK;
    return s->oldStyle ? Run<true>(*s, table, src, n, out, base, winEnd, stripEnd)
                       : Run<false>(*s, table, src, n, out, base, winEnd, stripEnd);
}

int16_t LzwDeOpen(uint32_t /*dwMaxOutBytes*/, HGLOBAL *phTable, HGLOBAL *phExpCodesBuf) {
    *phTable = nullptr;
    *phExpCodesBuf = nullptr;
    HGLOBAL hTable = GlobalAlloc(GMEM_MOVEABLE, LZW_TABLE_BYTES);
    if (hTable == nullptr) return ST_NOMEM;
    {
        GlobalLockGuard<LZWENTRY> t(hTable);
        if (!t) {
            GlobalFree(hTable);
            return ST_NOMEM;
        }
        LzwTableInit(t.get());
    }
    *phTable = hTable;
    return ST_OK;
}

int16_t LzwDePChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL /*hExpCodesBuf*/, HGLOBAL hTable,
                    uint32_t dwOutExpected, uint8_t *lpUnChunk, int16_t *lpInner, uint32_t *lpDamageFrom) {
    if (lpInner) *lpInner = ST_OK;
    if (lpDamageFrom) *lpDamageFrom = NO_DAMAGE;
    int16_t st = ST_OK;
    LZWSTRIP s{};
    s.written = 0;
    {
        const size_t n = hCmChunk != nullptr ? std::min<size_t>(dwChunkByteCount, GlobalSize(hCmChunk)) : 0;
        GlobalLockGuard<LZWENTRY> t(hTable);
        GlobalLockGuard<const uint8_t> src(n != 0 ? hCmChunk : nullptr);
        if (!t || GlobalSize(hTable) < LZW_TABLE_BYTES || (n != 0 && !src)) {
            st = ST_NOMEM;
        } else if (n != 0) {
            LzwStripBegin(&s, src.get(), n);
            st = LzwStripDecode(&s, t.get(), src.get(), n, lpUnChunk, 0, dwOutExpected, dwOutExpected);
            if (lpInner) *lpInner = s.status;
            if (lpDamageFrom) *lpDamageFrom = s.damageFrom;
        }
    }
    if (st != ST_OK) {
        std::memset(lpUnChunk, 0, dwOutExpected);
        return st;
    }
    // Bytes the codes did not reach get a defined content.
    if (s.written < dwOutExpected) std::memset(lpUnChunk + s.written, 0, dwOutExpected - s.written);
    return ST_OK;
}

int16_t LzwDeChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                   uint32_t dwOutExpected, HGLOBAL hUnChunk) {
    GlobalLockGuard<uint8_t> out(hUnChunk);
    if (!out) return ST_NOMEM;
    const uint32_t outBytes = static_cast<uint32_t>(std::min<uint64_t>(dwOutExpected, GlobalSize(hUnChunk)));
    return LzwDePChunk(hCmChunk, dwChunkByteCount, hExpCodesBuf, hTable, outBytes, out.get());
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
            de.get()->strip = LZWSTRIP{};
            de.get()->strip.phase = LZW_PHASE_DONE;
        }
        st = de ? LzwDeOpen(dwMaxOutBytesPerBuf, &de.get()->hTable, &de.get()->hExpCodesBuf) : int16_t{ST_NOMEM};
    }
    if (st != ST_OK) GlobalFreeAndClear(x->hDePrivate);
    return st;
}

int16_t ImLzwDeStrip(IMAG *x, uint32_t dwStripByteCount, uint32_t dwOutExpected, HGLOBAL hOut) {
    HGLOBAL hTable;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
    }
    GlobalLockGuard<uint8_t> out(hOut);
    if (!out) return ST_NOMEM;
    const uint32_t outBytes = static_cast<uint32_t>(std::min<uint64_t>(dwOutExpected, GlobalSize(hOut)));
    uint32_t damageFrom = NO_DAMAGE;
    const int16_t st = LzwDePChunk(x->hCmStrip, dwStripByteCount, nullptr, hTable, outBytes, out.get(), nullptr,
                                   &damageFrom);
    x->dwDamageFrom = damageFrom;
    x->wDamageKind = damageFrom == NO_DAMAGE ? FLDAMAGE_NONE : FLDAMAGE_LZW_CODE;
    return st;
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
