// Tiled images.  Validation has put the tile offsets and byte counts into
// the strip slots and the tile length into RowsPerStrip; a band is one row
// of tiles across the image, of every plane.  Its tiles are held in
// hUnStrip one after the other, each read into hCmStrip and decoded with
// as many of its rows as its bytes can give (its predictor undone on its
// own rows), so that a small file claiming big tiles is given memory in
// proportion to its bytes; hTile says where each tile is.  A delivered row
// is put together from the tiles' rows that lie inside the image, zeros
// where a tile holds none.  A fax-coded tile is decoded a row at a time
// from its own first bit, its first row against a white row: the band's
// tiles keep their coded bytes and their last two rows, and are decoded
// row by row as rows are asked for.  Subsampled YCbCr is stored in data
// units of h x v pixels: a tile's rows are rows of data units, which the
// row conversion turns into v rows of pixels each.
#include "tiles.h"

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "fax.h"
#include "colorrows.h"
#include "flblock.h"
#include "rowconv.h"
#include "section.h"
#include "tiffax.h"
#include "tiffstrip.h"
#include "tiffstru.h"

namespace {

constexpr uint32_t kSafetyMargin = 128;   // after decoded tiles and bands
constexpr uint32_t kCmSlack = 16;         // after a compressed tile
constexpr uint32_t kRowSlack = 12;        // after the converted row
constexpr uint32_t kStagingBytes = 4096;  // staging block for big tiles
constexpr uint32_t kMaxSingleRead = 65535;
constexpr uint64_t kFaxTableBytes = 2ull * FAX_LUT_SIZE;

bool Predictor2(const IMAG *x) { return Value16(x, TS_PREDICTOR) == PRED_HORIZONTAL; }

// Samples of one pixel within one plane, and bits of one pixel there.
uint32_t PlaneSamples(const IMAG *x) { return x->Fmt.wPlanes > 1 ? 1u : x->Fmt.wFileSamples; }
uint64_t PlanePixelBits(const IMAG *x) { return static_cast<uint64_t>(PlaneSamples(x)) * x->Fmt.wFileBits; }

// Pixels across one data unit (1 but for subsampled YCbCr), and the bits
// of one unit within one plane.
uint32_t UnitWidth(const IMAG *x) { return YCbCrSubsampled(x) ? x->wSubH : 1u; }
uint64_t PlaneUnitBits(const IMAG *x) {
    return YCbCrSubsampled(x) ? (static_cast<uint64_t>(x->wSubH) * x->wSubV + 2) * 8 : PlanePixelBits(x);
}

// Bytes of one row of one tile of one plane (a row of data units).
uint64_t TileRowBytes(const IMAG *x) { return (x->wTileWidth / UnitWidth(x) * PlaneUnitBits(x) + 7) / 8; }

// Tiles of one plane.
uint64_t TilesPerPlane(const IMAG *x) { return static_cast<uint64_t>(TilesAcross(x)) * TileBands(x); }

// File rows, of trb bytes, that a tile of `count` bytes can give at most,
// and no more than its `rows`: the rows a band holds, so that a small file
// claiming big tiles is given memory in proportion to its bytes.  The rows
// past them are zeros, as the decoders leave rows the data do not give.
uint32_t TileRowsReached(const IMAG *x, uint32_t count, uint64_t trb, uint32_t rows) {
    if (trb == 0) return rows;
    uint64_t reach = rows;
    if (x->pCodec == nullptr)
        reach = (count + trb - 1) / trb;
    else if (x->pCodec->RowsReached != nullptr && trb <= 0xFFFFFFFFu)
        reach = x->pCodec->RowsReached(count, static_cast<uint32_t>(trb), rows);
    return static_cast<uint32_t>(std::min<uint64_t>(reach, rows));
}

// Values a LONG strip slot can give: its count, bounded by its block.
uint64_t ValueCount(const IMAG *x, uint16_t slot) {
    const TFIELD &f = x->tf[slot];
    if (!f.Texists || f.Ttype != TT_LONG) return 0;
    if (!f.Talloc) return f.Tlength >= 1 ? 1 : 0;
    if (f.Thandle == nullptr) return 0;
    return std::min<uint64_t>(f.Tlength, f.Tbytes / 4);
}

// Value i of a LONG slot (i below ValueCount); tiles may number more than
// 16 bits count.
uint32_t ValueAt(const IMAG *x, uint16_t slot, uint64_t i) {
    const TFIELD &f = x->tf[slot];
    if (!f.Talloc) return f.val.Tdword;
    GlobalLockGuard<uint8_t> v(f.Thandle);
    if (!v) return 0;
    uint32_t out;
    std::memcpy(&out, v.get() + 4 * i, 4);
    return out;
}

// Reads tile `index` into cm (capacity bytes, which hold the largest tile
// the file can hold, and its slack): its count of bytes, and how many of
// them the file holds.
int16_t ReadTile(PROCtag *hProc, IMAG *x, uint64_t index, uint8_t *cm, size_t capacity, uint32_t *count,
                 uint32_t *inFile) {
    return ReadCompressedBytes(hProc, x, ValueAt(x, TS_STRIPOFFSETS, index), ValueAt(x, TS_STRIPBYTECOUNTS, index), cm,
                               capacity, count, inFile);
}

// Copies `pixels` pixels of `bpp` bits from the start of src to pixel
// `at` of dst.
void CopyPixels(const uint8_t *src, uint8_t *dst, uint64_t at, uint64_t pixels, uint64_t bpp) {
    const uint64_t bitAt = at * bpp;
    const uint64_t bits = pixels * bpp;
    if (bitAt % 8 == 0) {
        std::memcpy(dst + bitAt / 8, src, static_cast<size_t>(bits / 8));
        if (bits % 8 != 0) {
            const uint8_t keep = static_cast<uint8_t>(0xFF >> (bits % 8));
            uint8_t &d = dst[(bitAt + bits) / 8];
            d = static_cast<uint8_t>((d & keep) | (src[bits / 8] & ~keep));
        }
        return;
    }
    // Tiles whose width is no whole number of bytes: each destination byte
    // takes the low bits of one source byte and the high bits of the next,
    // and the first and last keep their bits outside the span.
    if (bits == 0) return;
    const unsigned shift = static_cast<unsigned>(bitAt % 8);
    const uint64_t first = bitAt / 8;
    const uint64_t last = (bitAt + bits - 1) / 8;
    const uint64_t srcBytes = (bits + 7) / 8;
    const unsigned endBits = static_cast<unsigned>((bitAt + bits) % 8);
    for (uint64_t j = first; j <= last; j++) {
        const uint64_t k = j - first;
        const unsigned before = k > 0 ? src[k - 1] : 0u;
        const unsigned here = k < srcBytes ? src[k] : 0u;
        const uint8_t v = static_cast<uint8_t>((before << (8 - shift)) | (here >> shift));
        unsigned mask = 0xFFu;
        if (j == first) mask &= 0xFFu >> shift;
        if (j == last && endBits != 0) mask &= ~(0xFFu >> endBits);
        dst[j] = static_cast<uint8_t>((dst[j] & ~mask) | (v & mask));
    }
}

// Where a tile of the band held is in hUnStrip, and its file rows held
// there (the rows its bytes can give; those past them are zeros).  A
// fax-coded tile is decoded a row at a time, all the band's tiles row by
// row as rows are asked for: it holds its last two rows (row r in the
// first for even r, in the second for odd r; white before its first) and
// then its coded bytes, and keeps where its decoding stands.
struct TILEHELD {
    uint64_t at;
    uint32_t rows;        // rows held; for fax, rows decoded
    uint32_t count;       // fax: its coded bytes, and of them those the file holds
    uint32_t inFile;
    uint32_t src;         // fax: the next code's byte and bit
    uint16_t inbo;
    uint16_t idle;        // fax: rows in a row that read no bit
    uint64_t noEolFrom;   // fax: as in FAXCODED
    bool over;            // fax: the tile gives no more rows than white ones
    bool coded;           // fax: the tile is listed, its bytes held
};

// The band's tiles' fax decoding: the code tables, locked.
struct FAXTABLES {
    const uint8_t *wlut;
    const uint8_t *blut;
};

// Decodes row r, the next one, of fax-coded tile h into its row slot,
// against the row before.  Rows the data do not give stay white.
// *damaged: set to the row where the tile's damage begins, with its kind,
// on the row that finds it: the first row that does not decode, that the
// coded data end before, or that needs bytes the file does not hold.
int16_t FaxTileRow(PROCtag *hProc, const IMAG *x, uint8_t *band, TILEHELD &h, uint64_t trb, uint32_t r,
                   const FAXTABLES &t, STRIPDAMAGE *damaged) {
    uint8_t *row = band + h.at + (r % 2) * trb;
    const uint8_t *ref = band + h.at + ((r + 1) % 2) * trb;
    const uint8_t *cm = band + h.at + 2 * trb;
    std::memset(row, 0, static_cast<size_t>(trb));
    h.rows = r + 1;
    if (h.over) return ST_OK;
    auto mark = [&](uint16_t kind) {
        if (damaged->dwFrom == NO_DAMAGE) *damaged = {r, kind};
    };
    if (h.src >= h.count) {
        mark(FLDAMAGE_FAX_END);
        h.over = true;
        return ST_OK;
    }
    if (h.src >= h.inFile) mark(FLDAMAGE_MISSING);
    // The end of the coded data ends this tile only: the image's position
    // keeps no end of data of a tiled image.
    tiff_save_data &sd = hProc->VwData.save_data;
    const auto endBefore = sd.bEndOfData;
    sd.bEndOfData = 0;
    FAXCODED coded = {cm, h.count, cm + h.src, h.inbo, h.noEolFrom, t.wlut, t.blut};
    const int16_t st = FaxCodedRow(hProc, x, coded, row, x->wTileWidth, ref);
    const bool ended = sd.bEndOfData != 0;
    sd.bEndOfData = endBefore;
    if (st == ST_NOMEM) return st;
    if (ended) {
        mark(FLDAMAGE_FAX_END);
        h.over = true;
        return ST_OK;
    }
    if (st != ST_OK) mark(st == ST_FAX_NOCODE || st == ST_FAX_OVERRUN ? FLDAMAGE_FAX_CODE : FLDAMAGE_FAX_END);
    const uint32_t src = static_cast<uint32_t>(coded.src - cm);
    const bool moved = src != h.src || coded.inbo != h.inbo;
    h.src = src;
    h.inbo = coded.inbo;
    h.noEolFrom = coded.noEolFrom;
    // Two rows in a row that read no bit, both white, leave the decoder
    // where it was against a white row: every later row would do the same.
    h.idle = moved ? 0 : static_cast<uint16_t>(std::min(h.idle + 1, 2));
    auto white = [trb](const uint8_t *p) { return std::all_of(p, p + trb, [](uint8_t v) { return v == 0; }); };
    if (h.idle == 2 && white(row) && white(ref)) h.over = true;
    return ST_OK;
}

struct BlockPlan {
    HGLOBAL *ph;
    uint64_t bytes;
    unsigned flags;
};

// Tiles listed by the tile fields, and the bytes a tile of `count` bytes
// (no more than the file holds) takes in a band of fileRows file rows: the
// rows it can give; for fax its two rows and its coded bytes.
uint64_t ListedTiles(const IMAG *x) { return std::min(ValueCount(x, TS_STRIPOFFSETS), ValueCount(x, TS_STRIPBYTECOUNTS)); }
uint64_t HeldTileBytes(const IMAG *x, uint32_t count, uint32_t fileRows) {
    const uint64_t trb = TileRowBytes(x);
    if (IsFax(Value16(x, TS_COMPRESSION))) return 2 * trb + count + kCmSlack;
    return static_cast<uint64_t>(TileRowsReached(x, count, trb, fileRows)) * trb;
}

// The most bytes the tiles of one band take (HeldTileBytes, each tile's
// count no more than maxCount, the bytes a tile can have in the file).
int16_t MostHeldInABand(const IMAG *x, uint32_t maxCount, uint32_t fileRows, uint64_t *pBytes) {
    *pBytes = 0;
    const uint32_t bands = TileBands(x);
    const uint64_t perPlane = TilesPerPlane(x);
    const uint64_t listed = std::min<uint64_t>(ListedTiles(x), perPlane * x->Fmt.wPlanes);
    if (bands == 0 || listed == 0) return ST_OK;
    HGLOBAL hSums = GlobalAlloc(GHND, static_cast<size_t>(bands) * sizeof(uint64_t));
    if (hSums == nullptr) return ST_NOMEM;
    int16_t st = ST_OK;
    {
        GlobalLockGuard<uint64_t> sums(hSums);
        const TFIELD &f = x->tf[TS_STRIPBYTECOUNTS];
        GlobalLockGuard<const uint8_t> counts(f.Talloc ? f.Thandle : nullptr);
        if (!sums || (f.Talloc && !counts)) {
            st = ST_NOMEM;
        } else {
            for (uint64_t i = 0; i < listed; i++) {
                uint32_t count = f.val.Tdword;
                if (f.Talloc) std::memcpy(&count, counts.get() + 4 * i, 4);
                const uint32_t band = static_cast<uint32_t>(i % perPlane / TilesAcross(x));
                sums.get()[band] += HeldTileBytes(x, std::min(count, maxCount), fileRows);
            }
            for (uint32_t b = 0; b < bands; b++) *pBytes = std::max(*pBytes, sums.get()[b]);
        }
    }
    GlobalFree(hSums);
    return st;
}

// Decodes band b into hUnStrip: each tile of each plane by itself, one
// after the other, as many of its rows as its bytes can give.
int16_t LoadBand(PROCtag *hProc, IMAG *x, uint32_t b) {
    x->CurStrip = NO_STRIP;
    x->dwDamageFrom = NO_DAMAGE;
    x->wDamageKind = FLDAMAGE_NONE;

    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t length = Value16(x, TS_IMAGELENGTH);
    const uint32_t tw = x->wTileWidth;
    const uint64_t first = static_cast<uint64_t>(b) * x->wTileLength;
    if (first >= length) return ST_UNSUPPORTED;
    // The band's rows of pixels, and the rows of its file data.
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(x->wTileLength, length - first));
    const uint32_t fileRows = FileRowsOf(x, rows);
    const uint64_t trb = TileRowBytes(x);
    const uint64_t listed = ListedTiles(x);
    const uint32_t across = TilesAcross(x);
    const uint16_t c = Value16(x, TS_COMPRESSION);
    const bool fax = IsFax(c);
    const uint32_t fullBytes = static_cast<uint32_t>(fileRows * trb);
    x->dwTileRowsDone = 0;

