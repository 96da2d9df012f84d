// Deflate (Compression 8 and 32946): a zlib stream per strip, decoded in
// one call by libdeflate into the strip's room (or, for a stream that
// holds more than that, whole into a block of its own).  The decompressor is the
// image record's lpCodecState.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "flblock.h"

namespace {

// libdeflate's decompressor is about 10 KiB, allocated by the library.
constexpr uint64_t kDecompressorBytes = 16 * 1024;

uint64_t DeflateStateBytes(uint64_t /*StripSize*/) { return kDecompressorBytes; }

int16_t DeflateOpen(IMAG *x, uint32_t /*StripSize*/) {
    x->lpCodecState = libdeflate_alloc_decompressor();
    return x->lpCodecState != nullptr ? ST_OK : ST_NOMEM;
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
    switch (r) {
        case LIBDEFLATE_SUCCESS:
        case LIBDEFLATE_SHORT_OUTPUT:
            // A stream that ends early gives what it holds; the rest of the
            // strip is zeros.
            if (got > outBytes) got = outBytes;
            break;
        default:
            // Broken data: what the output holds is not defined, so none
            // of it is delivered.
            got = 0;
            break;
    }
    if (got < outBytes) std::memset(lpOut + got, 0, outBytes - got);
    StreamDamage(io, static_cast<uint32_t>(got), FLDAMAGE_DEFLATE, pDamage);
    return ST_OK;
}

// Deflate gives at most 258 bytes for every 2 bits of a stream (1032 per
// byte), after the 2-byte zlib header.
uint32_t DeflateRowsReached(uint32_t count, uint32_t bpr, uint32_t stripRows) {
    const uint64_t bytes = static_cast<uint64_t>(count) * 1032 + 258;
    const uint64_t rows = (bytes + bpr - 1) / bpr;
    return rows < stripRows ? static_cast<uint32_t>(rows) : stripRows;
}

}  // namespace

extern const CODEC kDeflateCodec = {COMP_DEFLATE, "Deflate", DeflateStateBytes, DeflateOpen, DeflateDecode,
                                    DeflateClose, DeflateRowsReached, nullptr, nullptr, nullptr};
extern const CODEC kAdobeDeflateCodec = {COMP_ADOBE_DEFLATE, "Deflate", DeflateStateBytes, DeflateOpen,
                                         DeflateDecode, DeflateClose, DeflateRowsReached, nullptr, nullptr,
                                         nullptr};
