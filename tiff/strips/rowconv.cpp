// The row conversion stage: works out how the file's decoded rows become
// delivered rows, and converts them.
//
// What the classic rules deliver (1, 4, 6 or 8 bits a sample, one plane)
// is delivered as decoded.  Everything else this stage takes goes through
// the generic conversion, onto the same header kinds:
//   grey     2 bits -> 4 (v x 5); 3, 5, 7, 9 to 16 and 32 bits -> 8
//            (v x 255 / (2^b - 1), rounded); + the first extra sample
//   palette  2 bits -> 4, 3, 5 and 7 bits -> 8, indices unchanged
//   RGB      as grey, sample by sample; + the first extra sample
//   CMYK     (InkSet 1) each sample to 8 bits, then RGB by
//            R = (255 - C)(255 - K) / 255, ...; + the first extra sample
// and PlanarConfiguration 2 rows are put together pixel by pixel.
#include "rowconv.h"

#include <algorithm>
#include <cstring>

#include "colorrows.h"
#include "flblock.h"
#include "flclones.h"
#include "section.h"

namespace {

constexpr uint16_t kInkSetCMYK = 1;
constexpr uint16_t kSampleUint = 1;
constexpr uint16_t kSampleVoid = 4;
constexpr uint32_t kMaxRow = 0xFFFF;

// The bitmap header's image flags of a photometric interpretation (P),
// compression (C) and bits per pixel delivered (B).
uint16_t ImageFlags(uint16_t P, uint16_t C, uint16_t B) {
    if (P == PHOTO_WHITEISZERO || P == PHOTO_BLACKISZERO) {
        uint16_t flags = B > 1 ? SO_GRAYSCALE : SO_BILEVEL;
        if (P == PHOTO_WHITEISZERO || IsFax(C)) flags |= SO_WHITEZERO;
        return flags;
    }
    if (P == PHOTO_RGB || P == PHOTO_SEPARATED || P == PHOTO_YCBCR || P == PHOTO_CIELAB) return SO_RGBCOLOR;
    if (P == PHOTO_PALETTE) return SO_COLORPALETTE;
    return 0;
}

uint16_t Stored(const IMAG *x, uint16_t slot, uint16_t absent) { return x->tf[slot].Texists ? Value16(x, slot) : absent; }

// Every BitsPerSample value is the first one.
bool SameBits(const IMAG *x, uint16_t spp) {
    const TFIELD &f = x->tf[TS_BITSPERSAMPLE];
    if (!f.Texists || f.Tlength <= 1 || !f.Talloc) return true;
    GlobalLockGuard<const uint8_t> v(f.Thandle);
    if (!v) return false;
    const uint64_t n = std::min<uint64_t>({f.Tlength, spp, f.Tbytes / 2});
    for (uint64_t i = 1; i < n; i++) {
        uint16_t b;
        std::memcpy(&b, v.get() + 2 * i, 2);
        if (b != f.val.Tword[0]) return false;
    }
    return true;
}

bool ClassicBits(uint16_t b) { return b == 1 || b == 4 || b == 6 || b == 8; }

// Bits a sample of b bits is delivered in.
uint16_t OutSampleBits(uint16_t b) { return b == 2 ? 4 : 8; }

// The plan for the image; ok false with the reason noted in x when the
// stage cannot deliver it.
struct Plan {
    bool ok;
    ROWFORMAT f;
};

Plan MakePlan(IMAG *x) {
    Plan p{};
    ROWFORMAT &f = p.f;
    const uint16_t bits = Value16(x, TS_BITSPERSAMPLE);
    const uint16_t spp = Value16(x, TS_SAMPLESPERPIXEL);
    const uint16_t P = Value16(x, TS_PHOTOMETRIC);
    const uint16_t C = Value16(x, TS_COMPRESSION);
    const uint16_t planar = Stored(x, TS_PLANARCONFIG, PLANAR_CHUNKY);
    const uint16_t predictor = Value16(x, TS_PREDICTOR);
    const uint64_t width = Value16(x, TS_IMAGEWIDTH);
    const uint16_t extras = static_cast<uint16_t>(std::min<uint32_t>(x->tf[TS_EXTRASAMPLES].Texists ? x->tf[TS_EXTRASAMPLES].Tlength : 0, 0xFFFF));
    f.wFileBits = bits;
    f.wFileSamples = spp;
    f.wPlanes = 1;
    f.wStripsPerPlane = x->nStrips;

    const bool classic = ClassicBits(bits) && P != PHOTO_SEPARATED &&
                         (predictor == PRED_NONE || (predictor == PRED_HORIZONTAL && bits == 8)) &&
                         (planar != PLANAR_SEPARATE || spp == 1);
    if (classic) {
        f.wConv = ROWCONV_IDENTITY;
        f.dwPlaneRowBytes = static_cast<uint32_t>((spp * width * bits + 7) / 8);
        f.wOutSamples = spp;
        f.wOutBits = static_cast<uint16_t>(bits * spp);
        f.wOutFlags = ImageFlags(P, C, f.wOutBits);
        if (spp > 1 && extras > 0 && bits == 8) f.dwFlags |= FLSECT_ALPHA;
        p.ok = true;
        return p;
    }

    // The generic conversion.  The fax schemes code bilevel rows only.
    if (IsFax(C)) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits, "fax coding of samples other than 1 bit");
        return p;
    }
    const uint16_t format = Stored(x, TS_SAMPLEFORMAT, kSampleUint);
    if (format != kSampleUint && format != kSampleVoid) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_SAMPLEFORMAT, TAG_SAMPLEFORMAT, format);
        return p;
    }
    if (!(bits >= 1 && bits <= 16) && bits != 32) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits);
        return p;
    }
    if (!SameBits(x, spp)) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits, "samples of different sizes");
        return p;
    }
    if (predictor == PRED_HORIZONTAL && bits != 8 && bits != 16 && bits != 32) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_PREDICTOR, predictor, "Predictor 2 needs 8, 16 or 32-bit samples");
        return p;
    }
    if (predictor != PRED_NONE && predictor != PRED_HORIZONTAL) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_PREDICTOR, predictor);
        return p;
    }
    uint16_t colour;  // samples of the colour itself
    switch (P) {
        case PHOTO_WHITEISZERO:
        case PHOTO_BLACKISZERO:
            colour = 1;
            break;
        case PHOTO_PALETTE:
            colour = 1;
            if (bits > 8) {
                Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits, "palette of more than 8 bits");
                return p;
            }
            break;
        case PHOTO_RGB:
            colour = 3;
            break;
        case PHOTO_SEPARATED:
            colour = 4;
            if (Stored(x, TS_INKSET, kInkSetCMYK) != kInkSetCMYK) {
                Refuse(x, ST_UNSUPPORTED, FLREASON_PHOTOMETRIC, TAG_INKSET, Value16(x, TS_INKSET),
                       "inks other than CMYK");
                return p;
            }
            break;
        default:
            Refuse(x, ST_UNSUPPORTED, FLREASON_PHOTOMETRIC, TAG_PHOTOMETRIC, P);
            return p;
    }
    if (spp < colour) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_SAMPLESPERPIXEL, spp);
        return p;
    }
    // The first sample beyond the colour's is kept (the alpha when
    // ExtraSamples says so), the others dropped.
    const bool keepExtra = spp > colour && P != PHOTO_PALETTE;
    f.wConv = ROWCONV_GENERIC;
    f.wPlanes = planar == PLANAR_SEPARATE && spp > 1 ? spp : 1;
    const uint64_t perPlane = f.wPlanes > 1 ? 1 : spp;
    const uint64_t planeRow = (perPlane * width * bits + 7) / 8;
    const uint16_t outColour = P == PHOTO_SEPARATED ? 3 : colour;
    f.wOutSamples = static_cast<uint16_t>(outColour + (keepExtra ? 1 : 0));
    const uint16_t outBits = P == PHOTO_SEPARATED ? 8 : OutSampleBits(bits);
    f.wOutBits = static_cast<uint16_t>(outBits * f.wOutSamples);
    f.wOutFlags = ImageFlags(P, C, f.wOutBits);
    const uint64_t outRow = (width * f.wOutBits + 7) / 8;
    if (outRow == 0 || outRow > kMaxRow || planeRow > 0xFFFFFFFFu / 4) {
        Refuse(x, ST_UNSUPPORTED, FLREASON_LIMIT, TAG_IMAGEWIDTH, static_cast<uint32_t>(width), "rows too long");
        return p;
    }
    f.dwPlaneRowBytes = static_cast<uint32_t>(planeRow);
    if (f.wPlanes > 1) {
        const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
        const uint32_t length = Value16(x, TS_IMAGELENGTH);
        f.wStripsPerPlane = static_cast<uint16_t>(rps ? (length + rps - 1) / rps : 0);
    }
    f.dwFlags |= FLSECT_CONVERTED;
    if (keepExtra && outBits == 8) f.dwFlags |= FLSECT_ALPHA;
    p.ok = true;
    return p;
}