    GlobalLockGuard<uint8_t> cm(x->hCmStrip);
    GlobalLockGuard<uint8_t> band(x->hUnStrip);
    GlobalLockGuard<TILEHELD> held(x->hTile);
    if (!cm || !band || !held) return ST_NOMEM;
    const size_t cmRoom = x->dwCmStripBlockBytes;
    const uint64_t bandRoom = x->qwUnStripBytes;
    if (cmRoom < kCmSlack || static_cast<uint64_t>(fmt.wPlanes) * across * sizeof(TILEHELD) > x->dwTileBlockBytes)
        return ST_NOMEM;

    int16_t result = ST_OK;
    uint64_t at = 0;
    for (uint32_t p = 0; p < fmt.wPlanes; p++) {
        for (uint32_t col = 0; col < across; col++) {
            const uint64_t index = p * TilesPerPlane(x) + static_cast<uint64_t>(b) * across + col;
            TILEHELD &h = held.get()[static_cast<size_t>(p) * across + col];
            h = {at, 0, 0, 0, 0, 0, 0, 0, false, false};
            // Where this tile's damage begins, from its first row.
            STRIPDAMAGE damage = {NO_DAMAGE, FLDAMAGE_NONE};
            if (index < listed && fax) {
                // Its coded bytes, after its two rows (white), decoded as
                // rows are asked for.
                const uint64_t room = std::min<uint64_t>(ValueAt(x, TS_STRIPBYTECOUNTS, index), cmRoom - kCmSlack) + kCmSlack;
                const uint64_t bytes = 2 * trb + room;
                if (at + bytes > bandRoom) return ST_NOMEM;
                std::memset(band.get() + at, 0, static_cast<size_t>(2 * trb));
                int16_t st = ReadTile(hProc, x, index, band.get() + at + 2 * trb, static_cast<size_t>(room), &h.count,
                                      &h.inFile);
                if (st != ST_OK) return st;
                h.coded = true;
                at += bytes;
            } else if (index < listed) {
                uint32_t count = 0, inFile = 0;
                int16_t st = ReadTile(hProc, x, index, cm.get(), cmRoom, &count, &inFile);
                if (st != ST_OK) return st;
                const uint32_t keep = TileRowsReached(x, count, trb, fileRows);
                const uint64_t bytes = static_cast<uint64_t>(keep) * trb;
                // Every tile of the band fits: the block was sized for the
                // band that holds the most.
                if (at + bytes > bandRoom) return ST_NOMEM;
                uint8_t *out = band.get() + at;
                const uint32_t outBytes = static_cast<uint32_t>(keep * trb);
                uint32_t decoded = outBytes;
                if (x->pCodec == nullptr) {
                    // Uncompressed: the tile's bytes as stored.
                    decoded = std::min(std::min(count, inFile), outBytes);
                    std::memcpy(out, cm.get(), decoded);
                    if (decoded < fullBytes) damage = {decoded, FLDAMAGE_MISSING};
                } else {
                    // The room after the tile is the band's later tiles',
                    // which are decoded after it.
                    const CODECIO io = {cm.get(), count, inFile, cmRoom, out, outBytes, fullBytes,
                                        static_cast<size_t>(bandRoom - at), static_cast<uint32_t>(trb)};
                    st = x->pCodec->Decode(x, io, &damage);
                    if (st != ST_OK && result == ST_OK) result = st;
                }
                // Bytes the data do not reach are zeros.
                if (decoded < outBytes) std::memset(out + decoded, 0, outBytes - decoded);
                if (Predictor2(x) && c != COMP_NONE)
                    for (uint32_t r = 0; r < keep; r++)
                        UndoPredictor(out + r * trb, fmt.wFileBits, static_cast<uint16_t>(PlaneSamples(x)), tw,
                                      x->iFileType);
                h.rows = keep;
                at += bytes;
            } else {
                // A tile the tile fields do not list.
                damage = {0, FLDAMAGE_MISSING};
            }
            // The band's first damaged file row, whatever the plane.
            if (damage.dwFrom != NO_DAMAGE) {
                const uint64_t row = std::min<uint64_t>(trb != 0 ? damage.dwFrom / trb : 0, fileRows);
                if (x->dwDamageFrom == NO_DAMAGE || row < x->dwDamageFrom) {
                    x->dwDamageFrom = static_cast<uint32_t>(row);
                    x->wDamageKind = damage.wKind;
                }
            }
        }
    }
    x->CurStrip = static_cast<uint16_t>(b);
    return result;
}

