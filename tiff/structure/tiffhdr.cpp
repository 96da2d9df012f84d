// TIFF header, directory entries and typed reads in the file's byte order.
// Every position here counts from the start of the TIFF data; VRead adds
// TiffStart.

#include <algorithm>
#include <cstring>

#include "tiffstru.h"

namespace {

// One host read may move at most this many bytes.
constexpr uint32_t kMaxRead = 0xFFFF;
// The transfer buffer of GtHugeData is at least this large.
constexpr uint32_t kHugeChunk = 4096;

HIOFILE HostFileOf(PROCtag *hProc) {
    VXIOtag *vx = hProc ? hProc->VwData.hFile : nullptr;
    return vx ? vx->hFile : nullptr;
}

}  // namespace

int16_t GtTiffSizeof(uint16_t n, uint16_t *lp) {
    uint16_t size = 1;
    switch (n) {
    case TT_SHORT:
    case TT_6:
        size = 2;
        break;
    case TT_LONG:
    case TT_IFD:
    case TT_8000:
        size = 4;
        break;
    case TT_RATIONAL:
    case TT_LONG8:
    case TT_SLONG8:
    case TT_IFD8:
        size = 8;
        break;
    default:
        size = 1;
        break;
    }
    if (lp) *lp = size;
    return ST_OK;
}

uint32_t VReadRest(HIOFILE h, uint8_t *buf, uint32_t done, uint16_t n) {
    while (done < n) {
        uint16_t more = 0;
        VwBlockRead(h, buf + done, static_cast<uint16_t>(n - done), &more);
        if (more == 0) break;
        done += more;
    }
    return std::min<uint32_t>(done, n);
}

int16_t GtData(PROCtag *hProc, uint16_t order, uint32_t pos, uint16_t n, uint16_t dtype, void *lpData) {
    if (n == 0) return ST_OK;
    uint16_t size = 1;
    GtTiffSizeof(dtype, &size);
    const uint32_t total = static_cast<uint32_t>(size) * n;  // at most 8 * 65535

    // One host read moves at most 65,535 bytes; a longer run is read in
    // consecutive pieces.
    auto *dst = static_cast<uint8_t *>(lpData);
    for (uint32_t done = 0; done < total;) {
        uint32_t piece = total - done < kMaxRead ? total - done : kMaxRead;
        uint64_t at = static_cast<uint64_t>(pos) + done;
        if (at > 0xFFFFFFFFu) return ST_IOERR;
        int16_t st = VRead(hProc, static_cast<uint32_t>(at), static_cast<uint16_t>(piece), dst + done);
        if (st != ST_OK) return st;
        done += piece;
    }

    if (order == ORDER_MM) {
        if (dtype == TT_SHORT || dtype == TT_6) {
            swapb(lpData, lpData, total);
        } else if (dtype == TT_LONG || dtype == TT_IFD || dtype == TT_RATIONAL) {
            swapw(lpData, lpData, total);
        } else if (dtype == TT_LONG8 || dtype == TT_SLONG8 || dtype == TT_IFD8) {
            auto *b = static_cast<uint8_t *>(lpData);
            for (uint32_t i = 0; i + 8 <= total; i += 8) std::reverse(b + i, b + i + 8);
        }
    }
    return ST_OK;
}

int16_t GtHugeData(PROCtag *hProc, uint16_t order, uint32_t pos, uint32_t dwN, uint16_t dtype, void *hpData,
                   void *lpBuffer) {
    uint16_t size = 1;
    GtTiffSizeof(dtype, &size);
    const uint32_t perChunk = kHugeChunk / size;
    auto *out = static_cast<uint8_t *>(hpData);
    uint64_t at = pos;
    uint32_t left = dwN;
    while (left != 0) {
        uint32_t now = left < perChunk ? left : perChunk;
        if (at > 0xFFFFFFFFu) return ST_IOERR;
        // The piece is copied whole: bytes a short read does not deliver
        // read as zeros, as they do for a run read in one piece into a
        // cleared block, never as what the previous piece left.
        const size_t bytes = static_cast<size_t>(now) * size;
        std::memset(lpBuffer, 0, bytes);
        int16_t st = GtData(hProc, order, static_cast<uint32_t>(at), static_cast<uint16_t>(now), dtype, lpBuffer);
        if (st != ST_OK) return st;
        std::memcpy(out, lpBuffer, bytes);
        out += bytes;
        at += bytes;
        left -= now;
    }
    return ST_OK;
}

