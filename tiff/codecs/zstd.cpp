// ZSTD (Compression 50000): one or more frames per strip, decoded by libzstd
// into the strip's room.  The decompression context is the
// image record's lpCodecState; everything the library allocates for it
// (the context, and the window and buffers of a stream) comes from the
// platform layer's blocks, so it is counted with the filter's memory.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, ZSTD_customMem
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "flblock.h"

namespace {

// The context with its entropy tables, allocated by the library; a frame
// whose decoded size is not in its header is decoded through the
// library's window as well, which it bounds itself.
constexpr uint64_t kContextBytes = 160 * 1024;

// A big strip is decoded as a stream, through the library's window: the
// frame's window, capped by its content size where the frame gives it,
// and a block each way.  Windows up to 2^27 bytes are accepted: the
// library's default limit, which libtiff's decoder keeps too.  A frame
// need not give its content size, and one written for big windows
// (level 20 and above) asks for 2^25 to 2^27 whatever it holds, so a
// window larger than the strip cannot be refused without refusing streams
// libtiff reads; what the window may hold is bounded by that limit, and
// counted.
constexpr int kWindowLogMax = 27;
constexpr uint64_t kWindowMax = uint64_t{1} << kWindowLogMax;
constexpr uint64_t kStreamBuffers = 2 * 128 * 1024;

// The library's allocations as fixed blocks of the platform layer.
void *PlatAlloc(void * /*opaque*/, size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, size);
    if (h == nullptr) return nullptr;
    void *p = GlobalLock(h);
    if (p == nullptr) GlobalFree(h);
    return p;
}

void PlatFree(void * /*opaque*/, void *p) {
    if (p == nullptr) return;
    HGLOBAL h = GlobalHandle(p);
    GlobalUnlock(h);
    GlobalFree(h);
}

uint64_t ZstdStateBytes(uint64_t StripSize) {
    if (StripSize <= FL_BIG_STRIP_BYTES) return kContextBytes;
    return kContextBytes + std::min(StripSize, kWindowMax) + kStreamBuffers;
}

int16_t ZstdOpen(IMAG *x, uint32_t /*StripSize*/) {
    const ZSTD_customMem mem = {PlatAlloc, PlatFree, nullptr};
    ZSTD_DCtx *d = ZSTD_createDCtx_advanced(mem);
    if (d == nullptr) return ST_NOMEM;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kWindowLogMax))) {
        ZSTD_freeDCtx(d);
        return ST_NOMEM;
    }
    x->lpCodecState = d;
    return ST_OK;
}

void ZstdClose(IMAG *x) {
    if (x->lpCodecState != nullptr) ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(x->lpCodecState));
    x->lpCodecState = nullptr;
}

int16_t ZstdDecode(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    const uint8_t *const lpCm = io.lpCm;
    const uint32_t cmBytes = io.cmBytes;
    uint8_t *const lpOut = io.lpOut;
    const uint32_t outBytes = io.outBytes;
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    ZSTD_DCtx *d = nullptr;
    d = static_cast<ZSTD_DCtx *>(x->lpCodecState);
    if (d == nullptr) return ST_NOMEM;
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
    StreamDamage(io, static_cast<uint32_t>(got), FLDAMAGE_ZSTD, pDamage);
    return ST_OK;
}

// ---- in turns: a stream through the library's window; the place in the
// compressed bytes is Band.dwCmAt.

int16_t ZstdBegin(IMAG *x, const CODECIO & /*io*/) {
    auto *d = static_cast<ZSTD_DCtx *>(x->lpCodecState);
    if (d == nullptr) return ST_NOMEM;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    x->Band.dwCmAt = 0;
    x->Band.bDamageTold = 0;
    x->Band.bCmOver = 0;
    return ST_OK;
}

int16_t ZstdNext(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage) {
    auto *d = static_cast<ZSTD_DCtx *>(x->lpCodecState);
    if (d == nullptr) return ST_NOMEM;
    STRIPBAND &b = x->Band;
    ZSTD_inBuffer in = {io.lpCm, io.cmBytes, std::min<size_t>(b.dwCmAt, io.cmBytes)};
    ZSTD_outBuffer out = {span.lpOut, span.bytes, 0};
    // Until the span is full, or the stream ends (broken, or no more
    // bytes and nothing more held by the library).
    while (b.bCmOver == 0 && out.pos < out.size) {
        const size_t before = in.pos + out.pos;
        const size_t r = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(r) || in.pos + out.pos == before) b.bCmOver = 1;
    }
    b.dwCmAt = static_cast<uint32_t>(in.pos);
    if (out.pos < span.bytes) std::memset(span.lpOut + out.pos, 0, span.bytes - out.pos);
    // The damage, as the whole strip's decode tells it: where the stream
    // ended, or the end of the bytes wanted.
    const bool last = span.at + span.bytes >= io.outBytes;
    if (b.bDamageTold == 0 && (b.bCmOver != 0 || last)) {
        const uint32_t got = b.bCmOver != 0 ? span.at + static_cast<uint32_t>(out.pos) : io.outBytes;
        StreamDamage(io, got, FLDAMAGE_ZSTD, pDamage);
        b.bDamageTold = 1;
    }
    return ST_OK;
}

void ZstdEnd(IMAG *x) {
    auto *d = static_cast<ZSTD_DCtx *>(x->lpCodecState);
    if (d != nullptr) ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
}

}  // namespace

extern const CODEC kZstdCodec = {COMP_ZSTD, "ZSTD", ZstdStateBytes, ZstdOpen, ZstdDecode, ZstdClose, nullptr,
                                 ZstdBegin, ZstdNext, ZstdEnd};