// ---- reading and scaling samples ------------------------------------------------

// Sample i (counting samples from the row's start) of a row of b-bit
// samples: packed from the most significant bit for sizes other than 8,
// 16 and 32, which are whole bytes in the file's byte order.
inline uint32_t SampleAt(const uint8_t *row, uint64_t i, uint16_t b, bool big) {
    switch (b) {
        case 8:
            return row[i];
        case 16: {
            const uint8_t *q = row + 2 * i;
            return big ? (uint32_t{q[0]} << 8 | q[1]) : (uint32_t{q[1]} << 8 | q[0]);
        }
        case 32: {
            const uint8_t *q = row + 4 * i;
            return big ? (uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3])
                       : (uint32_t{q[3]} << 24 | uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0]);
        }
        default: {
            const uint64_t bit = i * b;
            uint32_t v = 0;
            // At most 16 bits from at most 3 bytes.
            const uint8_t *q = row + bit / 8;
            const unsigned shift = static_cast<unsigned>(bit % 8);
            const unsigned need = (shift + b + 7) / 8;
            for (unsigned k = 0; k < need; k++) v = v << 8 | q[k];
            return (v >> (need * 8 - shift - b)) & ((1u << b) - 1);
        }
    }
}

// v of b bits in the delivered size: 2 bits to 4 (x 5), others to 8,
// rounded.
inline uint32_t Scale(uint32_t v, uint16_t b) {
    if (b == 8) return v;
    if (b == 2) return v * 5;
    const uint64_t top = b == 32 ? 0xFFFFFFFFull : (1ull << b) - 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(v) * 255 + top / 2) / top);
}