// Decodes the rows of every fax-coded tile of the band held from the
// next one up to row fr.
int16_t FaxBandRows(PROCtag *hProc, IMAG *x, uint32_t fr) {
    GlobalLockGuard<const uint8_t> wlut(x->hWCodeLut);
    GlobalLockGuard<const uint8_t> blut(x->hBCodeLut);
    GlobalLockGuard<uint8_t> band(x->hUnStrip);
    GlobalLockGuard<TILEHELD> held(x->hTile);
    if (!wlut || !blut || !band || !held || x->lpT2Wlen == nullptr || x->lpT2Blen == nullptr) return ST_NOMEM;
    const FAXTABLES tables = {wlut.get(), blut.get()};
    const uint64_t trb = TileRowBytes(x);
    const uint64_t tiles = static_cast<uint64_t>(x->Fmt.wPlanes) * TilesAcross(x);
    if (tiles * sizeof(TILEHELD) > x->dwTileBlockBytes) return ST_NOMEM;
    for (; x->dwTileRowsDone <= fr; x->dwTileRowsDone++) {
        const uint32_t r = x->dwTileRowsDone;
        for (uint64_t i = 0; i < tiles; i++) {
            TILEHELD &h = held.get()[i];
            // A tile the tile fields do not list holds no rows.
            if (!h.coded) continue;
            STRIPDAMAGE damaged = {NO_DAMAGE, FLDAMAGE_NONE};
            const int16_t st = FaxTileRow(hProc, x, band.get(), h, trb, r, tables, &damaged);
            if (st != ST_OK) return st;
            if (damaged.dwFrom != NO_DAMAGE && (x->dwDamageFrom == NO_DAMAGE || damaged.dwFrom < x->dwDamageFrom)) {
                x->dwDamageFrom = damaged.dwFrom;
                x->wDamageKind = damaged.wKind;
            }
        }
    }
    return ST_OK;
}

