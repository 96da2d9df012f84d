// Records of the TIFF filter: file header and directory entries, tag
// fields, the image record, the instance's working data and the instance.
#ifndef TIFFREC_H
#define TIFFREC_H

#include <cstddef>
#include <cstdint>

#include "flctop.h"
#include "flio.h"
#include "fltiff.h"
#include "flplat.h"
#include "tifftags.h"

// ---- statuses ----------------------------------------------------------

enum : int16_t {
    ST_OK = 0,
    ST_IOERR = -1,          // a read, seek or open failed
    ST_UNSUPPORTED = 1,     // unconvertible type, sample size or compression
    ST_NOALLOC = 2,         // a tag block could not be allocated
    ST_NOLOCK = 3,          // a tag block could not be locked
    ST_NOLONG = 24,         // an absent LONG field
    ST_FAX_NOCODE = 34,     // a fax window that begins no code
    ST_FAX_OVERRUN = 35,    // a fax run past the end of the row
    ST_NOMEM = 1001,        // a decoder or strip block could not be allocated
    ST_LZW_BAD = 2001,      // a bad LZW stream
    ST_LZW_NOCLEAR = 2002,  // an LZW stream that does not begin with Clear
};

// ---- field types and byte orders ---------------------------------------

enum : uint16_t {
    TT_BYTE = 1,
    TT_ASCII = 2,
    TT_SHORT = 3,
    TT_LONG = 4,
    TT_RATIONAL = 5,
    TT_6 = 6,
    TT_UNDEFINED = 7,
    TT_IFD = 13,   // an offset of a directory, held as LONG
    TT_LONG8 = 16,   // BigTIFF: 8-byte unsigned, held as the slot's type
    TT_SLONG8 = 17,  // BigTIFF: 8-byte signed
    TT_IFD8 = 18,    // BigTIFF: 8-byte directory offset
    TT_8000 = 0x8000,
};

constexpr uint16_t ORDER_II = 0x4949;
constexpr uint16_t ORDER_MM = 0x4D4D;

// Header versions: classic TIFF, and BigTIFF (8-byte offsets and counts).
constexpr uint16_t HDR_VERSION_CLASSIC = 42;
constexpr uint16_t HDR_VERSION_BIG = 43;
// A BigTIFF offset the host's 32-bit seek cannot reach is held as this
// value, which no read reaches either.
constexpr uint32_t OFFSET_BEYOND_REACH = 0xFFFFFFFFu;
// The furthest byte a host seek (a signed 32-bit distance) reaches.
constexpr uint64_t HOST_SEEK_REACH = 0x7FFFFFFFu;

// The file header, in host order (a BigTIFF's 8-byte offset brought to
// 32 bits, OFFSET_BEYOND_REACH when it does not fit).
struct TIFFHDR {
    uint16_t thByteOrder;
    uint16_t thVersion;
    uint32_t thIfdOffset;
};

// One 12-byte directory entry, in host order (deVal as described by
// GtTiffEntry: the values themselves when they fit in 4 bytes).
struct DIRENTRY {
    uint16_t deTag;
    uint16_t deType;
    uint32_t deLength;
    uint32_t deVal;
};

// ---- tag fields ----------------------------------------------------------

union TFIELDVAL {
    uint8_t Tbyte[4];
    int8_t Tchar[4];
    uint16_t Tword[2];
    int16_t Tsigned[2];
    uint32_t Tdword;
};

// One tag field: its values in val when they take at most 4 bytes,
// otherwise in the block Thandle (unlocked between operations) with a copy
// of their first 4 bytes in val.  Tbytes is the size of that block, set
// where the block is made (0 without one); readers bound their reads by it.
struct TFIELD {
    int Texists;
    int Talloc;
    uint16_t Ttag;
    uint16_t Ttype;
    uint32_t Tlength;
    HGLOBAL Thandle;
    uint32_t Tbytes;
    TFIELDVAL val;
    uint32_t Tentryoffset;
};