int16_t GtBytes(PROCtag *hProc, uint32_t pos, uint32_t n, uint8_t *dst, uint8_t *staging, uint32_t *pGot) {
    *pGot = 0;
    // Pieces as GtData and GtHugeData take them: at most 65,535 bytes
    // straight into dst, or kHugeChunk through the staging block.
    const uint32_t most = staging != nullptr ? kHugeChunk : kMaxRead;
    for (uint32_t done = 0; done < n;) {
        const uint32_t piece = std::min(n - done, most);
        const uint64_t at = static_cast<uint64_t>(pos) + done;
        if (at > 0xFFFFFFFFu) return ST_IOERR;
        uint8_t *to = staging != nullptr ? staging : dst + done;
        uint16_t got = 0;
        int16_t st = VRead(hProc, static_cast<uint32_t>(at), static_cast<uint16_t>(piece), to, &got);
        if (st != ST_OK) return st;
        if (staging != nullptr) std::memcpy(dst + done, staging, got);
        // What the host did not deliver of this piece reads as zeros; the
        // next piece is asked for all the same, at its own place.
        if (got < piece) std::memset(dst + done + got, 0, piece - got);
        done += piece;
        *pGot = done;
    }
    return ST_OK;
}

void swapb(void *lpSrc, void *lpDst, uint32_t count) {
    auto *s = static_cast<const uint8_t *>(lpSrc);
    auto *d = static_cast<uint8_t *>(lpDst);
    const uint32_t units = count / 2;
    const bool backwards = d > s && d < s + 2 * static_cast<size_t>(units);
    for (uint32_t k = 0; k < units; k++) {
        const uint32_t i = backwards ? units - 1 - k : k;
        const uint8_t b0 = s[2 * i], b1 = s[2 * i + 1];
        d[2 * i] = b1;
        d[2 * i + 1] = b0;
    }
}

void swapw(void *lpSrc, void *lpDst, uint32_t nbytes) {
    auto *s = static_cast<const uint8_t *>(lpSrc);
    auto *d = static_cast<uint8_t *>(lpDst);
    const uint32_t units = nbytes / 4;
    const bool backwards = d > s && d < s + 4 * static_cast<size_t>(units);
    for (uint32_t k = 0; k < units; k++) {
        const size_t i = 4 * static_cast<size_t>(backwards ? units - 1 - k : k);
        const uint8_t b0 = s[i], b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
        d[i] = b3;
        d[i + 1] = b2;
        d[i + 2] = b1;
        d[i + 3] = b0;
    }
}

int16_t GtTiffHdr(PROCtag *hProc, TIFFHDR *lpHdr) {
    uint16_t w = 0;
    int16_t st = GtData(hProc, ORDER_II, 0, 1, TT_SHORT, &w);
    if (st != ST_OK) return st;
    lpHdr->thByteOrder = w;
    w = 0;
    st = GtData(hProc, lpHdr->thByteOrder, 2, 1, TT_SHORT, &w);
    if (st != ST_OK) return st;
    lpHdr->thVersion = w;
    if (lpHdr->thVersion == HDR_VERSION_BIG) {
        // Offset byte size 8, a reserved 0, then the 8-byte offset.
        uint16_t sizes[2] = {0, 0};
        st = GtData(hProc, lpHdr->thByteOrder, 4, 2, TT_SHORT, sizes);
        if (st != ST_OK) return st;
        if (sizes[0] != 8 || sizes[1] != 0) return ST_UNSUPPORTED;
        uint64_t qw = 0;
        st = GtData(hProc, lpHdr->thByteOrder, 8, 1, TT_LONG8, &qw);
        if (st != ST_OK) return st;
        lpHdr->thIfdOffset = Offset32(qw);
        return ST_OK;
    }
    uint32_t dw = 0;
    st = GtData(hProc, lpHdr->thByteOrder, 4, 1, TT_LONG, &dw);
    if (st != ST_OK) return st;
    lpHdr->thIfdOffset = dw;
    return ST_OK;
}

