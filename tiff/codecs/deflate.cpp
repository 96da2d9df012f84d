// Deflate (Compression 8 and 32946): a zlib stream per strip, decoded in
// one call by libdeflate into the strip's room.  The decompressor is the
// image record's lpCodecState.
#include <libdeflate.h>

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

// libdeflate writes a stream's bytes in order and stops before the first
// literal or match that does not fit: with kMatchMax bytes of room beyond
// the strip, a stream that holds more than the strip has written all of
// the strip's bytes when it runs out of room.
constexpr size_t kMatchMax = 258;

libdeflate_result Inflate(libdeflate_decompressor *d, const uint8_t *lpCm, uint32_t cmBytes, uint8_t *lpOut,
                          size_t room, size_t *got) {
    return libdeflate_zlib_decompress(d, lpCm, cmBytes, lpOut, room, got);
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
    // The room beyond the strip is scratch; what lies there afterwards is
    // not the strip's.
    const size_t room = io.outRoom >= static_cast<size_t>(outBytes) + kMatchMax ? outBytes + kMatchMax : outBytes;
    size_t got = 0;
    libdeflate_result r = Inflate(d, lpCm, cmBytes, lpOut, room, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && room < static_cast<size_t>(outBytes) + kMatchMax) {
        // Decoded again where the last match before the strip's end fits.
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(outBytes) + kMatchMax);
        bool locked = false;
        {
            GlobalLockGuard<uint8_t> tmp(h);
            if (tmp) {
                locked = true;
                r = Inflate(d, lpCm, cmBytes, tmp.get(), static_cast<size_t>(outBytes) + kMatchMax, &got);
                std::memcpy(lpOut, tmp.get(), outBytes);
            }
        }
        if (h != nullptr) GlobalFree(h);
        if (!locked) return ST_NOMEM;
    }
    switch (r) {
        case LIBDEFLATE_SUCCESS:
        case LIBDEFLATE_SHORT_OUTPUT:
            // A stream that ends early gives what it holds; the rest of the
            // strip is zeros.
            if (got > outBytes) got = outBytes;
            break;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            // A stream that holds more than the strip: the strip's bytes
            // are there; the rest is not wanted.
            got = outBytes;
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
                                    DeflateClose, DeflateRowsReached};
extern const CODEC kAdobeDeflateCodec = {COMP_ADOBE_DEFLATE, "Deflate", DeflateStateBytes, DeflateOpen,
                                         DeflateDecode, DeflateClose, DeflateRowsReached};