// Tag slots of the image record.
enum : uint16_t {
    TS_NEWSUBFILETYPE = 0,
    TS_IMAGEWIDTH = 1,
    TS_IMAGELENGTH = 2,
    TS_BITSPERSAMPLE = 3,
    TS_COMPRESSION = 4,
    TS_PHOTOMETRIC = 5,
    TS_FILLORDER = 6,
    TS_STRIPOFFSETS = 7,
    TS_SAMPLESPERPIXEL = 8,
    TS_ROWSPERSTRIP = 9,
    TS_STRIPBYTECOUNTS = 10,
    TS_PLANARCONFIG = 13,
    TS_GRAYRESPONSEUNIT = 14,
    TS_GRAYRESPONSECURVE = 15,
    TS_RESOLUTIONUNIT = 16,
    TS_PREDICTOR = 18,
    TS_SUBIFDS = 19,
    TS_COLORMAP = 20,
    TS_T4OPTIONS = 21,
    TS_JPEGPROC = 22,
    TS_JPEGIFOFFSET = 23,
    TS_JPEGIFLENGTH = 24,
    TS_JPEGRESTART = 25,
    TS_JPEGQTABLES = 26,
    TS_JPEGDCTABLES = 27,
    TS_JPEGACTABLES = 28,
    TS_YCBCRCOEFFS = 29,
    TS_YCBCRSUBSAMPLING = 30,
    TS_YCBCRPOSITIONING = 31,
    TS_REFBLACKWHITE = 32,
    TS_TILEWIDTH = 33,
    TS_TILELENGTH = 34,
    TS_TILEOFFSETS = 35,      // moved to slot 7 by validation
    TS_TILEBYTECOUNTS = 36,   // moved to slot 10 by validation
    TS_JPEGTABLES = 37,
    // Kept beyond the first slots; a value that cannot be read or
    // converted drops the field, never the directory.
    TS_SAMPLEFORMAT = 38,
    TS_EXTRASAMPLES = 39,
    TS_INKSET = 40,
    TS_XRESOLUTION = 41,
    TS_YRESOLUTION = 42,
    TS_COUNT = 43,
};

// ---- the image record ------------------------------------------------------

// Why an image cannot be decoded, noted where it is refused (Refuse in
// section.h) and handed to the section record.
struct SECTREFUSAL {
    uint16_t wReason;            // FLREASON_*, FLREASON_NONE for none noted
    uint16_t wTag;
    uint32_t dwValue;
    uint64_t qwBytesNeeded;
    const char *pDetail;         // constant text, or null
};

// How the decoded rows of the file become the rows handed to the host,
// worked out when the strip reader opens (PlanRowFormat, rowconv.h).
struct ROWFORMAT {
    uint16_t wConv;              // ROWCONV_*: the conversion of a decoded row
    uint16_t wPlanes;            // planes a row is assembled from: 1, or
                                 // SamplesPerPixel for PlanarConfiguration 2
    uint16_t wFileBits;          // bits of one sample as stored
    uint16_t wFileSamples;       // samples of one pixel as stored
    uint32_t dwPlaneRowBytes;    // bytes of one decoded row of one plane
    uint16_t wOutBits;           // bits per pixel delivered
    uint16_t wOutFlags;          // wImageFlags delivered
    uint16_t wOutSamples;        // samples of one pixel delivered
    uint16_t wStripsPerPlane;    // strips of one plane (separate planes)
    uint32_t dwFlags;            // FLSECT_* of the delivery
};

struct CODEC;

