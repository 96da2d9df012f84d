// The codec table, with the rows of the decoders of the strip folder (LZW,
// PackBits); Deflate and ZSTD have adapter files of their own, built when
// their libraries are (FLTIFF_WITH_DEFLATE, FLTIFF_WITH_ZSTD).
#include <algorithm>
#include <cstring>

#include "codec.h"
#include "flblock.h"
#include "lzw.h"
#include "tiffstrip.h"

#if FLTIFF_WITH_DEFLATE
extern const CODEC kDeflateCodec;
extern const CODEC kAdobeDeflateCodec;
#endif
#if FLTIFF_WITH_ZSTD
extern const CODEC kZstdCodec;
#endif
#if FLTIFF_WITH_JPEG
extern const CODEC kJpegCodec;
#endif

namespace {

// ---- LZW -----------------------------------------------------------------

// The handles with the decoding state, and the string table: nothing grows
// with the strip.
uint64_t LzwStateBytes(uint64_t /*StripSize*/) { return sizeof(LZWDE) + LZW_TABLE_BYTES; }

int16_t LzwOpen(IMAG *x, uint32_t StripSize) { return ImLzwDeOpen(x, StripSize); }

int16_t LzwDecode(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    // The LZW layer reads the compressed strip from its block.
    HGLOBAL hTable, hCodes;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
        hCodes = de.get()->hExpCodesBuf;
    }
    uint32_t written = 0;
    int16_t decoded = ST_OK;
    const int16_t st =
        LzwDePChunk(x->hCmStrip, io.cmRoom, io.cmBytes, hCodes, hTable, io.outBytes, io.lpOut, &written, &decoded);
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    if (written < io.fullBytes)
        *pDamage = {written,
                    decoded == ST_LZW_BAD || decoded == ST_LZW_NOCLEAR ? uint16_t{FLDAMAGE_LZW_CODE}
                                                                       : uint16_t{FLDAMAGE_MISSING}};
    if (io.inFile == 0 && io.cmBytes != 0) *pDamage = {0, FLDAMAGE_MISSING};
    return st;
}

void LzwClose(IMAG *x) {
    if (x->hDePrivate != nullptr) ImLzwDeClose(x);
}

// An LZW code of at least 9 bits adds at most one byte to the longest
// string, and no string is longer than the table, so n codes give at most
// min(n(n + 1) / 2, 4096 n) bytes.
uint32_t LzwRowsReached(uint32_t count, uint32_t bpr, uint32_t stripRows) {
    const uint64_t codes = static_cast<uint64_t>(count) * 8 / 9 + 1;
    const uint64_t bytes = std::min(codes * (codes + 1) / 2, codes * 4096);
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + bpr - 1) / bpr, stripRows));
}

constexpr uint64_t kPackBitsMaxRatio = 128;  // decoded bytes per compressed byte, at most

// ---- PackBits ------------------------------------------------------------

int16_t PackBitsDecode(IMAG * /*x*/, const CODECIO &io, STRIPDAMAGE *pDamage) {
    // Each row is packed by itself: the rows are those of the strip or
    // tile (one plane of it for separate planes).
    const uint32_t bpr = io.rowBytes;
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    if (bpr == 0 || bpr > 0xFFFF) return ST_UNSUPPORTED;
    PbDeRows(io.lpCm, io.cmBytes, io.lpOut, io.outRoom, static_cast<uint16_t>(bpr), io.outBytes / bpr, pDamage,
             io.inFile);
    // Rows the bytes cannot reach are not decoded; they begin the damage
    // when the decoded rows did not.
    if (io.outBytes < io.fullBytes && pDamage->dwFrom == NO_DAMAGE) *pDamage = {io.outBytes, FLDAMAGE_PACKBITS_RUN};
    return ST_OK;
}

// PackBits takes at least one byte for every row it writes while bytes
// remain.
// PackBits takes at least one byte for every row it writes while bytes
// remain, and no run gives more than 128 bytes for each of its bytes (a
// replicate run gives 128 for 2): the rows it fills whole hold at most 128
// bytes per byte, and one row more may be reached in part.
uint32_t PackBitsRowsReached(uint32_t count, uint32_t bpr, uint32_t stripRows) {
    if (bpr == 0) return 0;
    const uint64_t rows = std::min<uint64_t>(count, static_cast<uint64_t>(count) * kPackBitsMaxRatio / bpr + 1);
    return static_cast<uint32_t>(std::min<uint64_t>(rows, stripRows));
}

constexpr CODEC kLzwCodec = {COMP_LZW, "LZW", LzwStateBytes, LzwOpen, LzwDecode, LzwClose, LzwRowsReached};
constexpr CODEC kPackBitsCodec = {COMP_PACKBITS, "PackBits", nullptr, nullptr, PackBitsDecode, nullptr,
                                  PackBitsRowsReached};

const CODEC *const kCodecs[] = {
    &kLzwCodec,
    &kPackBitsCodec,
#if FLTIFF_WITH_DEFLATE
    &kDeflateCodec,
    &kAdobeDeflateCodec,
#endif
#if FLTIFF_WITH_ZSTD
    &kZstdCodec,
#endif
#if FLTIFF_WITH_JPEG
    &kJpegCodec,
#endif
};

struct NAMED {
    uint16_t wCompression;
    const char *pName;
};

// Schemes TIFF files use that no row of the table decodes.
constexpr NAMED kNames[] = {
    {COMP_OJPEG, "old-style JPEG"},
    {COMP_JPEG, "JPEG"},
    {COMP_DEFLATE, "Deflate"},
    {COMP_ADOBE_DEFLATE, "Deflate"},
    {COMP_ZSTD, "ZSTD"},
    {9, "JBIG"},
    {10, "JBIG"},
    {32771, "NeXT 2-bit"},
    {32809, "ThunderScan"},
    {32895, "IT8 CT padding"},
    {32896, "IT8 linework"},
    {32897, "IT8 monochrome"},
    {32898, "IT8 binary line art"},
    {32908, "Pixar film"},
    {32909, "Pixar log"},
    {32947, "Kodak DCS"},
    {34661, "JBIG"},
    {34676, "SGI log"},
    {34677, "SGI log 24"},
    {34712, "JPEG 2000"},
    {34887, "LERC"},
    {34925, "LZMA"},
    {50001, "WebP"},
    {50002, "JPEG XL"},
};

}  // namespace

const CODEC *FindCodec(uint16_t compression) {
    for (const CODEC *c : kCodecs)
        if (c->wCompression == compression) return c;
    return nullptr;
}

void StreamDamage(const CODECIO &io, uint32_t got, uint16_t kind, STRIPDAMAGE *pDamage) {
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    if (got >= io.fullBytes) return;
    // A stream the file does not hold whole broke off where its bytes end.
    *pDamage = {got, io.inFile < io.cmBytes ? uint16_t{FLDAMAGE_MISSING} : kind};
}

const char *CompressionName(uint16_t compression) {
    for (const NAMED &n : kNames)
        if (n.wCompression == compression) return n.pName;
    return nullptr;
}