void PutSample(uint8_t *out, uint64_t i, uint16_t outBits, uint32_t v) {
    if (outBits == 8) {
        out[i] = static_cast<uint8_t>(v);
    } else if (i % 2 == 0) {
        out[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (v & 0x0F));
    }
}

// A whole sample of N bytes in the file's byte order (Big: most
// significant byte first), and back.
template <unsigned N, bool Big>
inline uint32_t LoadWide(const uint8_t *p) {
    uint32_t v = 0;
    for (unsigned k = 0; k < N; k++) v = v << 8 | p[Big ? k : N - 1 - k];
    return v;
}

template <unsigned N, bool Big>
inline void StoreWide(uint8_t *p, uint32_t v) {
    for (unsigned k = 0; k < N; k++) p[Big ? N - 1 - k : k] = static_cast<uint8_t>(v >> (8 * k));
}

// A 16-bit sample in 8 bits, v x 255 / 65535 rounded: as 65535 = 255 x 257
// that is (v + 128) / 257 (no multiple of 255 lies between the two
// numerators), which for every 16-bit v is (v - h + 128) >> 8 with
// h = (v + 128) >> 8, all within 16 bits (h formed without the sum), so
// that the loop below runs on many samples at once.
inline uint8_t Scale16(uint16_t v) {
    const uint16_t h = static_cast<uint16_t>((v >> 8) + ((v & 0xFF) >> 7));
    return static_cast<uint8_t>(static_cast<uint16_t>(v - h + 128) >> 8);
}

// n whole 16-bit samples to 8 bits each, in either byte order.
template <bool Big>
inline void Scale16Row(const uint8_t *in, uint8_t *out, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) out[i] = Scale16(static_cast<uint16_t>(LoadWide<2, Big>(in + 2 * i)));
}
FL_CLONES void Scale16RowII(const uint8_t *in, uint8_t *out, uint64_t n) { Scale16Row<false>(in, out, n); }
FL_CLONES void Scale16RowMM(const uint8_t *in, uint8_t *out, uint64_t n) { Scale16Row<true>(in, out, n); }

