// Image validation: decides whether a loaded directory can be decoded,
// repairs RowsPerStrip, fills the derived fields and builds
// StripByteCounts for a file that has none, or the counts of 0 that a
// compressed image's writer left where it did not know them.

#include <algorithm>
#include <cstring>

#include "flblock.h"
#include "rowconv.h"
#include "section.h"
#include "tiffstru.h"

namespace {

// Rejections.
enum : int16_t {
    CK_NOWIDTH = 4,
    CK_NOLENGTH = 5,
    CK_NOSTRIPS = 6,
    CK_PHOTOMETRIC = 9,
    CK_PREDICTOR = 10,
    CK_BITS = 12,
    CK_WIDTH = 16,
    CK_LENGTH = 17,
    CK_PREDICTORBITS = 18,
};

// Warnings.
enum : uint16_t {
    WN_COMPRESSION = 8,
    WN_BITSCOUNT = 21,
    WN_BIGSTRIP = 22,
    WN_PACKBITSDEPTH = 26,
    WN_NOPHOTOMETRIC = 27,
    WN_SIXBITS = 28,
    WN_UNCOMPRESSED = 30,
    WN_SAMPLESPHOTOMETRIC = 31,
    WN_NOSUBFILETYPE = 32,
};

constexpr uint32_t kBigStrip = 12288;
constexpr uint32_t kMaxFaxRow = 1536;
constexpr uint32_t kMaxRow = 0xFFFF;
constexpr uint32_t kGuessedCount = 4096;

// The length of the TIFF data, the host file's position kept: strip
// offsets count from the start of the TIFF data, and so does the end they
// are measured against.  False when the file cannot be measured.
bool TiffEnd(VXIOtag *hFile, uint32_t tiffStart, uint32_t *dwEof) {
    HIOFILE hf = hFile ? hFile->hFile : nullptr;
    const int32_t here = VwBlockTell(hf);
    VwBlockSeek(hf, 0, 2);
    const int32_t end = VwBlockTell(hf);
    VwBlockSeek(hf, here, 0);
    if (end < 0) return false;
    *dwEof = static_cast<uint32_t>(end) > tiffStart ? static_cast<uint32_t>(end) - tiffStart : 0;
    return true;
}

// The strip offsets of a record, read through one lock of their block.
struct Offsets {
    const TFIELD &so;
    GlobalLockGuard<uint8_t> lock;
    uint64_t have;
    explicit Offsets(const IMAG *x)
        : so(x->tf[TS_STRIPOFFSETS]), lock(so.Talloc ? so.Thandle : nullptr),
          have(so.Talloc ? so.Tbytes / 4 : 1) {}
    bool ok() const { return !so.Talloc || lock; }
    uint32_t operator[](uint32_t i) const {
        if (!so.Talloc) return i == 0 ? so.val.Tdword : 0;
        if (i >= have) return 0;
        uint32_t v;
        std::memcpy(&v, lock.get() + 4 * static_cast<size_t>(i), 4);
        return v;
    }
};

// The count of strip i of n that the offsets give: up to the next strip's
// offset, the last strip up to the end of the file; where the next offset
// is not greater, up to the end of the file but at most 4,096 bytes.
uint32_t GuessedCount(const Offsets &off, uint32_t i, uint32_t n, uint32_t dwEof) {
    const uint32_t dwOffset = off[i];
    const uint32_t dwNextOffset = i + 1 == n ? dwEof : off[i + 1];
    if (dwNextOffset > dwOffset) return dwNextOffset - dwOffset;
    const uint32_t c = dwEof - dwOffset;
    return c > kGuessedCount ? kGuessedCount : c;
}

// Fills the counts block h; false when the file cannot be measured or a
// block cannot be locked.
bool FillCounts(IMAG *x, VXIOtag *hFile, uint32_t tiffStart, HGLOBAL h) {
    uint32_t dwEof = 0;
    const bool measured = TiffEnd(hFile, tiffStart, &dwEof);
    GlobalLockGuard<uint8_t> counts(h);
    const Offsets off(x);
    // A length that cannot be had, or a block that cannot be locked, is
    // treated as a block that could not be made.
    if (!measured || !counts || !off.ok()) return false;
    const uint32_t n = x->tf[TS_STRIPBYTECOUNTS].Tlength;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = GuessedCount(off, i, n, dwEof);
        std::memcpy(counts.get() + 4 * static_cast<size_t>(i), &c, 4);
    }
    return true;
}

