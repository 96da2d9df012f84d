// The PackBits decoder on one strip: the input is the compressed strip; the
// row length, the rows, a byte count that may claim more than the strip
// holds and a decoded block that may be smaller than the rows come from
// the trailing option bytes.  Blocks are exactly as large as they say.
//
// Options: b[0..1] bytes per row (1..65535); b[2..3] rows (1..65535,
// capped so that the strip stays within 256 KiB); b[4] bit 0 the byte count
// claims b[5] more bytes than the strip has; bit 1 the decoded block is
// b[6] bytes short.
#include <algorithm>

#include "flplat_test.h"
#include "fuzzhost.h"
#include "tiffstrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    const uint16_t bpr = static_cast<uint16_t>(std::max(1, opt.b[0] | opt.b[1] << 8));
    const uint32_t maxRows = std::max<uint32_t>(1, (256u << 10) / bpr);
    const uint16_t rows = static_cast<uint16_t>(std::clamp<uint32_t>(opt.b[2] | opt.b[3] << 8, 1, std::min<uint32_t>(maxRows, 65535)));
    const uint32_t count = static_cast<uint32_t>(n) + ((opt.b[4] & 1) ? opt.b[5] : 0u);
    const uint64_t full = static_cast<uint64_t>(bpr) * rows;
    const uint64_t unBytes = (opt.b[4] & 2) ? full - std::min<uint64_t>(full, opt.b[6]) : full;

    HGLOBAL hCm = GlobalAlloc(GMEM_MOVEABLE, n);
    HGLOBAL hUn = GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(unBytes));
    FZ_CHECK(hCm != nullptr && hUn != nullptr);
    if (n) {
        void *cm = GlobalLock(hCm);
        std::memcpy(cm, data, n);
        GlobalUnlock(hCm);
    }
    const int16_t st = PbDeStrip(hCm, n, count, hUn, static_cast<size_t>(unBytes), bpr, rows);
    FZ_CHECK(st == ST_OK);
    FZ_CHECK(FlPlatLockedBlocks() == 0);
    const uint8_t *un = static_cast<const uint8_t *>(GlobalLock(hUn));
    uint64_t sum = 0;
    for (uint64_t i = 0; i < unBytes; i++) sum += un[i];
    (void)sum;
    GlobalUnlock(hUn);
    GlobalFree(hUn);
    GlobalFree(hCm);
    fz::CheckNothingLeft();
    return 0;
}
