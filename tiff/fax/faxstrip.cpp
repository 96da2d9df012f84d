// Fax strips: the next row of a Modified Huffman, T.4 or T.6 strip, one row
// per call, with the decoding position kept in the position record.
#include <algorithm>

#include "fax.h"
#include "flblock.h"
#include "heldblock.h"
#include "tiffax.h"

int16_t FaxCodedRow(PROCtag *hProc, const IMAG *x, FAXCODED &c, uint8_t *row, uint16_t width, const uint8_t *ref) {
    const uint16_t compression = Value16(x, TS_COMPRESSION);
    const uint8_t *base = c.base;
    const uint64_t count = c.count;
    const uint8_t *end = base + count;
    const uint8_t *src = c.src;
    uint16_t inbo = c.inbo;
    int16_t status = ST_OK;
    bool twoDim = compression == COMP_CCITT_T6;

    if (compression == COMP_CCITT_T4) {
        // A search that found no EOL up to the end of the data is
        // remembered: from where it began on there is none, so a later
        // search from there or further on is not made again, and one from
        // before it looks no further than an EOL that begins before it.
        // Without this every row of a strip with no EOL would scan the
        // rest of the strip again.
        const uint64_t here = static_cast<uint64_t>(src - base) * 8 + inbo;
        const uint64_t noEolFrom = c.noEolFrom != 0 ? c.noEolFrom - 1 : count * 8;
        if (here >= noEolFrom) {
            status = ST_IOERR;
        } else {
            const uint64_t window = std::min<uint64_t>(count, (noEolFrom + FAX_EOL_BITS - 2) / 8 + 1);
            if (FindNextEol(&src, &inbo, static_cast<uint32_t>(window - static_cast<uint64_t>(src - base))) == 0) {
                status = ST_IOERR;
                c.noEolFrom = here + 1;
            }
        }
        const TFIELD &opt = x->tf[TS_T4OPTIONS];
        if (opt.Texists && (opt.val.Tdword & 1) != 0) {
            // The tag bit after the EOL: 0 for a two-dimensional row.
            if (src < end) twoDim = ((*src >> (7 - inbo)) & 1) == 0;
            if (++inbo == 8) {
                inbo = 0;
                ++src;
            }
        }
    }

    if (src < end) {
        if (!twoDim) {
            status = MhDecomp(x->lpT2Wlen, x->lpT2Blen, c.wlut, c.blut, &src, &inbo, end, row, width);
        } else if (ref == nullptr) {
            status = ST_NOMEM;
        } else {
            status = Decomp2d(hProc, x->lpT2Wlen, x->lpT2Blen, c.wlut, c.blut, &src, &inbo, end, row,
                              width, ref);
        }
        // Every row of a Modified Huffman strip begins on a byte boundary.
        if (status == ST_OK && compression == COMP_CCITTRLE && inbo != 0) {
            inbo = 0;
            ++src;
        }
    }
    c.src = src;
    c.inbo = inbo;
    return status;
}

int16_t Tiff2LineDeStrip(PROCtag *hProc, IMAG *x) {
    tiff_save_data &sd = hProc->VwData.save_data;
    const uint16_t compression = Value16(x, TS_COMPRESSION);
    const uint16_t width = Value16(x, TS_IMAGEWIDTH);
    const uint32_t rowBytes = x->BytesPerRow;

    // The row starts whole; a row that does not decode, or that the coded
    // data end before, is damaged.
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;
    // The row starts all white.
    ImageBlock<> row(x, x->hUnStrip);
    if (!row) return ST_NOMEM;
    std::memset(row.get(), 0, rowBytes);
    if (compression != COMP_CCITTRLE && compression != COMP_CCITT_T4 && compression != COMP_CCITT_T6) return ST_UNSUPPORTED;
    // The decoders write the bytes of `width` pixels, which the row must
    // hold (the row buffers are BytesPerRow bytes and more).
    if ((static_cast<uint32_t>(width) + 7) / 8 > rowBytes) return ST_UNSUPPORTED;

    // The position, its bit offset folded in should it name a later byte.
    const uint64_t start = static_cast<uint64_t>(sd.dwCmOffset) * 8 + sd.wCmBitOffset;
    const uint64_t count = x->dwCmStripByteCount;
    if ((start >> 3) >= count) {  // the strip's data are used up
        x->dwDamageFrom = 0;
        x->wDamageKind = FLDAMAGE_FAX_END;
        return ST_OK;
    }

    ImageBlock<const uint8_t> strip(x, x->hCmStrip);
    if (!strip) return ST_NOMEM;
    if (x->dwCmStripBlockBytes < count) return ST_NOMEM;
    ImageBlock<const uint8_t> wlut(x, x->hWCodeLut);
    ImageBlock<const uint8_t> blut(x, x->hBCodeLut);
    if (!wlut || !blut || !x->lpT2Wlen || !x->lpT2Blen) return ST_NOMEM;

    const uint8_t *base = strip.get();
    FAXCODED coded = {base,       count,     base + (start >> 3), static_cast<uint16_t>(start & 7),
                      x->qwNoEolFrom, wlut.get(), blut.get()};
    ImageBlock<const uint8_t> ref(x, x->hUnStripRef);
    const int16_t status = FaxCodedRow(hProc, x, coded, row.get(), width, ref.get());
    x->qwNoEolFrom = coded.noEolFrom;
    sd.dwCmOffset = static_cast<uint32_t>(coded.src - base);
    sd.wCmBitOffset = coded.inbo;
    if (status != ST_OK || sd.bEndOfData) {
        x->dwDamageFrom = 0;
        x->wDamageKind = status == ST_FAX_NOCODE || status == ST_FAX_OVERRUN ? FLDAMAGE_FAX_CODE : FLDAMAGE_FAX_END;
    }
    return status;
}