// 8-bit CMYK pixels of Spp samples (the inks, then the alpha when Out is
// 4) to Out samples: R = (255 - C)(255 - K) / 255, G and B alike from M
// and Y, and the alpha as stored.  Spp 0: spp samples, known at run time.
template <unsigned Out, unsigned Spp>
inline void CmykRow8(const uint8_t *in, uint8_t *out, uint32_t width, uint16_t spp) {
    const size_t step = Spp != 0 ? Spp : spp;
    for (uint32_t i = 0; i < width; i++, in += step, out += Out) {
        const uint32_t k = 255u - in[3];
        for (unsigned s = 0; s < 3; s++) out[s] = static_cast<uint8_t>(k * (255u - in[s]) / 255u);
        if constexpr (Out == 4) out[3] = in[4];
    }
}
FL_CLONES void CmykRow8To3(const uint8_t *in, uint8_t *out, uint32_t width, uint16_t spp) {
    if (spp == 4) {
        CmykRow8<3, 4>(in, out, width, spp);
    } else {
        CmykRow8<3, 0>(in, out, width, spp);
    }
}
FL_CLONES void CmykRow8To4(const uint8_t *in, uint8_t *out, uint32_t width, uint16_t spp) {
    if (spp == 5) {
        CmykRow8<4, 5>(in, out, width, spp);
    } else {
        CmykRow8<4, 0>(in, out, width, spp);
    }
}

// The sample of N bytes at q added to the one at p, modulo 2^(8N), in the
// file's byte order.
template <unsigned N>
inline void AddSample(uint8_t *p, const uint8_t *q, bool big) {
    if (big) {
        StoreWide<N, true>(p, LoadWide<N, true>(p) + LoadWide<N, true>(q));
    } else {
        StoreWide<N, false>(p, LoadWide<N, false>(p) + LoadWide<N, false>(q));
    }
}

// Horizontal differencing undone on n samples of N bytes, spp to a pixel:
// each sample plus the one a pixel before, modulo 2^(8N).  A running sum
// per sample of the pixel is kept for pixels of up to kSums samples.
template <unsigned N, bool Big>
void UndoWide(uint8_t *row, uint64_t n, uint16_t spp) {
    constexpr uint16_t kSums = 8;
    constexpr uint32_t kMask = N == 4 ? 0xFFFFFFFFu : (1u << (8 * N)) - 1;
    if (n <= spp) return;
    if (spp == 1) {
        uint32_t sum = LoadWide<N, Big>(row);
        for (uint64_t i = 1; i < n; i++) {
            sum = (sum + LoadWide<N, Big>(row + N * i)) & kMask;
            StoreWide<N, Big>(row + N * i, sum);
        }
        return;
    }
    if (spp > kSums) {
        for (uint64_t i = spp; i < n; i++)
            StoreWide<N, Big>(row + N * i, LoadWide<N, Big>(row + N * i) + LoadWide<N, Big>(row + N * (i - spp)));
        return;
    }
    uint32_t sum[kSums];
    for (uint16_t s = 0; s < spp; s++) sum[s] = LoadWide<N, Big>(row + N * s);
    for (uint64_t i = spp; i < n;) {
        for (uint16_t s = 0; s < spp && i < n; s++, i++) {
            sum[s] = (sum[s] + LoadWide<N, Big>(row + N * i)) & kMask;
            StoreWide<N, Big>(row + N * i, sum[s]);
        }
    }
}

}  // namespace

bool RowFormatAccepts(IMAG *x) {
    const Plan p = MakePlan(x);
    return p.ok && p.f.wConv == ROWCONV_GENERIC;
}

int16_t PlanRowFormat(IMAG *x) {
    const Plan p = MakePlan(x);
    x->Fmt = p.f;
    if (!p.ok) return ST_UNSUPPORTED;
    if (p.f.wConv == ROWCONV_IDENTITY) {
        // BytesPerRow is kept in 16 bits: a row that does not fit, or has
        // no bytes at all, cannot be delivered.
        if (x->BytesPerRow == 0 || p.f.dwPlaneRowBytes != x->BytesPerRow) return ST_UNSUPPORTED;
        // YCbCr and CIE L*a*b* rows are converted to RGB as they stand.
        return PlanColorRows(x);
    }
    x->BytesPerRow = static_cast<uint16_t>((static_cast<uint64_t>(Value16(x, TS_IMAGEWIDTH)) * p.f.wOutBits + 7) / 8);
    return ST_OK;
}

