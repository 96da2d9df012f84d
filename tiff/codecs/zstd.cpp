// ZSTD (Compression 50000): one or more frames per strip, decoded by libzstd
// into the strip's room.  The decompression context's pointer is kept in
// the image record's hDePrivate block.
#include <zstd.h>

#include <cstring>

#include "codec.h"
#include "flblock.h"

namespace {

struct ZSTDDE {
    ZSTD_DCtx *d;
};

// The context with its entropy tables, allocated by the library; a frame
// whose decoded size is not in its header is decoded through the
// library's window as well, which it bounds itself.
constexpr uint64_t kContextBytes = 160 * 1024;

uint64_t ZstdStateBytes(uint64_t /*StripSize*/) { return sizeof(ZSTDDE) + kContextBytes; }

int16_t ZstdOpen(IMAG *x, uint32_t /*StripSize*/) {
    x->hDePrivate = GlobalAlloc(GHND, sizeof(ZSTDDE));
    if (x->hDePrivate == nullptr) return ST_NOMEM;
    ZSTD_DCtx *d = ZSTD_createDCtx();
    GlobalLockGuard<ZSTDDE> de(x->hDePrivate);
    if (d == nullptr || !de) {
        if (d != nullptr) ZSTD_freeDCtx(d);
        return ST_NOMEM;
    }
    de.get()->d = d;
    return ST_OK;
}

void ZstdClose(IMAG *x) {
    if (x->hDePrivate == nullptr) return;
    GlobalLockGuard<ZSTDDE> de(x->hDePrivate);
    if (!de) return;
    if (de.get()->d != nullptr) ZSTD_freeDCtx(de.get()->d);
    de.get()->d = nullptr;
}

int16_t ZstdDecode(IMAG *x, const uint8_t *lpCm, uint32_t cmBytes, size_t /*cmRoom*/, uint8_t *lpOut,
                   uint32_t outBytes, size_t /*outRoom*/, uint32_t *lpDecoded) {
    *lpDecoded = 0;
    ZSTD_DCtx *d = nullptr;
    {
        GlobalLockGuard<const ZSTDDE> de(x->hDePrivate);
        if (!de || de.get()->d == nullptr) return ST_NOMEM;
        d = de.get()->d;
    }
    // The usual strip, whose frame fits the room, in one call.
    size_t got = ZSTD_decompressDCtx(d, lpOut, outBytes, lpCm, cmBytes);
    if (ZSTD_isError(got)) {
        // A frame that holds more than the strip, a broken or cut one:
        // decoded as a stream, whose output stops at the strip's end and
        // holds only decoded bytes when the data break off.
        ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
        ZSTD_inBuffer in = {lpCm, cmBytes, 0};
        ZSTD_outBuffer out = {lpOut, outBytes, 0};
        while (out.pos < out.size && in.pos < in.size) {
            const size_t before = in.pos + out.pos;
            const size_t r = ZSTD_decompressStream(d, &out, &in);
            if (ZSTD_isError(r) || in.pos + out.pos == before) break;
        }
        ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
        got = out.pos;
    }
    if (got > outBytes) got = outBytes;
    if (got < outBytes) std::memset(lpOut + got, 0, outBytes - got);
    *lpDecoded = static_cast<uint32_t>(got);
    return ST_OK;
}

}  // namespace

extern const CODEC kZstdCodec = {COMP_ZSTD, "ZSTD", ZstdStateBytes, ZstdOpen, ZstdDecode, ZstdClose, nullptr,
                                 FLDAMAGE_ZSTD};
