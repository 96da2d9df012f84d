// The fax row decoders: up to four rows of one kind from the input's code
// bits, each two-dimensional row decoded against the row before it, the
// first against a reference row the input chooses.  Kinds: Modified
// Huffman rows; T.4 one-dimensional rows, each found by the EOL search;
// T.4 two-dimensional rows, found the same way, one- or two-dimensional by
// the tag bit after the EOL; T.6 rows.  The code bits and both rows
// are exactly as large as they say, so a read or write past one shows
// under the address sanitizer; a decoder must leave the pad bits after the
// row's last pixel white.
//
// Options: b[0] kind (% 4: MH, T.4 1D, T.4 2D, T.6); b[1..2] width in pixels (1..
// 65535, at most 12,288 for two-dimensional rows); b[3] first bit (% 8);
// b[4] reference row (% 4: white, black, the first bytes of the input,
// alternating runs of b[5] + 1 pixels).
#include <memory>
#include <vector>

#include "fax.h"
#include "fuzzhost.h"

namespace {

struct Luts {
    uint8_t white[FAX_LUT_SIZE];
    uint8_t black[FAX_LUT_SIZE];
    Luts() {
        MhBuildLut(FAX_CODES, VwTiffInit.wstr, VwTiffInit.wlen, FAX_LUT_BITS, white);
        MhBuildLut(FAX_CODES, VwTiffInit.bstr, VwTiffInit.blen, FAX_LUT_BITS, black);
    }
};

const Luts &TheLuts() {
    static const Luts l;
    return l;
}

void CheckPadWhite(const uint8_t *row, uint32_t width) {
    if (width % 8 == 0) return;
    const uint8_t pad = static_cast<uint8_t>(0xFFu >> (width % 8));
    FZ_CHECK((row[width / 8] & pad) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    size_t n = opt.Take(data, size);
    const unsigned kind = opt.b[0] % 4;
    uint32_t width = (opt.b[1] | opt.b[2] << 8);
    if (kind != 0) width %= 12289;
    if (width == 0) width = 1;
    const uint32_t rowBytes = (width + 7) / 8;

    // The reference row.
    std::unique_ptr<uint8_t[]> ref(new uint8_t[rowBytes]);
    switch (opt.b[4] % 4) {
        case 0: std::memset(ref.get(), 0, rowBytes); break;
        case 1: std::memset(ref.get(), 0xFF, rowBytes); break;
        case 2: {
            const size_t take = std::min<size_t>(rowBytes, n);
            std::memset(ref.get(), 0, rowBytes);
            std::memcpy(ref.get(), data, take);
            data += take;
            n -= take;
            break;
        }
        default: {
            std::memset(ref.get(), 0, rowBytes);
            const uint32_t runLen = opt.b[5] + 1u;
            for (uint32_t px = 0; px < width; px++)
                if ((px / runLen) & 1) ref[px / 8] |= static_cast<uint8_t>(0x80u >> (px % 8));
            break;
        }
    }
    // Pixels past the row's width are white in a reference row too.
    if (width % 8) ref[width / 8] &= static_cast<uint8_t>(0xFF00u >> (width % 8));

    // The code bits, in a block of their own size.
    std::unique_ptr<uint8_t[]> bits(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(bits.get(), data, n);
    const uint8_t *src = bits.get();
    const uint8_t *const end = bits.get() + n;
    uint16_t inbo = opt.b[3] % 8;
    if (n == 0) inbo = 0;

    const Luts &l = TheLuts();
    std::unique_ptr<PROCtag> proc(new PROCtag{});
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]);
    for (int r = 0; r < 4 && src < end; r++) {
        std::memset(row.get(), 0, rowBytes);
        bool twoDim = kind == 3;
        int16_t st;
        if (kind == 1 || kind == 2) {
            if (FindNextEol(&src, &inbo, static_cast<uint32_t>(end - src)) == 0) break;
            FZ_CHECK(src <= end && inbo < 8);
            if (src == end) break;
            if (kind == 2) {
                twoDim = ((*src >> (7 - inbo)) & 1) == 0;
                if (++inbo == 8) {
                    inbo = 0;
                    ++src;
                }
                if (src == end) break;
            }
        }
        const uint8_t *const before = src;
        const uint16_t inboBefore = inbo;
        if (twoDim) {
            st = Decomp2d(proc.get(), VwTiffInit.wlen, VwTiffInit.blen, l.white, l.black, &src, &inbo, end, row.get(),
                          static_cast<uint16_t>(width), ref.get());
        } else {
            st = MhDecomp(VwTiffInit.wlen, VwTiffInit.blen, l.white, l.black, &src, &inbo, end, row.get(),
                          static_cast<uint16_t>(width));
        }
        FZ_CHECK(st == ST_OK || st == ST_FAX_NOCODE || st == ST_FAX_OVERRUN);
        FZ_CHECK(src <= end && inbo < 8);
        FZ_CHECK(src < end || inbo == 0);
        CheckPadWhite(row.get(), width);
        if (st != ST_OK || proc->VwData.save_data.bEndOfData) {
            // A failed row, and the end of the coded data, leave the
            // position where the row's codes began.
            FZ_CHECK(src == before && inbo == inboBefore);
            break;
        }
        std::memcpy(ref.get(), row.get(), rowBytes);
    }
    return 0;
}