// Puts file row fr of plane p together from the band's tiles into dst
// (the plane's row bytes): the tiles' rows, zeros where a tile holds none.
void PlaneRow(const IMAG *x, const uint8_t *band, const TILEHELD *held, uint32_t p, uint64_t fr, uint8_t *dst) {
    const uint32_t width = Value16(x, TS_IMAGEWIDTH);
    const uint32_t across = TilesAcross(x);
    const uint64_t trb = TileRowBytes(x);
    const uint64_t bpp = PlaneUnitBits(x);
    const uint32_t uw = UnitWidth(x);
    const uint64_t unitsAcross = x->wTileWidth / uw;
    const bool fax = IsFax(Value16(x, TS_COMPRESSION));
    std::memset(dst, 0, x->Fmt.dwPlaneRowBytes);
    for (uint32_t col = 0; col < across; col++) {
        const TILEHELD &h = held[static_cast<size_t>(p) * across + col];
        if (fr >= h.rows) continue;
        // A fax tile holds the row last decoded.
        const uint8_t *src = fax ? band + h.at + (fr % 2) * trb : band + h.at + fr * trb;
        // In data units.
        const uint64_t x0 = static_cast<uint64_t>(col) * unitsAcross;
        const uint64_t pixels = std::min<uint64_t>(unitsAcross, (width + uw - 1) / uw - x0);
        CopyPixels(src, dst, x0, pixels, bpp);
    }
}

}  // namespace

