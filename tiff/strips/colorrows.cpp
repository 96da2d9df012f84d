// YCbCr (without JPEG) and CIE L*a*b* rows.
#include "colorrows.h"

#include <algorithm>
#include <cstring>

#include "colorspace.h"
#include "flblock.h"
#include "rowconv.h"
#include "section.h"

namespace {

// Plans and runs the conversion of file rows whose samples are not RGB. PlanColorRows runs first:
// it drops the previous tables, sends the image to the YCbCr or the CIELab plan, and leaves the
// outcome in the image record as a conversion code, a table handle and the data unit's size.
// FileRowOf and FileRowsOf then turn image rows into file rows from that state, and ConvertRowAt
// locks the tables for one row and converts it. Rows without a conversion code set here go through
// ConvertRow.
constexpr uint16_t TAG_YCBCRSUBSAMPLING = 530;

bool ValidSubsampling(uint16_t v) { return v == 1 || v == 2 || v == 4; }

// Values of a RATIONAL (or, for ReferenceBlackWhite, LONG) slot as
// numbers; false when the field is absent or has fewer than n values.
bool Numbers(const IMAG *x, uint16_t slot, int n, float *out) {
    // Each check returns before out is written, so a false result leaves the caller's values
    // alone.
    const TFIELD &f = x->tf[slot];
    if (!f.Texists || f.Tlength < static_cast<uint32_t>(n)) return false;
    const bool rational = f.Ttype == TT_RATIONAL;
    if (!rational && f.Ttype != TT_LONG) return false;
    // A RATIONAL takes 8 bytes a value, numerator first, and a LONG 4: six RATIONALs need 48
    // bytes.
    const size_t bytes = static_cast<size_t>(n) * (rational ? 8 : 4);
    GlobalLockGuard<uint8_t> block(f.Talloc ? f.Thandle : nullptr);
    const uint8_t *v = f.val.Tbyte;
    if (f.Talloc) {
        if (!block || f.Tbytes < bytes) return false;
        v = block.get();
    } else if (bytes > 4) {
        return false;
    }
    for (int i = 0; i < n; i++) {
        uint32_t num, den = 1;
        std::memcpy(&num, v + (rational ? 8 : 4) * static_cast<size_t>(i), 4);
        if (rational) std::memcpy(&den, v + 8 * static_cast<size_t>(i) + 4, 4);
        // A zero denominator yields 0 rather than a division by zero.
        out[i] = den == 0 ? 0.0f : static_cast<float>(num) / static_cast<float>(den);
    }
    return true;
}

// YCbCr layouts converted here: 3 8-bit samples, chunky, data units of
// 1, 2 or 4 pixels each way, no predictor on subsampled data.  Any other
// YCbCr image is delivered as stored, as before (a tiled one is refused).
int16_t PlanYCbCr(IMAG *x) {
    ROWFORMAT &f = x->Fmt;
    // TIFF's default data unit is 2 x 2.
    uint16_t h = 2, v = 2;
    const TFIELD &sub = x->tf[TS_YCBCRSUBSAMPLING];
    if (sub.Texists && sub.Tlength >= 2) {
        h = sub.val.Tword[0];
        v = sub.val.Tword[1];
    }
    // Horizontal differencing works from pixel to pixel, which fits the data only when each unit
    // is one pixel (h * v == 1).
    const bool converted = Value16(x, TS_BITSPERSAMPLE) == 8 && Value16(x, TS_SAMPLESPERPIXEL) == 3 &&
                           Value16(x, TS_PLANARCONFIG) != PLANAR_SEPARATE && ValidSubsampling(h) &&
                           ValidSubsampling(v) && (h * v == 1 || Value16(x, TS_PREDICTOR) != PRED_HORIZONTAL);
    if (!converted) {
        if (x->wTileWidth != 0)
            return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_YCBCRSUBSAMPLING,
                          static_cast<uint32_t>(h) << 16 | v, "tiled YCbCr of this layout");
        return ST_OK;
    }
    // For width 5 and 2 x 2 units: 3 units of 4 + 2 bytes, so 18 bytes that cover two image rows.
    const uint64_t unitRow = YCbCrUnitRowBytes(Value16(x, TS_IMAGEWIDTH), h, v);
    // With 2 x 2 units the widest image accepted is 21844 pixels (10922 units, 65532 bytes); one
    // pixel more takes 65538.
    if (unitRow > 0xFFFF)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_IMAGEWIDTH, Value16(x, TS_IMAGEWIDTH), "rows too long");

    float luma[3], bw[6];
    YCbCrDefaults(luma, bw);
    float got[6];
    // Each field replaces its defaults only when all its values could be read.
    if (Numbers(x, TS_YCBCRCOEFFS, 3, got)) std::copy(got, got + 3, luma);
    if (Numbers(x, TS_REFBLACKWHITE, 6, got)) std::copy(got, got + 6, bw);
    x->hColorConv = GlobalAlloc(GMEM_MOVEABLE, sizeof(YCBCRCONV));
    GlobalLockGuard<YCBCRCONV> conv(x->hColorConv);
    // Covers a failed allocation as well as a failed lock.
    if (!conv) return ST_NOMEM;
    YCbCrConvInit(conv.get(), luma, bw);

    // Set only once nothing can fail any more; an image delivered as stored keeps the 1 x 1 from
    // PlanColorRows.
    x->wSubH = h;
    x->wSubV = v;
    f.wConv = ROWCONV_YCBCR;
    f.dwPlaneRowBytes = static_cast<uint32_t>(unitRow);
    return ST_OK;
}