uint32_t Offset32(uint64_t v) { return v >= OFFSET_BEYOND_REACH ? OFFSET_BEYOND_REACH : static_cast<uint32_t>(v); }

int16_t GtTiffEntry(PROCtag *hProc, uint16_t order, uint32_t EntryOffset, DIRENTRY *lpDe, bool big) {
    // Bytes a short read does not deliver read as zeros.
    uint16_t w[2] = {0, 0};
    int16_t st = GtData(hProc, order, EntryOffset, 2, TT_SHORT, w);
    if (st != ST_OK) return st;
    lpDe->deTag = w[0];
    lpDe->deType = w[1];

    if (big) {
        // 20 bytes: tag, type, an 8-byte count and an 8-byte value field.
        const uint64_t at = static_cast<uint64_t>(EntryOffset) + 4;
        if (at + 8 > 0xFFFFFFFFu) return ST_IOERR;
        uint64_t qw = 0;
        st = GtData(hProc, order, static_cast<uint32_t>(at), 1, TT_LONG8, &qw);
        if (st != ST_OK) return st;
        // No count this large can be held; it fails where the values are read.
        lpDe->deLength = qw > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(qw);
        uint16_t size = 1;
        GtTiffSizeof(lpDe->deType, &size);
        const uint64_t bytes = qw > 0xFFFFFFFFu ? UINT64_MAX : qw * size;
        const uint32_t field = static_cast<uint32_t>(at) + 8;
        if (bytes <= 4) {
            // The values in the field's first four bytes, as a classic entry
            // holds them.
            uint32_t dw = 0;
            st = GtData(hProc, order, field, 1, TT_LONG, &dw);
            if (st != ST_OK) return st;
            lpDe->deVal = dw;
            if (order == ORDER_MM && size < 4) {
                uint16_t halves[2];
                std::memcpy(halves, &lpDe->deVal, 4);
                if (size == 2) std::swap(halves[0], halves[1]);
                std::memcpy(&lpDe->deVal, halves, 4);
                if (size == 1) swapw(&lpDe->deVal, &lpDe->deVal, 4);
            }
        } else if (bytes <= 8) {
            // Values of 5 to 8 bytes stand in the entry itself: they are read
            // from there as from any offset.
            lpDe->deVal = field;
        } else {
            st = GtData(hProc, order, field, 1, TT_LONG8, &qw);
            if (st != ST_OK) return st;
            lpDe->deVal = Offset32(qw);
        }
        return ST_OK;
    }

    uint32_t dw[2] = {0, 0};
    const uint64_t at = static_cast<uint64_t>(EntryOffset) + 4;
    if (at > 0xFFFFFFFFu) return ST_IOERR;
    st = GtData(hProc, order, static_cast<uint32_t>(at), 2, TT_LONG, dw);
    if (st != ST_OK) return st;
    lpDe->deLength = dw[0];
    lpDe->deVal = dw[1];

    if (order == ORDER_MM) {
        uint16_t size = 1;
        GtTiffSizeof(lpDe->deType, &size);
        // Formed wide: a huge count must not wrap into "fits in deVal".
        if (static_cast<uint64_t>(lpDe->deLength) * size <= 4) {
            if (size == 2) {
                uint16_t halves[2];
                std::memcpy(halves, &lpDe->deVal, 4);
                const uint16_t wTmp = halves[0];
                halves[0] = halves[1];
                halves[1] = wTmp;
                std::memcpy(&lpDe->deVal, halves, 4);
            } else if (size == 1) {
                swapw(&lpDe->deVal, &lpDe->deVal, 4);
            }
        }
    }
    return ST_OK;
}

int16_t GtTiffFileSize(PROCtag *hProc, uint32_t *lpSize) {
    HIOFILE h = HostFileOf(hProc);
    if (h == nullptr) return ST_IOERR;
    const int32_t here = VwBlockTell(h);
    if (here < 0) return ST_IOERR;
    const int16_t sst = VwBlockSeek(h, 0, 2);
    const int32_t eof = sst == 0 ? VwBlockTell(h) : -1;
    VwBlockSeek(h, here, 0);
    if (eof < 0) return ST_IOERR;
    const uint32_t start = hProc->VwData.TiffStart;
    *lpSize = static_cast<uint32_t>(eof) > start ? static_cast<uint32_t>(eof) - start : 0;
    return ST_OK;
}