uint32_t TilesAcross(const IMAG *x) {
    return (Value16(x, TS_IMAGEWIDTH) + x->wTileWidth - 1u) / x->wTileWidth;
}

uint32_t TileBands(const IMAG *x) {
    return (Value16(x, TS_IMAGELENGTH) + x->wTileLength - 1u) / x->wTileLength;
}

int16_t OpenTiles(PROCtag *hProc, IMAG *x) {
    x->dwTileBlockBytes = 0;
    const bool fax = IsFax(Value16(x, TS_COMPRESSION));
    const ROWFORMAT &fmt = x->Fmt;
    const uint64_t fileRowBytes = static_cast<uint64_t>(fmt.wPlanes) * fmt.dwPlaneRowBytes;
    if (YCbCrSubsampled(x) && (x->wTileWidth % x->wSubH != 0 || x->wTileLength % x->wSubV != 0))
        return Refuse(x, ST_UNSUPPORTED, FLREASON_LAYOUT, TAG_TILEWIDTH, x->wTileWidth,
                      "tiles of no whole number of YCbCr data units");
    const uint32_t tileFileRows = FileRowsOf(x, x->wTileLength);
    const bool direct = fmt.wConv == ROWCONV_IDENTITY && fmt.wPlanes == 1;

    // A StripByteCounts that validation could not build has no values.
    const TFIELD &counts = x->tf[TS_STRIPBYTECOUNTS];
    if (!x->bStripsOk || (counts.Talloc && counts.Thandle == nullptr)) return ST_NOMEM;
    uint32_t MaxByteCount = 0;
    int16_t st = GtMaxTLong(x, TS_STRIPBYTECOUNTS, &MaxByteCount);
    if (st != ST_OK) return st;
    uint32_t fileBytes = 0;
    if (GtTiffFileSize(hProc, &fileBytes) == ST_OK) MaxByteCount = std::min(MaxByteCount, fileBytes);
    const uint64_t CmBytes = static_cast<uint64_t>(MaxByteCount) + kCmSlack;
    // A band holds its tiles one after the other, each with the rows its
    // bytes can give: the block is sized for the band whose tiles hold the
    // most, so that a small file claiming big tiles is given memory in
    // proportion to its bytes.
    uint64_t bandBytes = 0;
    st = MostHeldInABand(x, MaxByteCount, tileFileRows, &bandBytes);
    if (st != ST_OK) return st;
    const uint64_t tileBytes = std::min(TileRowBytes(x) * tileFileRows, bandBytes);
    const uint64_t tableBytes = static_cast<uint64_t>(fmt.wPlanes) * TilesAcross(x) * sizeof(TILEHELD);

    BlockPlan plans[6];
    int n = 0;
    plans[n++] = {&x->hRowBuf, x->BytesPerRow, GHND};
    if (!direct) plans[n++] = {&x->hConvRow, fileRowBytes + kRowSlack, GHND};
    const uint64_t bandBlockBytes = bandBytes + kSafetyMargin;
    plans[n++] = {&x->hUnStrip, bandBlockBytes, GHND};
    plans[n++] = {&x->hTile, tableBytes, GHND};
    plans[n++] = {&x->hCmStrip, CmBytes, GMEM_MOVEABLE};
    if (CmBytes > kMaxSingleRead) plans[n++] = {&x->hCm2Strip, kStagingBytes, GMEM_MOVEABLE};

    uint64_t total = 0;
    for (int i = 0; i < n; i++) total += plans[i].bytes;
    if (x->pCodec != nullptr && x->pCodec->StateBytes != nullptr) total += x->pCodec->StateBytes(tileBytes);
    if (fax) total += kFaxTableBytes;
    if (total > FL_IMAGE_MEMORY_LIMIT) return Refuse(x, ST_NOMEM, FLREASON_MEMORY, 0, 0, nullptr, total);

    for (int i = 0; i < n; i++) {
        *plans[i].ph = GlobalAlloc(plans[i].flags, static_cast<size_t>(plans[i].bytes));
        if (*plans[i].ph == nullptr) {
            for (int j = i - 1; j >= 0; j--) GlobalFreeAndClear(*plans[j].ph);
            return ST_NOMEM;
        }
    }
    if (x->pCodec != nullptr && x->pCodec->Open != nullptr) {
        st = x->pCodec->Open(x, static_cast<uint32_t>(tileBytes));
        if (st != ST_OK) {
            if (x->pCodec->Close != nullptr) x->pCodec->Close(x);
            GlobalFreeAndClear(x->hDePrivate);
            for (int j = n - 1; j >= 0; j--) GlobalFreeAndClear(*plans[j].ph);
            return st;
        }
    }
    if (fax) {
        st = OpenTiff2(hProc, x);
        if (st != ST_OK) {
            GlobalFreeAndClear(x->hBCodeLut);
            GlobalFreeAndClear(x->hWCodeLut);
            for (int j = n - 1; j >= 0; j--) GlobalFreeAndClear(*plans[j].ph);
            return st;
        }
    }
    // The blocks' sizes, for the band loads (each within the image bound
    // above).
    x->qwUnStripBytes = bandBlockBytes;
    x->dwTileBlockBytes = static_cast<uint32_t>(tableBytes);
    x->dwCmStripBlockBytes = static_cast<uint32_t>(CmBytes);
    return ST_OK;
}