// A compressed strip whose count is 0 while its offset lies inside the
// file is a count its writer did not know: it gets the count built for a
// file without StripByteCounts.  Other counts, and strips at offset 0 or
// past the end, are kept as they are.
void MendZeroCounts(IMAG *x, VXIOtag *hFile, uint32_t tiffStart) {
    TFIELD &sbc = x->tf[TS_STRIPBYTECOUNTS];
    if (sbc.Ttype != TT_LONG || (sbc.Talloc && sbc.Thandle == nullptr)) return;
    const uint32_t nOffsets = x->tf[TS_STRIPOFFSETS].Tlength;
    const uint32_t n = sbc.Tlength < nOffsets ? sbc.Tlength : nOffsets;
    if (n == 0) return;
    GlobalLockGuard<uint8_t> counts(sbc.Talloc ? sbc.Thandle : nullptr);
    if (sbc.Talloc && !counts) return;
    const uint64_t have = sbc.Talloc ? sbc.Tbytes / 4 : 1;
    uint8_t *const at = sbc.Talloc ? counts.get() : sbc.val.Tbyte;

    const Offsets off(x);
    if (!off.ok()) return;
    uint32_t dwEof = 0;
    bool measured = false;
    for (uint32_t i = 0; i < n && i < have; i++) {
        uint32_t c;
        std::memcpy(&c, at + 4 * static_cast<size_t>(i), 4);
        if (c != 0 || off[i] == 0) continue;
        if (!measured && !TiffEnd(hFile, tiffStart, &dwEof)) return;
        measured = true;
        if (off[i] >= dwEof) continue;
        c = GuessedCount(off, i, nOffsets, dwEof);
        std::memcpy(at + 4 * static_cast<size_t>(i), &c, 4);
        if (i == 0) sbc.val.Tdword = c;  // val holds the first value too
    }
}

// Builds StripByteCounts from the strip offsets and the length of the
// file: each strip runs to the next one, the last to the end of the file.
void BuildStripByteCounts(IMAG *x, VXIOtag *hFile, uint32_t tiffStart) {
    TFIELD &sbc = x->tf[TS_STRIPBYTECOUNTS];
    const TFIELD &so = x->tf[TS_STRIPOFFSETS];
    sbc.Texists = 1;
    sbc.Talloc = 1;
    sbc.Ttag = TAG_STRIPBYTECOUNTS;
    sbc.Ttype = TT_LONG;
    sbc.Tlength = so.Texists ? so.Tlength : 0;
    sbc.Thandle = nullptr;
    sbc.Tbytes = 0;

    const uint64_t bytes = 4ull * sbc.Tlength;
    HGLOBAL h = bytes <= FL_IMAGE_MEMORY_LIMIT ? GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(bytes)) : nullptr;
    if (h == nullptr) {
        x->bStripsOk = 0;
        return;
    }

    if (!FillCounts(x, hFile, tiffStart, h)) {
        GlobalFree(h);
        x->bStripsOk = 0;
        return;
    }
    sbc.Thandle = h;
    sbc.Tbytes = static_cast<uint32_t>(bytes);
}

// Field f of the record handed to slot `to`: what `to` held is released,
// and f is left empty.
void MoveField(IMAG *x, uint16_t from, uint16_t to) {
    TFIELD &dst = x->tf[to];
    if (dst.Talloc && dst.Thandle != nullptr) GlobalFree(dst.Thandle);
    dst = x->tf[from];
    TFIELD &src = x->tf[from];
    src.Texists = 0;
    src.Talloc = 0;
    src.Thandle = nullptr;
    src.Tbytes = 0;
}

bool LongField(const IMAG *x, uint16_t slot) { return x->tf[slot].Texists && x->tf[slot].Ttype == TT_LONG; }