int16_t PlanCieLab(IMAG *x) {
    const uint16_t bits = Value16(x, TS_BITSPERSAMPLE);
    const uint16_t spp = Value16(x, TS_SAMPLESPERPIXEL);
    if (bits != 8 || spp != 3)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits,
                      "CIELab of other than 3 8-bit samples");
    if (Value16(x, TS_PLANARCONFIG) == PLANAR_SEPARATE)
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_PLANARCONFIG, PLANAR_SEPARATE, "CIELab in separate planes");
    x->hColorConv = GlobalAlloc(GMEM_MOVEABLE, sizeof(CIELABCONV));
    GlobalLockGuard<CIELABCONV> conv(x->hColorConv);
    if (!conv) return ST_NOMEM;
    CieLabConvInit(conv.get());
    x->Fmt.wConv = ROWCONV_CIELAB;
    x->Fmt.wOutFlags = SO_RGBCOLOR;
    return ST_OK;
}

}  // namespace

int16_t PlanColorRows(IMAG *x) {
    // Planning may run again on the same record, so the old tables go first.
    GlobalFreeAndClear(x->hColorConv);
    x->wSubH = x->wSubV = 1;
    const uint16_t p = Value16(x, TS_PHOTOMETRIC);
    // JPEG's YCbCr comes out of libjpeg as RGB.
    if (p == PHOTO_YCBCR && Value16(x, TS_COMPRESSION) != COMP_JPEG) return PlanYCbCr(x);
    if (p == PHOTO_CIELAB) return PlanCieLab(x);
    return ST_OK;
}

bool YCbCrSubsampled(const IMAG *x) { return x->Fmt.wConv == ROWCONV_YCBCR && x->wSubH * x->wSubV > 1; }

// With units two rows high, image row 5 lies in file row 2.
uint32_t FileRowOf(const IMAG *x, uint32_t row) { return x->Fmt.wConv == ROWCONV_YCBCR ? row / x->wSubV : row; }

// Rounds up, since a partly used row of units is still stored whole: 5 rows at two per unit take 3
// file rows.
uint32_t FileRowsOf(const IMAG *x, uint32_t rows) {
    return x->Fmt.wConv == ROWCONV_YCBCR ? (rows + x->wSubV - 1) / x->wSubV : rows;
}

void ConvertRowAt(const IMAG *x, const uint8_t *lpFile, uint32_t row, uint8_t *lpOut) {
    const uint32_t width = Value16(x, TS_IMAGEWIDTH);
    if (x->Fmt.wConv == ROWCONV_YCBCR) {
        GlobalLockGuard<const YCBCRCONV> conv(x->hColorConv);
        if (conv)
            YCbCrUnitRowToRgb(conv.get(), lpFile, width, x->wSubH, x->wSubV, static_cast<uint16_t>(row % x->wSubV),
                              lpOut);
        else
            std::memset(lpOut, 0, x->BytesPerRow);
        return;
    }
    if (x->Fmt.wConv == ROWCONV_CIELAB) {
        GlobalLockGuard<const CIELABCONV> conv(x->hColorConv);
        if (conv)
            CieLabRowToRgb(conv.get(), lpFile, width, 3, lpOut);
        else
            std::memset(lpOut, 0, x->BytesPerRow);
        return;
    }
    ConvertRow(x, lpFile, lpOut);
}