void ConvertRow(const IMAG *x, const uint8_t *lpFile, uint8_t *lpOut) {
    const ROWFORMAT &f = x->Fmt;
    if (f.wConv == ROWCONV_IDENTITY) {
        std::memcpy(lpOut, lpFile, x->BytesPerRow);
        return;
    }
    const uint32_t width = Value16(x, TS_IMAGEWIDTH);
    const uint16_t b = f.wFileBits;
    const bool big = x->iFileType == ORDER_MM;
    const bool planes = f.wPlanes > 1;
    const uint16_t spp = f.wFileSamples;
    const uint16_t P = Value16(x, TS_PHOTOMETRIC);
    const bool palette = P == PHOTO_PALETTE;
    const uint16_t outBits = P == PHOTO_SEPARATED ? 8 : OutSampleBits(b);
    const uint16_t outSamples = f.wOutSamples;
    // Sample s of pixel i.
    auto sample = [&](uint32_t i, uint16_t s) -> uint32_t {
        if (planes) return SampleAt(lpFile + static_cast<size_t>(s) * f.dwPlaneRowBytes, i, b, big);
        return SampleAt(lpFile, static_cast<uint64_t>(i) * spp + s, b, big);
    };
    if (outBits == 4) std::memset(lpOut, 0, x->BytesPerRow);
    uint64_t o = 0;
    if (P == PHOTO_SEPARATED && !planes && b == 8) {
        // The usual CMYK image, with or without its alpha.
        if (outSamples == 4) {
            CmykRow8To4(lpFile, lpOut, width, spp);
        } else {
            CmykRow8To3(lpFile, lpOut, width, spp);
        }
        return;
    }
    if (P == PHOTO_SEPARATED) {
        for (uint32_t i = 0; i < width; i++) {
            const uint32_t k = 255 - Scale(sample(i, 3), b);
            for (uint16_t s = 0; s < 3; s++) lpOut[o++] = static_cast<uint8_t>(k * (255 - Scale(sample(i, s), b)) / 255);
            if (outSamples == 4) lpOut[o++] = static_cast<uint8_t>(Scale(sample(i, 4), b));
        }
        return;
    }
    if (!planes && b == 16 && outSamples == spp) {
        // The usual deep image: whole samples, each rounded to 8 bits.
        const uint64_t n = static_cast<uint64_t>(width) * spp;
        if (big) {
            Scale16RowMM(lpFile, lpOut, n);
        } else {
            Scale16RowII(lpFile, lpOut, n);
        }
        return;
    }
    for (uint32_t i = 0; i < width; i++) {
        for (uint16_t s = 0; s < outSamples; s++) {
            const uint32_t v = sample(i, s);
            PutSample(lpOut, o++, outBits, palette ? v : Scale(v, b));
        }
    }
}

void UndoPredictor(uint8_t *lpRow, uint16_t bits, uint16_t spp, uint32_t width, uint16_t order) {
    const uint64_t n = static_cast<uint64_t>(spp) * width;
    if (bits == 8) {
        for (uint64_t i = spp; i < n; i++) lpRow[i] = static_cast<uint8_t>(lpRow[i] + lpRow[i - spp]);
        return;
    }
    const bool big = order == ORDER_MM;
    if (bits == 16) {
        if (big) {
            UndoWide<2, true>(lpRow, n, spp);
        } else {
            UndoWide<2, false>(lpRow, n, spp);
        }
    } else if (bits == 32) {
        if (big) {
            UndoWide<4, true>(lpRow, n, spp);
        } else {
            UndoWide<4, false>(lpRow, n, spp);
        }
    }
}

uint16_t SamplesConverted(const IMAG *x) {
    const ROWFORMAT &f = x->Fmt;
    if (f.wConv != ROWCONV_GENERIC || f.wPlanes > 1) return f.wFileSamples;
    // Separated pixels are read as C, M, Y, K and the alpha after them.
    const uint16_t read = Value16(x, TS_PHOTOMETRIC) == PHOTO_SEPARATED ? (f.wOutSamples == 4 ? 5 : 4) : f.wOutSamples;
    return std::min(read, f.wFileSamples);
}

void UndoPredictorOf(uint8_t *lpRow, uint16_t bits, uint16_t spp, uint16_t used, uint32_t width, uint16_t order) {
    if (used >= spp) {
        UndoPredictor(lpRow, bits, spp, width, order);
        return;
    }
    const bool big = order == ORDER_MM;
    for (uint64_t i = 1; i < width; i++) {
        for (uint16_t s = 0; s < used; s++) {
            const uint64_t at = i * spp + s;
            const uint64_t before = at - spp;
            if (bits == 8) {
                lpRow[at] = static_cast<uint8_t>(lpRow[at] + lpRow[before]);
            } else if (bits == 16) {
                AddSample<2>(lpRow + 2 * at, lpRow + 2 * before, big);
            } else if (bits == 32) {
                AddSample<4>(lpRow + 4 * at, lpRow + 4 * before, big);
            }
        }
    }
}
