// The codec table, with the rows of the decoders of the strip folder (LZW,
// PackBits); Deflate and ZSTD have adapter files of their own, built when
// their libraries are (FLTIFF_WITH_DEFLATE, FLTIFF_WITH_ZSTD).
#include <algorithm>
#include <cstring>

#include "codec.h"
#include "flblock.h"
#include "flwork.h"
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
// A big strip that runs past the end of the file takes a copy of the table.
uint64_t LzwStateBytes(uint64_t StripSize) {
    return sizeof(LZWDE) + LZW_TABLE_BYTES + (StripSize > FL_BIG_STRIP_BYTES ? LZW_TABLE_BYTES : 0);
}

int16_t LzwOpen(IMAG *x, uint32_t StripSize) { return ImLzwDeOpen(x, StripSize); }

// The damage kind of a decoding that ended with status decoded.
uint16_t LzwDamageKind(int16_t decoded) {
    return decoded == ST_LZW_BAD || decoded == ST_LZW_NOCLEAR ? uint16_t{FLDAMAGE_LZW_CODE}
                                                              : uint16_t{FLDAMAGE_MISSING};
}

int16_t LzwDecode(IMAG *x, const CODECIO &io, STRIPDAMAGE *pDamage) {
    // The LZW layer reads the compressed strip from its block.
    HGLOBAL hTable, hCodes;
    {
        GlobalLockGuard<const LZWDE> de(x->hDePrivate);
        if (!de) return ST_NOMEM;
        hTable = de.get()->hTable;
        hCodes = de.get()->hExpCodesBuf;
    }
    *pDamage = {NO_DAMAGE, FLDAMAGE_NONE};
    // A strip that runs past the end of the file: its codes are decoded
    // from the bytes the file holds first, to learn where the rows decoded
    // from the zeros read past its end begin (where those codes ran out;
    // a bad code or EOI within them ends the strip there anyway).
    uint32_t fileEnd = NO_DAMAGE;
    if (io.inFile < io.cmBytes) {
        int16_t inFileSt = ST_OK;
        const int16_t st = LzwDePChunk(x->hCmStrip, io.cmRoom, io.inFile, hCodes, hTable, io.outBytes, io.lpOut,
                                       &fileEnd, &inFileSt);
        if (st != ST_OK) return st;
        if (inFileSt != ST_OK) fileEnd = NO_DAMAGE;
    }
    uint32_t written = 0;
    int16_t decoded = ST_OK;
    const int16_t st =
        LzwDePChunk(x->hCmStrip, io.cmRoom, io.cmBytes, hCodes, hTable, io.outBytes, io.lpOut, &written, &decoded);
    if (written < io.fullBytes) *pDamage = {written, LzwDamageKind(decoded)};
    if (fileEnd < io.fullBytes) *pDamage = {fileEnd, FLDAMAGE_MISSING};
    if (io.inFile == 0 && io.cmBytes != 0) *pDamage = {0, FLDAMAGE_MISSING};
    return st;
}

// ---- LZW in turns: the decoding position is the LZWSTRIP in hDePrivate.

int16_t LzwBegin(IMAG *x, const CODECIO &io) {
    GlobalLockGuard<LZWDE> de(x->hDePrivate);
    if (!de) return ST_NOMEM;
    LZWDE &d = *de.get();
    LzwStripBegin(&d.strip, io.lpCm, io.cmBytes);
    d.bAllBytes = io.inFile >= io.cmBytes ? 1 : 0;
    d.bReported = 0;
    // Without room for the table's copy the codes are read from every
    // byte at once, and the rows decoded from the zeros are not told.
    if (d.bAllBytes == 0 && d.hTableCopy == nullptr) d.hTableCopy = GlobalAlloc(GMEM_MOVEABLE, LZW_TABLE_BYTES);
    if (d.hTableCopy == nullptr) d.bAllBytes = 1;
    return ST_OK;
}