// The band of decoded rows held for a big strip (dwRows 0: strips are
// decoded whole).  Rows are file rows of one plane, counted from the
// strip's first.
struct STRIPBAND {
    uint32_t dwRows;             // rows of a band
    uint32_t dwFirst;            // first row of the band held
    uint32_t dwHeld;             // rows of it held, 0 for none
    uint32_t dwNext;             // strip bytes the codec has given since Begin
    uint32_t dwInFile;           // bytes of the held strip the file holds
    uint8_t bBegun;              // the codec's decoding of the strip held is begun
    uint8_t bEnded;              // and has given every byte the strip's bytes reach
    // For codecs whose place in the strip is their own business but small:
    uint32_t dwCmAt;             // compressed bytes used so far
    uint8_t bDamageTold;         // the strip's damage has been reported
    uint8_t bCmOver;             // the compressed data are over (or broken)
};

// The image's working blocks held locked for the length of one read call
// (ImageBlocksHold, heldblock.h): their handles and memory.  Empty outside
// a call.
constexpr uint16_t HELD_MAX = 10;
struct HELDBLOCKS {
    HGLOBAL h[HELD_MAX];
    void *p[HELD_MAX];
    uint16_t n;
};

struct IMAG {
    uint16_t iFileType;          // byte order code of the file
    uint16_t iVersion;
    TFIELD tf[TS_COUNT];         // the tag slots
    int bStripsOk;
    uint16_t BytesPerRow;        // bytes of one decoded row
    HGLOBAL hRowBuf;             // the row handed to the host
    HGLOBAL hUnStrip;            // decoded strip, or the fax row decoded last
    HGLOBAL hUnStripRef;         // two-dimensional fax: the reference row
    HGLOBAL hCmStrip;            // compressed bytes of the current strip
    uint32_t dwCmStripBlockBytes; // size of the hCmStrip block, kept when it is made
    uint32_t dwCmStripByteCount; // bytes held in hCmStrip
    HGLOBAL hCm2Strip;           // 4096-byte staging block for big strips
    uint16_t CurStrip;           // strip now held, 0xFFFF for none
    HGLOBAL hUnRow;              // predictor: one byte per sample
    HGLOBAL hBuf1;               // predictor: the undone row
    uint16_t nStrips;            // number of strips
    HGLOBAL hDePrivate;          // LZW decoder state
    const uint8_t *lpT2Wlen;     // fax: white code lengths (constant data)
    const uint8_t *lpT2Blen;     // fax: black code lengths (constant data)
    HGLOBAL hWCodeLut;           // fax: white lookup table
    HGLOBAL hBCodeLut;           // fax: black lookup table
    uint32_t FaxNextRow;         // fax: the row the decoding position in the
                                 // position record stands before (strip held)
    uint32_t dwCurStripOffset;   // uncompressed: offset of strip CurStrip
    uint32_t dwCurStripBytes;    // uncompressed: its byte count
    uint64_t qwNoEolFrom;        // T.4: 1 + the bit of the held strip from
                                 // which on it holds no EOL; 0 while not known
    SECTREFUSAL Refusal;         // why the image is refused, if it is
    uint32_t dwDamageFrom;       // first damaged byte of the decoded strip
                                 // held, NO_DAMAGE when it decoded whole
    uint16_t wDamageKind;        // FLDAMAGE_* of that damage
    const CODEC *pCodec;         // decoder of whole strips, null for none
    void *lpCodecState;          // a foreign library's decoder, owned by
                                 // pCodec (opened by its Open, freed by
                                 // its Close)
    ROWFORMAT Fmt;               // decoded rows to delivered rows
    HGLOBAL hConvRow;            // the file's row, all planes, before its
                                 // conversion
    HGLOBAL hZeroRow;            // the delivered row of a file row of zeros
    uint16_t bZeroRowReady;      // set once hZeroRow holds it
    uint32_t dwFileBytes;        // bytes of TIFF data in the file, measured
                                 // when the strip reader opens; 0xFFFFFFFF
                                 // when it cannot be measured
    HELDBLOCKS Held;             // working blocks locked for a read call
    // A tiled image: its strips are its tiles (validation moves the tile
    // fields into the strip slots), RowsPerStrip is the tile length kept to
    // ImageLength, and a "strip" held is a band, one row of tiles.
    uint16_t wTileWidth;         // TileWidth, 0 for an image in strips
    uint16_t wTileLength;        // TileLength: rows of one stored tile
    HGLOBAL hTile;               // where each tile of the band held is in hUnStrip, and its rows there
    uint32_t dwTileBlockBytes;   // size of the hTile block, kept when it is made
    uint32_t dwTileRowsDone;     // fax-coded tiles: rows of the band held decoded so far
    // YCbCr without JPEG and CIE L*a*b* (colorrows.h).
    uint16_t wSubH;              // YCbCr data unit: pixels across, rows down
    uint16_t wSubV;
    HGLOBAL hColorConv;          // the conversion's tables
    // A big strip decoded in turns (codec.h): hUnStrip holds one band of
    // its rows, the codec's state where the decoding of the strip held
    // stands.
    STRIPBAND Band;
    uint64_t qwUnStripBytes;     // size of the hUnStrip block, kept when it is made
    // Separate planes decoded in turns: one record per plane with its
    // codec state and where its decoding stands (strip.cpp); null otherwise.
    HGLOBAL hPlaneTurns;
    uint8_t bConvZero;           // hConvRow holds a file row of zeros (one
                                 // plane, compressed strips): a row of zeros
                                 // again need not clear it
    uint32_t dwRowsReached;      // rows of the strip held (one plane, decoded
                                 // whole) that its bytes reach, set with it
    uint8_t bPlainRows;          // uncompressed rows read as delivered (one
                                 // read each), set when the strip reader opens
    uint8_t bLendRows;           // the strip held lends its rows (RdBCRowLent)
    uint32_t dwLentTo;           // one past the last row of the strip held
                                 // lent to the host (RdBCRowLent), 0 for none
};

