// LZW decoder: code expansion, string decoding, and the image record's
// three entry points used by the strip reader.
#include "lzw.h"

#include <algorithm>
#include <cstring>

#include "flblock.h"
#include "tiffstrip.h"

namespace {

// ---- pass 1: codes out of the bit stream ---------------------------------

// Eight bytes from p as one big-endian number.
inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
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

// Unpacks the codes of src[0, n) into codes[0, cap), cap >= 2.  Codes are
// 9 to 12 bits wide, most significant bit first, the width growing one
// code before the table reaches the next power of two.  Consecutive Clear
// codes are stored as one.  The stored codes always end with an EOI code:
// when the bytes end before one, or the buffer is full, one is appended.
int16_t ExpandCodes(const uint8_t *src, size_t n, uint16_t *codes, size_t cap, uint32_t *pNumCodes) {
    const uint64_t totalBits = static_cast<uint64_t>(n) * 8;
    const size_t limit = cap - 1;  // the last slot is kept for the EOI code
    uint64_t bitpos = 0;
    uint32_t width = 9, nextOne = LZW_FIRST_FREE, nextBoundary = 512;
    bool lastWasClear = false;
    size_t k = 0;

    // Handles one code; returns 1 to go on, 0 at the EOI code, -1 when the
    // code would need more than 12 bits.
    auto take = [&](uint32_t code) -> int {
        if (code - LZW_CLEAR < 2u) {
            if (code == LZW_EOI) {
                codes[k++] = LZW_EOI;
                return 0;
            }
            width = 9;
            nextOne = LZW_FIRST_FREE;
            nextBoundary = 512;
            if (!lastWasClear) codes[k++] = LZW_CLEAR;
            lastWasClear = true;
            return 1;
        }
        codes[k++] = static_cast<uint16_t>(code);
        lastWasClear = false;
        if (++nextOne == nextBoundary) {
            if (width == 12) return -1;
            ++width;
            nextBoundary <<= 1;
        }
        return 1;
    };

    for (;;) {
        if (k >= limit) break;
        int r;
        if (bitpos + 64 <= totalBits) {
            // Every one of these codes can be cut out of an 8-byte load that
            // lies within the data, and has room in the buffer.
            uint64_t count = (totalBits - 64 - bitpos) / 12 + 1;
            count = std::min<uint64_t>(count, limit - k);
            r = 1;
            do {
                const uint64_t w = LoadBe64(src + (bitpos >> 3));
                const uint32_t code = static_cast<uint32_t>((w << (bitpos & 7)) >> (64 - width));
                bitpos += width;
                r = take(code);
            } while (r == 1 && --count != 0);
        } else {
            if (bitpos + width > totalBits) break;  // no whole code left
            const uint32_t code = CodeAtTail(src, n, bitpos, width);
            bitpos += width;
            r = take(code);
        }
        if (r == 0) {
            *pNumCodes = static_cast<uint32_t>(k);
            return ST_OK;
        }
        if (r < 0) return ST_LZW_BAD;
    }
    // The bytes ended, or the buffer is full: end as though an EOI followed.
    codes[k++] = LZW_EOI;
    *pNumCodes = static_cast<uint32_t>(k);
    return ST_OK;
}

// ---- pass 2: codes into bytes --------------------------------------------

// Length of a string of more than 255 bytes: its chain is followed to the
// first entry that holds its own length.
inline uint32_t LongLength(const TREENODE *t, uint32_t code) {
    uint32_t steps = 0;
    while (t[code].StringLength == 0) {
        code = t[code].Parent;
        ++steps;
    }
    return steps + t[code].StringLength;
}

// Writes the last (end - start) bytes of code's string, from end - 1
// backwards through the prefix links.
inline void WriteBackwards(const TREENODE *t, uint32_t code, uint8_t *start, uint8_t *end) {
    do {
        *--end = t[code].Suffix;
        code = t[code].Parent;
    } while (end != start);
}

// Decodes codes[0, nCodes) into out[0, outLen).  *pWritten receives the
// number of bytes written.
int16_t DecodeCodes(const uint16_t *cp, size_t nCodes, TREENODE *t, uint8_t *out, size_t outLen,
                    size_t *pWritten) {
    const uint16_t *const ce = cp + nCodes;
    uint8_t *op = out;
    uint8_t *const oe = out + outLen;
    int16_t st = ST_OK;
    uint32_t empty = LZW_FIRST_FREE, old = 0, oldLen = 0, firstChar = 0;

    // After a Clear code: further Clear codes are skipped, and the next code
    // is a one-byte string that defines no entry.  Returns false when the
    // decode ends there (with st set).
    auto restart = [&]() -> bool {
        while (cp != ce && *cp == LZW_CLEAR) ++cp;
        if (cp == ce) return false;
        const uint32_t code = *cp++;
        if (code == LZW_EOI) return false;
        if (code >= LZW_FIRST_FREE || op == oe) {
            st = ST_LZW_BAD;
            return false;
        }
        *op++ = static_cast<uint8_t>(code);
        old = firstChar = code;
        oldLen = 1;
        empty = LZW_FIRST_FREE;
        return true;
    };

    if (cp == ce || *cp != LZW_CLEAR) {
        st = ST_LZW_NOCLEAR;
        goto done;
    }
    if (!restart()) goto done;

    while (cp != ce) {
        const uint32_t code = *cp++;
        if (code > empty) {
            st = ST_LZW_BAD;
            break;
        }
        // Entry `empty` is Old's string followed by the first byte of this
        // code's string.  It is made now with Old's first byte, which is
        // right when this very code is `empty`, and its byte is set below.
        const uint32_t newLen = oldLen + 1;
        t[empty] = TREENODE{static_cast<uint8_t>(firstChar), static_cast<uint8_t>(newLen < 256 ? newLen : 0),
                            static_cast<uint16_t>(old)};
        uint32_t len = t[code].StringLength;
        const size_t room = static_cast<size_t>(oe - op);
        if (len - 1 >= room) {
            // Clear, EOI, a string of more than 255 bytes, or the end of the
            // output.
            if (code == LZW_EOI) break;
            if (code == LZW_CLEAR) {
                if (!restart()) break;
                continue;
            }
            if (len == 0) len = LongLength(t, code);
            if (len > room) {
                // The string is cut at the end of the output.
                uint32_t c = code;
                for (uint32_t skip = len - static_cast<uint32_t>(room); skip != 0; --skip) c = t[c].Parent;
                if (room != 0) WriteBackwards(t, c, op, oe);
                op = oe;
                st = ST_LZW_BAD;
                break;
            }
        }
        WriteBackwards(t, code, op, op + len);
        firstChar = op[0];
        t[empty].Suffix = static_cast<uint8_t>(firstChar);
        op += len;
        oldLen = len;
        old = code;
        if (++empty == LZW_TABLE_ENTRIES) {
            st = ST_LZW_BAD;
            break;
        }
    }

done:
    *pWritten = static_cast<size_t>(op - out);
    return st;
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
        for (uint32_t i = 0; i < 256; i++) t.get()[i] = TREENODE{static_cast<uint8_t>(i), 1, LZW_NO_PARENT};
        // Clear and EOI are never strings: a length of 0 sends them to the
        // decoder's rare path.
        t.get()[LZW_CLEAR] = TREENODE{0, 0, LZW_NO_PARENT};
        t.get()[LZW_EOI] = TREENODE{0, 0, LZW_NO_PARENT};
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
    return ExpandCodes(src.get(), n, codes.get(), cap, lpNumCodes);
}

int16_t LzwDecodeChunk(HGLOBAL hExpCodes, HGLOBAL hTable, uint32_t NumCodes, uint8_t *lpUnChunk,
                       uint32_t dwOutExpected) {
    size_t written = 0;
    int16_t st;
    {
        GlobalLockGuard<const uint16_t> codes(hExpCodes);
        GlobalLockGuard<TREENODE> t(hTable);
        if (!codes || !t || GlobalSize(hTable) < LZW_TABLE_BYTES) {
            st = ST_NOMEM;
        } else {
            const size_t n = std::min<size_t>(NumCodes, GlobalSize(hExpCodes) / sizeof(uint16_t));
            st = DecodeCodes(codes.get(), n, t.get(), lpUnChunk, dwOutExpected, &written);
        }
    }
    // Bytes the codes did not reach get a defined content.
    if (written < dwOutExpected) std::memset(lpUnChunk + written, 0, dwOutExpected - written);
    return st;
}

int16_t LzwDePChunk(HGLOBAL hCmChunk, uint32_t dwChunkByteCount, HGLOBAL hExpCodesBuf, HGLOBAL hTable,
                    uint32_t dwOutExpected, uint8_t *lpUnChunk) {
    uint32_t nCodes = 0;
    const int16_t st = LzwExpandCodes(hCmChunk, dwChunkByteCount, &nCodes, hExpCodesBuf);
    if (st != ST_OK) {
        std::memset(lpUnChunk, 0, dwOutExpected);
        return st;
    }
    // A decode that stops at a bad code, the end of the output or a full
    // table keeps what it wrote and counts as success.
    LzwDecodeChunk(hExpCodesBuf, hTable, nCodes, lpUnChunk, dwOutExpected);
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
        st = de ? LzwDeOpen(dwMaxOutBytesPerBuf, &de.get()->hTable, &de.get()->hExpCodesBuf) : int16_t{ST_NOMEM};
    }
    if (st != ST_OK) GlobalFreeAndClear(x->hDePrivate);
    return st;
}

int16_t ImLzwDeStrip(IMAG *x, uint32_t dwStripByteCount, uint32_t dwOutExpected, HGLOBAL hOut) {
    HGLOBAL hTable, hCodes;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
        hCodes = de.get()->hExpCodesBuf;
    }
    return LzwDeChunk(x->hCmStrip, dwStripByteCount, hCodes, hTable, dwOutExpected, hOut);
}

int16_t ImLzwDeClose(IMAG *x) {
    GlobalLockGuard<LZWDE> de(x->hDePrivate);
    if (!de) return ST_OK;
    LzwDeClose(de.get()->hExpCodesBuf, de.get()->hTable);
    de.get()->hExpCodesBuf = nullptr;
    de.get()->hTable = nullptr;
    return ST_OK;
}