int16_t RdTileRow(PROCtag *hProc, IMAG *x, uint32_t row, uint16_t rowbytes, uint8_t *lpBuf) {
    const uint32_t rps = Value16(x, TS_ROWSPERSTRIP);
    const uint16_t bpr = x->BytesPerRow;
    if (x->hRowBuf == nullptr || x->hUnStrip == nullptr || rps == 0) return ST_UNSUPPORTED;
    rowbytes = std::min(rowbytes, bpr);
    const uint32_t b = row / rps;
    const uint32_t r = row % rps;
    if (b >= TileBands(x)) {
        std::memset(lpBuf, 0, rowbytes);
        return ST_OK;
    }
    const bool fax = IsFax(Value16(x, TS_COMPRESSION));
    // The band's file row that holds row r.
    const uint64_t fr = FileRowOf(x, r);
    // A fax band is decoded forward to the row asked for: a row before the
    // last one decoded loads the band again.
    if (x->CurStrip != b || (fax && fr + 1 < x->dwTileRowsDone)) {
        int16_t st = LoadBand(hProc, x, b);
        if (st != ST_OK) return st;
    }
    if (fax && x->dwTileRowsDone <= fr) {
        int16_t st = FaxBandRows(hProc, x, static_cast<uint32_t>(fr));
        if (st != ST_OK) return st;
    }
    const ROWFORMAT &fmt = x->Fmt;
    const uint32_t prb = fmt.dwPlaneRowBytes;
    // A row of the band at or after the row where a tile's damage begins.
    if (x->dwDamageFrom != NO_DAMAGE && fr >= x->dwDamageFrom) SectionRowDamaged(hProc, row, x->wDamageKind);
    GlobalLockGuard<uint8_t> band(x->hUnStrip);
    GlobalLockGuard<const TILEHELD> held(x->hTile);
    if (!band || !held) return ST_NOMEM;
    if (fmt.wConv == ROWCONV_IDENTITY && fmt.wPlanes == 1) {
        if (rowbytes == bpr && prb <= bpr) {
            PlaneRow(x, band.get(), held.get(), 0, fr, lpBuf);
        } else {
            GlobalLockGuard<uint8_t> row1(x->hRowBuf);
            if (!row1 || prb > bpr) return ST_NOMEM;
            PlaneRow(x, band.get(), held.get(), 0, fr, row1.get());
            std::memcpy(lpBuf, row1.get(), rowbytes);
        }
        return ST_OK;
    }
    GlobalLockGuard<uint8_t> conv(x->hConvRow);
    if (!conv) return ST_NOMEM;
    for (uint32_t p = 0; p < fmt.wPlanes; p++)
        PlaneRow(x, band.get(), held.get(), p, fr, conv.get() + static_cast<size_t>(p) * prb);
    if (rowbytes == bpr) {
        ConvertRowAt(x, conv.get(), r, lpBuf);
    } else {
        GlobalLockGuard<uint8_t> row1(x->hRowBuf);
        if (!row1) return ST_NOMEM;
        ConvertRowAt(x, conv.get(), r, row1.get());
        std::memmove(lpBuf, row1.get(), rowbytes);
    }
    return ST_OK;
}
