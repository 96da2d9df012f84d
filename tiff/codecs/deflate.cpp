// Deflate (Compression 8 and 32946): a zlib stream per strip, decoded in
// one call by libdeflate into the strip's room (or, for a stream that
// holds more than that, whole into a block of its own).  The decompressor is the
// image record's lpCodecState.
//
// A strip too big to decode whole is decoded in turns by the resumable
// decoder of inflate.h, whose record (DEFLATETURNS) is the image record's
// hDePrivate block.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "flblock.h"
#include "inflate.h"

namespace {

// libdeflate's decompressor is about 10 KiB, allocated by the library.
constexpr uint64_t kDecompressorBytes = 16 * 1024;

// The resumable decoder's record: a big strip's decoding position, or the
// decoding of a strip libdeflate refuses.
struct DEFLATETURNS {
    INFLATE inf;
    uint16_t bReported;  // the strip's damage has been reported
};

uint64_t DeflateStateBytes(uint64_t /*StripSize*/) { return kDecompressorBytes + sizeof(DEFLATETURNS); }

int16_t DeflateOpen(IMAG *x, uint32_t StripSize) {
    x->lpCodecState = libdeflate_alloc_decompressor();
    if (x->lpCodecState == nullptr) return ST_NOMEM;
    if (StripSize > FL_BIG_STRIP_BYTES && x->hDePrivate == nullptr) {
        x->hDePrivate = GlobalAlloc(GMEM_MOVEABLE, sizeof(DEFLATETURNS));
        if (x->hDePrivate == nullptr) return ST_NOMEM;
    }
    return ST_OK;
}

// The resumable decoder's record, made when first needed (Open makes it
// for big strips).
bool HaveTurns(IMAG *x) {
    if (x->hDePrivate == nullptr) x->hDePrivate = GlobalAlloc(GMEM_MOVEABLE, sizeof(DEFLATETURNS));
    return x->hDePrivate != nullptr;
}

// The damage of a stream that ended with status st after giving `got`
// bytes: where it broke off or ended, when that is before the strip's end;
// the whole strip when its bytes are not those the stream was made of
// (the checksum is wrong).
void TurnsDamage(const CODECIO &io, int16_t st, uint64_t got, STRIPDAMAGE *pDamage) {
    if (st == INFL_BAD_CHECKSUM) got = 0;
    if (got < io.fullBytes) StreamDamage(io, static_cast<uint32_t>(got), FLDAMAGE_DEFLATE, pDamage);
}

// Reads the rest of the stream, for how it ends.
int16_t InflateToEnd(INFLATE *s, const uint8_t *lpCm, int16_t st) {
    size_t got = 0;
    while (st == INFL_MORE) st = InflateNext(s, lpCm, nullptr, SIZE_MAX, &got);
    return st;
}

void DeflateClose(IMAG *x) {
    if (x->lpCodecState != nullptr)
        libdeflate_free_decompressor(static_cast<libdeflate_decompressor *>(x->lpCodecState));
    x->lpCodecState = nullptr;
}

// libdeflate gives no bytes it can vouch for when the output room runs
// out (LIBDEFLATE_INSUFFICIENT_SPACE): its fast paths may have written
// past the point they stopped at.  A stream that holds more than the
// strip is therefore decoded whole, into room that grows up to the most a
// stream of its length can give, and the strip's bytes are taken from
// that.
constexpr size_t kMatchMax = 258;

libdeflate_result Inflate(libdeflate_decompressor *d, const uint8_t *lpCm, uint32_t cmBytes, uint8_t *lpOut,
                          size_t room, size_t *got) {
    return libdeflate_zlib_decompress(d, lpCm, cmBytes, lpOut, room, got);
}

// The most bytes a zlib stream of cmBytes bytes decodes to: 258 for every
// 2 bits, after the 2-byte header.
uint64_t MostDecoded(uint32_t cmBytes) { return static_cast<uint64_t>(cmBytes) * 1032 + kMatchMax; }

// Decodes the stream whole into a block of its own, growing it until the
// stream fits, and copies the first outBytes into lpOut.  The result is
// libdeflate's for the whole stream, or INSUFFICIENT_SPACE when no block
// could be had.
libdeflate_result InflateWhole(libdeflate_decompressor *d, const uint8_t *lpCm, uint32_t cmBytes, uint8_t *lpOut,
                               uint32_t outBytes, size_t triedRoom, size_t *got, bool *noMemory) {
    const uint64_t most = std::min<uint64_t>(MostDecoded(cmBytes), FL_IMAGE_MEMORY_LIMIT);
    uint64_t room = std::max<uint64_t>(static_cast<uint64_t>(triedRoom) * 2, static_cast<uint64_t>(outBytes) + kMatchMax);
    libdeflate_result r = LIBDEFLATE_INSUFFICIENT_SPACE;
    *noMemory = false;
    for (;;) {
        room = std::min(room, most);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(room));
        if (h == nullptr) {
            *noMemory = true;
            return LIBDEFLATE_INSUFFICIENT_SPACE;
        }
        {
            GlobalLockGuard<uint8_t> tmp(h);
            if (!tmp) {
                *noMemory = true;
            } else {
                r = Inflate(d, lpCm, cmBytes, tmp.get(), static_cast<size_t>(room), got);
                if (r == LIBDEFLATE_SUCCESS || r == LIBDEFLATE_SHORT_OUTPUT)
                    std::memcpy(lpOut, tmp.get(), std::min<size_t>(*got, outBytes));
            }
        }
        GlobalFree(h);
        if (*noMemory || r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= most) return r;
        room *= 2;
    }
}

