// The tests' Deflate and ZSTD writers: the libraries' own encoders, each
// where the build has its codec (FLTIFF_WITH_DEFLATE, FLTIFF_WITH_ZSTD).
// Each test gives its own level.
#ifndef CODECWRITE_H
#define CODECWRITE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#if FLTIFF_WITH_DEFLATE
#include <libdeflate.h>
#endif
#if FLTIFF_WITH_ZSTD
#include <zstd.h>
#endif

namespace enc {

// Writes row y of a picture into row.
using RowSource = std::function<void(uint32_t y, uint8_t *row)>;

#if FLTIFF_WITH_DEFLATE
// The n bytes at data as one zlib stream (Compression 8), libdeflate at
// the level given.
inline std::vector<uint8_t> DeflateZlib(const uint8_t *data, size_t n, int level) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    EXPECT_NE(c, nullptr) << "level " << level;
    if (c == nullptr) return {};
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, n));
    const size_t got = libdeflate_zlib_compress(c, data, n, out.data(), out.size());
    libdeflate_free_compressor(c);
    EXPECT_GT(got, 0u);
    out.resize(got);
    return out;
}

inline std::vector<uint8_t> DeflateZlib(const std::vector<uint8_t> &raw, int level) {
    return DeflateZlib(raw.data(), raw.size(), level);
}
#endif

#if FLTIFF_WITH_ZSTD
// The n bytes at data as one ZSTD frame, its content size in it.
inline std::vector<uint8_t> ZstdFrame(const uint8_t *data, size_t n, int level) {
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    const size_t got = ZSTD_compress(out.data(), out.size(), data, n, level);
    EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    out.resize(ZSTD_isError(got) ? 0 : got);
    return out;
}

inline std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t> &raw, int level) {
    return ZstdFrame(raw.data(), raw.size(), level);
}

// Rows of rowBytes (row y from source), never held all at once, written
// as one ZSTD frame a row at a time, as a writer that does not know the
// content size writes it (none in the frame); windowLog 0 leaves the
// window to the level.
inline std::vector<uint8_t> ZstdRows(size_t rowBytes, uint32_t rows, int level, int windowLog,
                                     const RowSource &source) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (windowLog != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> out, row(rowBytes), buf(ZSTD_CStreamOutSize());
    for (uint32_t r = 0; r < rows; r++) {
        source(r, row.data());
        ZSTD_inBuffer in = {row.data(), row.size(), 0};
        const ZSTD_EndDirective mode = r + 1 == rows ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer o = {buf.data(), buf.size(), 0};
            const size_t left = ZSTD_compressStream2(c, &o, &in, mode);
            EXPECT_FALSE(ZSTD_isError(left));
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(o.pos));
            if (ZSTD_isError(left) || (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)) break;
        }
    }
    ZSTD_freeCCtx(c);
    return out;
}
#endif

}  // namespace enc

#endif