int16_t LzwNext(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage) {
    GlobalLockGuard<LZWDE> de(x->hDePrivate);
    if (!de) return ST_NOMEM;
    LZWDE &d = *de.get();
    GlobalLockGuard<LZWTABLE> table(d.hTable);
    if (!table) return ST_NOMEM;
    LZWSTRIP &s = d.strip;
    const uint32_t end = span.at + span.bytes;
    if (s.phase != LZW_PHASE_DONE && s.written == span.at) {
        if (d.bAllBytes == 0) {
            // Codes from the bytes the file holds only, until they are used
            // up; then this span again from where it began, with every
            // byte: the rows from where those codes ended on are decoded
            // from the zeros read past the end of the file.  The position
            // and the table are as the span began.
            GlobalLockGuard<LZWTABLE> copy(d.hTableCopy);
            if (!copy) return ST_NOMEM;
            const LZWSTRIP before = s;
            std::memcpy(copy.get(), table.get(), sizeof(LZWTABLE));
            LzwStripDecode(&s, table.get(), io.lpCm, io.inFile, span.lpOut, span.at, end, io.outBytes);
            if (s.phase == LZW_PHASE_DONE) {
                // Where those codes ran out (a bad code or EOI within them
                // ends the strip there anyway).
                const uint32_t fileEnd = s.status == ST_OK ? s.written : NO_DAMAGE;
                s = before;
                std::memcpy(table.get(), copy.get(), sizeof(LZWTABLE));
                d.bAllBytes = 1;
                LzwStripDecode(&s, table.get(), io.lpCm, io.cmBytes, span.lpOut, span.at, end, io.outBytes);
                if (fileEnd < io.fullBytes) {
                    *pDamage = {fileEnd, FLDAMAGE_MISSING};
                    d.bReported = 1;
                }
            }
        } else {
            LzwStripDecode(&s, table.get(), io.lpCm, io.cmBytes, span.lpOut, span.at, end, io.outBytes);
        }
    }
    // Bytes the codes did not reach are 0.
    const uint32_t got = s.written > span.at ? std::min(s.written, end) - span.at : 0;
    if (got < span.bytes) {
        std::memset(span.lpOut + got, 0, span.bytes - got);
        FlWorkBytes(span.bytes - got);
    }
    if (s.phase == LZW_PHASE_DONE && d.bReported == 0) {
        if (s.written < io.fullBytes) *pDamage = {s.written, LzwDamageKind(s.status)};
        if (io.inFile == 0 && io.cmBytes != 0) *pDamage = {0, FLDAMAGE_MISSING};
        d.bReported = 1;
    }
    return ST_OK;
}

void LzwEnd(IMAG *x) {
    GlobalLockGuard<LZWDE> de(x->hDePrivate);
    if (!de) return;
    de.get()->strip.phase = LZW_PHASE_DONE;
    GlobalFreeAndClear(de.get()->hTableCopy);
}

void FreeTableCopy(IMAG *x) {
    GlobalLockGuard<LZWDE> de(x->hDePrivate);
    if (de) GlobalFreeAndClear(de.get()->hTableCopy);
}

void LzwClose(IMAG *x) {
    if (x->hDePrivate == nullptr) return;
    FreeTableCopy(x);
    ImLzwDeClose(x);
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

// ---- PackBits in turns: the place in the strip is Band.dwCmAt, since
// each row is packed by itself.

int16_t PackBitsBegin(IMAG *x, const CODECIO & /*io*/) {
    x->Band.dwCmAt = 0;
    x->Band.bDamageTold = 0;
    return ST_OK;
}

int16_t PackBitsNext(IMAG *x, const CODECIO &io, const CODECSPAN &span, STRIPDAMAGE *pDamage) {
    const uint32_t bpr = io.rowBytes;
    if (bpr == 0 || bpr > 0xFFFF) return ST_UNSUPPORTED;
    STRIPBAND &b = x->Band;
    size_t cmAt = b.dwCmAt;
    STRIPDAMAGE d = {NO_DAMAGE, FLDAMAGE_NONE};
    // The span is the room: its last rows are moved exactly.
    PbDeRowsFrom(io.lpCm, io.cmBytes, &cmAt, span.lpOut, span.bytes, static_cast<uint16_t>(bpr), span.bytes / bpr,
                 &d, io.inFile);
    b.dwCmAt = static_cast<uint32_t>(cmAt);
    if (b.bDamageTold != 0) return ST_OK;
    if (d.dwFrom != NO_DAMAGE) {
        *pDamage = {span.at + d.dwFrom, d.wKind};
        b.bDamageTold = 1;
    } else if (span.at + span.bytes == io.outBytes && io.outBytes < io.fullBytes) {
        // Rows the bytes cannot reach, as for a strip decoded whole.
        *pDamage = {io.outBytes, FLDAMAGE_PACKBITS_RUN};
        b.bDamageTold = 1;
    }
    return ST_OK;
}

constexpr CODEC kLzwCodec = {COMP_LZW, "LZW",   LzwStateBytes, LzwOpen, LzwDecode, LzwClose, LzwRowsReached,
                             LzwBegin, LzwNext, LzwEnd};
constexpr CODEC kPackBitsCodec = {COMP_PACKBITS, "PackBits", nullptr, nullptr, PackBitsDecode, nullptr,
                                  PackBitsRowsReached, PackBitsBegin, PackBitsNext, nullptr};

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
