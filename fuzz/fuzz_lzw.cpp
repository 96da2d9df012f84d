// The LZW decoder on one chunk: the input is the compressed chunk; the
// output size, a byte count that may claim more than the chunk holds and an
// output block that may be smaller than the output size come from the
// trailing option bytes.  Every block is exactly as large as it says, so a
// read or write past one shows under the address sanitizer.
//
// Options: b[0..2] the output size (up to 256 KiB); b[3] bit 0 the byte count
// claims b[4] more bytes than the chunk has; bit 1 the output block is
// b[5] bytes short of the output size; bit 2 the chunk is decoded twice
// with the same tables.
#include <algorithm>

#include "flplat_test.h"
#include "fuzzhost.h"
#include "lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    const uint32_t outExpected = (opt.b[0] | opt.b[1] << 8 | (opt.b[2] & 0x03) << 16) + 1u;
    const uint32_t count = static_cast<uint32_t>(n) + ((opt.b[3] & 1) ? opt.b[4] : 0u);
    const uint32_t outBlock = (opt.b[3] & 2) ? outExpected - std::min<uint32_t>(outExpected, opt.b[5]) : outExpected;

    HGLOBAL hTable = nullptr, hCodes = nullptr;
    if (LzwDeOpen(outExpected, &hTable, &hCodes) == ST_OK) {
        HGLOBAL hCm = GlobalAlloc(GMEM_MOVEABLE, n);
        HGLOBAL hUn = GlobalAlloc(GMEM_MOVEABLE, outBlock);
        FZ_CHECK(hCm != nullptr && hUn != nullptr);
        if (n) {
            void *cm = GlobalLock(hCm);
            std::memcpy(cm, data, n);
            GlobalUnlock(hCm);
        }
        const int passes = (opt.b[3] & 4) ? 2 : 1;
        for (int pass = 0; pass < passes; pass++) {
            const int16_t st = LzwDeChunk(hCm, n, count, hCodes, hTable, outExpected, hUn, outBlock);
            FZ_CHECK(st == ST_OK || st == ST_LZW_BAD);
            FZ_CHECK(FlPlatLockedBlocks() == 0);
            // The whole output is defined.
            const uint8_t *un = static_cast<const uint8_t *>(GlobalLock(hUn));
            uint64_t sum = 0;
            for (uint32_t i = 0; i < outBlock; i++) sum += un[i];
            GlobalUnlock(hUn);
            (void)sum;
        }
        GlobalFree(hUn);
        GlobalFree(hCm);
        LzwDeClose(hCodes, hTable);
    }
    fz::CheckNothingLeft();
    return 0;
}