// A tiled image: its tiles take the place of strips.  TileOffsets and
// TileByteCounts move into the strip slots, RowsPerStrip becomes the tile
// length (a band of tiles is delivered like a strip), and the record
// keeps the tile size.  An image with strips and tile fields that do not
// make a tiling stays an image in strips.
int16_t AdoptTiles(IMAG *x) {
    const bool tiled = LongField(x, TS_TILEWIDTH) && LongField(x, TS_TILELENGTH) && LongField(x, TS_TILEOFFSETS);
    if (!tiled) {
        if (x->tf[TS_STRIPOFFSETS].Texists) return ST_OK;
        if (x->tf[TS_TILEWIDTH].Texists || x->tf[TS_TILELENGTH].Texists || x->tf[TS_TILEOFFSETS].Texists)
            return Refuse(x, CK_NOSTRIPS, FLREASON_DIRECTORY, TAG_TILEOFFSETS, 0,
                          "tiles without TileWidth, TileLength and TileOffsets");
        return ST_OK;
    }
    const uint32_t w = x->tf[TS_TILEWIDTH].val.Tdword;
    const uint32_t l = x->tf[TS_TILELENGTH].val.Tdword;
    if (w == 0 || w > kMaxRow) return Refuse(x, CK_WIDTH, FLREASON_LAYOUT, TAG_TILEWIDTH, w, "TileWidth");
    if (l == 0 || l > kMaxRow) return Refuse(x, CK_WIDTH, FLREASON_LAYOUT, TAG_TILELENGTH, l, "TileLength");
    x->wTileWidth = static_cast<uint16_t>(w);
    x->wTileLength = static_cast<uint16_t>(l);
    MoveField(x, TS_TILEOFFSETS, TS_STRIPOFFSETS);
    if (LongField(x, TS_TILEBYTECOUNTS)) {
        MoveField(x, TS_TILEBYTECOUNTS, TS_STRIPBYTECOUNTS);
    } else {
        // Built from the offsets, as for strips.
        TFIELD &sbc = x->tf[TS_STRIPBYTECOUNTS];
        if (sbc.Talloc && sbc.Thandle != nullptr) GlobalFree(sbc.Thandle);
        std::memset(&sbc, 0, sizeof sbc);
    }
    x->tf[TS_ROWSPERSTRIP].val.Tword[0] = x->wTileLength;
    return ST_OK;
}

}  // namespace

void WARN(uint16_t /*action*/, uint16_t /*errornum*/) {}

bool IsTwoDimFax(const IMAG *x) {
    const uint16_t c = Value16(x, TS_COMPRESSION);
    // Tiles are decoded whole when their band is loaded.
    if (x->wTileWidth != 0) return false;
    return c == COMP_CCITT_T6 || (c == COMP_CCITT_T4 && x->tf[TS_T4OPTIONS].Texists && (x->tf[TS_T4OPTIONS].val.Tdword & 1u));
}

int16_t CheckTiff(IMAG *x, VXIOtag *hFile) { return CheckTiffAt(x, hFile, 0); }