// A stream libdeflate refuses is decoded again by the resumable decoder,
// which gives the bytes before the damage and where it begins, as when the
// strip is decoded in turns.
int16_t InflateRefused(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    if (!HaveTurns(x)) return ST_NOMEM;
    GlobalLockGuard<DEFLATETURNS> t(x->hDePrivate);
    if (!t) return ST_NOMEM;
    INFLATE *s = &t.get()->inf;
    InflateBegin(s, io.lpCm, io.cmBytes);
    size_t got = 0;
    const int16_t st = InflateToEnd(s, io.lpCm, InflateNext(s, io.lpCm, io.lpOut, io.outBytes, &got));
    if (got < io.outBytes) std::memset(io.lpOut + got, 0, io.outBytes - got);
    TurnsDamage(io, st, InflateDelivered(s), pDamage);
    return ST_OK;
}

int16_t DeflateDecode(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    const uint8_t *const lpCm = io.lpCm;
    const uint32_t cmBytes = io.cmBytes;
    uint8_t *const lpOut = io.lpOut;
    const uint32_t outBytes = io.outBytes;
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    libdeflate_decompressor *d = nullptr;
    d = static_cast<libdeflate_decompressor *>(x->lpCodecState);
    if (d == nullptr) return ST_NOMEM;
    // All the room there is: what lies beyond the strip afterwards is not
    // the strip's.
    const size_t room = std::max<size_t>(io.outRoom, outBytes);
    size_t got = 0;
    libdeflate_result r = Inflate(d, lpCm, cmBytes, lpOut, room, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        bool noMemory = false;
        r = InflateWhole(d, lpCm, cmBytes, lpOut, outBytes, room, &got, &noMemory);
        if (noMemory) return ST_NOMEM;
    }
    if (r != LIBDEFLATE_SUCCESS && r != LIBDEFLATE_SHORT_OUTPUT) return InflateRefused(x, io, pDamage);
    // A stream that ends early gives what it holds; the rest of the strip
    // is zeros.
    if (got > outBytes) got = outBytes;
    if (got < outBytes) std::memset(lpOut + got, 0, outBytes - got);
    StreamDamage(io, static_cast<uint32_t>(got), FLDAMAGE_DEFLATE, pDamage);
    return ST_OK;
}

// ---- a big strip, decoded in turns -------------------------------------------

int16_t DeflateBegin(IMAG *x, const CODECIO &io) {
    if (!HaveTurns(x)) return ST_NOMEM;
    GlobalLockGuard<DEFLATETURNS> t(x->hDePrivate);
    if (!t) return ST_NOMEM;
    InflateBegin(&t.get()->inf, io.lpCm, io.cmBytes);
    t.get()->bReported = 0;
    return ST_OK;
}

int16_t DeflateNext(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage) {
    GlobalLockGuard<DEFLATETURNS> t(x->hDePrivate);
    if (!t) return ST_NOMEM;
    INFLATE *s = &t.get()->inf;
    size_t got = 0;
    int16_t st = INFL_MORE;
    // The calls go on from where the last one ended; any other span is
    // reached from the strip's start.
    if (span.at < InflateDelivered(s)) {
        InflateBegin(s, io.lpCm, io.cmBytes);
        t.get()->bReported = 0;
    }
    if (span.at > InflateDelivered(s)) st = InflateNext(s, io.lpCm, nullptr, span.at - InflateDelivered(s), &got);
    got = 0;
    if (st == INFL_MORE) st = InflateNext(s, io.lpCm, span.lpOut, span.bytes, &got);
    if (got < span.bytes) std::memset(span.lpOut + got, 0, span.bytes - got);
    // After the strip's last span the rest of the stream is read too: how
    // it ends (its checksum) tells whether the strip's bytes are sound.
    if (static_cast<uint64_t>(span.at) + span.bytes >= io.outBytes) st = InflateToEnd(s, io.lpCm, st);
    if (st != INFL_MORE && t.get()->bReported == 0) {
        TurnsDamage(io, st, InflateDelivered(s), pDamage);
        t.get()->bReported = 1;
    }
    return ST_OK;
}

void DeflateEnd(IMAG * /*x*/) {}

// Deflate gives at most 258 bytes for every 2 bits of a stream (1032 per
// byte), after the 2-byte zlib header.
uint32_t DeflateRowsReached(uint32_t count, uint32_t bpr, uint32_t stripRows) {
    const uint64_t bytes = static_cast<uint64_t>(count) * 1032 + 258;
    const uint64_t rows = (bytes + bpr - 1) / bpr;
    return rows < stripRows ? static_cast<uint32_t>(rows) : stripRows;
}

}  // namespace

extern const CODEC kDeflateCodec = {COMP_DEFLATE, "Deflate", DeflateStateBytes, DeflateOpen, DeflateDecode,
                                    DeflateClose, DeflateRowsReached, DeflateBegin, DeflateNext, DeflateEnd};
extern const CODEC kAdobeDeflateCodec = {COMP_ADOBE_DEFLATE, "Deflate", DeflateStateBytes, DeflateOpen,
                                         DeflateDecode, DeflateClose, DeflateRowsReached, DeflateBegin,
                                         DeflateNext, DeflateEnd};