constexpr uint32_t NO_DAMAGE = 0xFFFFFFFFu;

constexpr uint16_t NO_STRIP = 0xFFFF;

// ---- the instance ----------------------------------------------------------

static_assert(sizeof(tiff_save_data) == 1636, "the position record is 1636 bytes");
static_assert(offsetof(tiff_save_data, IfdStackCount) == 80);
static_assert(offsetof(tiff_save_data, CurIfdOffset) == 84);
static_assert(offsetof(tiff_save_data, szRef) == 100);
static_assert(sizeof(tagSOBITMAPHEADER) == 20);

constexpr uint16_t IFD_STACK_MAX = 19;  // pushes beyond 19 are dropped
constexpr uint16_t REF_ROW_MAX = 1536;  // bytes of szRef

struct view_tiff_data {
    tiff_save_data save_data;  // the position record
    uint32_t CurIfdOffset;     // directory loaded in Ifd, 0 for none
    uint32_t NextIfdOffset;    // next-directory offset of the loaded one
    VXIOtag *hFile;            // the local file handle of the latest call
    TIFFHDR tfHeader;
    IMAG Ifd;
    uint32_t TiffStart;        // file offset at which the TIFF data begin
    FLSECTIONINFO Section;     // the section record for hosts
    uint32_t SectionRowsSeen;  // rows below this were delivered already
};

struct PROCtag {
    view_tiff_data VwData;
    SORTNStag SoRtns;
    uint32_t User1;
    uint32_t User2;
};

// The first value of a tag slot as an unsigned 16-bit number: the slot's
// default when the file has no such entry.
inline uint16_t Value16(const IMAG *x, uint16_t slot) { return x->tf[slot].val.Tword[0]; }

// True for the CCITT compressions: 2, 3 and 4.
inline bool IsFax(uint16_t c) { return c == COMP_CCITTRLE || c == COMP_CCITT_T4 || c == COMP_CCITT_T6; }

// True for an image in strips of Compression 4, or 3 with T4Options
// present and its bit 0 set: its rows are decoded one by one, each against
// the row before, which a saved position keeps.  (Tiles are decoded whole.)
bool IsTwoDimFax(const IMAG *x);

#endif