int16_t CheckTiffAt(IMAG *x, VXIOtag *hFile, uint32_t TiffStart) {
    x->bStripsOk = 1;
    if (!x->tf[TS_NEWSUBFILETYPE].Texists) WARN(0, WN_NOSUBFILETYPE);
    if (!x->tf[TS_IMAGEWIDTH].Texists) return Refuse(x, CK_NOWIDTH, FLREASON_DIRECTORY, TAG_IMAGEWIDTH, 0, "no ImageWidth");
    if (!x->tf[TS_IMAGELENGTH].Texists) return Refuse(x, CK_NOLENGTH, FLREASON_DIRECTORY, TAG_IMAGELENGTH, 0, "no ImageLength");
    const uint16_t width = Value16(x, TS_IMAGEWIDTH);
    const uint16_t length = Value16(x, TS_IMAGELENGTH);
    if (width == 0) return Refuse(x, CK_WIDTH, FLREASON_DIRECTORY, TAG_IMAGEWIDTH, 0, "ImageWidth is 0");
    if (length == 0) return Refuse(x, CK_LENGTH, FLREASON_DIRECTORY, TAG_IMAGELENGTH, 0, "ImageLength is 0");

    const uint16_t compression = Value16(x, TS_COMPRESSION);
    const int16_t tiles = AdoptTiles(x);
    if (tiles != ST_OK) return tiles;
    if (!x->tf[TS_STRIPOFFSETS].Texists) {
        if (compression != COMP_OJPEG) return Refuse(x, CK_NOSTRIPS, FLREASON_DIRECTORY, TAG_STRIPOFFSETS, 0, "no StripOffsets");
    } else {
        // More strips than 16 bits count are more than any image of at most
        // 65,535 rows can use.
        const uint32_t n = x->tf[TS_STRIPOFFSETS].Tlength;
        x->nStrips = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    }

    const uint16_t bits = Value16(x, TS_BITSPERSAMPLE);
    // Other depths, CMYK and separate planes are the conversion stage's.
    const bool converted = RowFormatAccepts(x);
    if (bits != 1 && bits != 4 && bits != 6 && bits != 8 && !converted)
        return Refuse(x, CK_BITS, FLREASON_LAYOUT, TAG_BITSPERSAMPLE, bits);
    if (bits == 6) WARN(0, WN_SIXBITS);

    const uint16_t samples = Value16(x, TS_SAMPLESPERPIXEL);
    const uint16_t photometric = Value16(x, TS_PHOTOMETRIC);
    if (samples > 1) {
        if (samples != x->tf[TS_BITSPERSAMPLE].Tlength) WARN(0, WN_BITSCOUNT);
        if (photometric != PHOTO_RGB && photometric != PHOTO_YCBCR) WARN(0, WN_SAMPLESPHOTOMETRIC);
    }
    // 8-bit CIE L*a*b* is delivered converted to RGB.
    const bool lab = photometric == PHOTO_CIELAB && bits == 8 && samples == 3;
    if (photometric > PHOTO_PALETTE && photometric != PHOTO_YCBCR && !lab && !converted) return Refuse(x, CK_PHOTOMETRIC, FLREASON_PHOTOMETRIC, TAG_PHOTOMETRIC, photometric);
    if (!x->tf[TS_PHOTOMETRIC].Texists) WARN(0, WN_NOPHOTOMETRIC);

    if (compression == COMP_NONE) {
        WARN(0, WN_UNCOMPRESSED);
    } else if (!((compression >= COMP_NONE && compression <= COMP_OJPEG) || compression == COMP_PACKBITS)) {
        WARN(0, WN_COMPRESSION);
    }
    if (compression == COMP_PACKBITS && bits != 1) WARN(0, WN_PACKBITSDEPTH);

    const uint16_t predictor = Value16(x, TS_PREDICTOR);
    if (predictor == PRED_HORIZONTAL) {
        if (bits != 8 && !converted) return Refuse(x, CK_PREDICTORBITS, FLREASON_LAYOUT, TAG_PREDICTOR, predictor, "Predictor 2 needs 8-bit samples");
    } else if (predictor != PRED_NONE) {
        return Refuse(x, CK_PREDICTOR, FLREASON_LAYOUT, TAG_PREDICTOR, predictor);
    }

    uint16_t &rows = x->tf[TS_ROWSPERSTRIP].val.Tword[0];
    if (rows == 0 || rows > length) rows = length;

    // Formed wide: 65,535 samples of 65,535 pixels of 8 bits overflow 32
    // bits.  BytesPerRow is 16 bits, so a longer row, or one of no bytes at
    // all (no samples), cannot be decoded.
    const uint64_t dwBytesPerRow = (static_cast<uint64_t>(samples) * width * bits + 7) / 8;
    // (A converted row is sized by the conversion stage: the file's rows
    // may be longer than the delivered ones.)
    if (dwBytesPerRow == 0 || (dwBytesPerRow > kMaxRow && !converted)) return CK_WIDTH;
    x->BytesPerRow = static_cast<uint16_t>(std::min<uint64_t>(dwBytesPerRow, kMaxRow));
    const uint64_t dwStripBytes = static_cast<uint64_t>(rows) * dwBytesPerRow;
    if (dwStripBytes > kBigStrip) WARN(0, WN_BIGSTRIP);

    if (IsTwoDimFax(x) && x->BytesPerRow > kMaxFaxRow) return CK_WIDTH;

    // Uncompressed rows are read straight from the file, whatever the counts.
    if (x->tf[TS_STRIPBYTECOUNTS].Texists) {
        if (compression != COMP_NONE) MendZeroCounts(x, hFile, TiffStart);
        return ST_OK;
    }
    BuildStripByteCounts(x, hFile, TiffStart);
    return ST_OK;
}
