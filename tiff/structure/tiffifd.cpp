// The image record: loading one image directory into its tag slots, the
// values of the LONG slots, and releasing everything the record holds.

#include <cstring>

#include "flblock.h"
#include "tiffstrip.h"
#include "section.h"
#include "tiffstru.h"

namespace {

// The slot table: the tag kept in each slot and the type it is held in.
// Slots 11, 12 and 17 keep nothing.
struct SlotDef {
    bool used;
    uint16_t tag;
    uint16_t type;
};

constexpr SlotDef kSlots[TS_COUNT] = {
    {true, 254, TT_LONG},       // 0 NewSubfileType
    {true, 256, TT_SHORT},      // 1 ImageWidth
    {true, 257, TT_SHORT},      // 2 ImageLength
    {true, 258, TT_SHORT},      // 3 BitsPerSample
    {true, 259, TT_SHORT},      // 4 Compression
    {true, 262, TT_SHORT},      // 5 PhotometricInterpretation
    {true, 266, TT_SHORT},      // 6 FillOrder
    {true, 273, TT_LONG},       // 7 StripOffsets
    {true, 277, TT_SHORT},      // 8 SamplesPerPixel
    {true, 278, TT_SHORT},      // 9 RowsPerStrip
    {true, 279, TT_LONG},       // 10 StripByteCounts
    {false, 0, 0},              // 11
    {false, 0, 0},              // 12
    {true, 284, TT_SHORT},      // 13 PlanarConfiguration
    {true, 290, TT_SHORT},      // 14 GrayResponseUnit
    {true, 291, TT_SHORT},      // 15 GrayResponseCurve
    {true, 296, TT_SHORT},      // 16 ResolutionUnit
    {false, 0, 0},              // 17
    {true, 317, TT_SHORT},      // 18 Predictor
    {true, 330, TT_LONG},       // 19 SubIFDs
    {true, 320, TT_SHORT},      // 20 ColorMap
    {true, 292, TT_LONG},       // 21 T4Options
    {true, 512, TT_SHORT},      // 22 JPEGProc
    {true, 513, TT_LONG},       // 23 JPEGInterchangeFormat
    {true, 514, TT_LONG},       // 24 JPEGInterchangeFormatLength
    {true, 515, TT_SHORT},      // 25 JPEGRestartInterval
    {true, 519, TT_LONG},       // 26 JPEGQTables
    {true, 520, TT_LONG},       // 27 JPEGDCTables
    {true, 521, TT_LONG},       // 28 JPEGACTables
    {true, 529, TT_RATIONAL},   // 29 YCbCrCoefficients
    {true, 530, TT_SHORT},      // 30 YCbCrSubSampling
    {true, 531, TT_SHORT},      // 31 YCbCrPositioning
    {true, 532, TT_RATIONAL},   // 32 ReferenceBlackWhite (see SlotType)
    {true, TAG_TILEWIDTH, TT_LONG},       // 33
    {true, TAG_TILELENGTH, TT_LONG},      // 34
    {true, TAG_TILEOFFSETS, TT_LONG},     // 35
    {true, TAG_TILEBYTECOUNTS, TT_LONG},  // 36
    {true, TAG_JPEGTABLES, TT_UNDEFINED}, // 37 (see SlotType)
    {true, 339, TT_SHORT},      // 38 SampleFormat
    {true, 338, TT_SHORT},      // 39 ExtraSamples
    {true, 332, TT_SHORT},      // 40 InkSet
    {true, 282, TT_RATIONAL},   // 41 XResolution
    {true, 283, TT_RATIONAL},   // 42 YResolution
};

// Slots from here on were added to the first table: a field of theirs
// that cannot be read or converted is dropped, and the directory loads as
// it did when such tags were not kept.
constexpr int kFirstOptionalSlot = TS_SAMPLEFORMAT;

int SlotOf(uint16_t tag) {
    for (int i = 0; i < TS_COUNT; i++) {
        if (kSlots[i].used && kSlots[i].tag == tag) return i;
    }
    return -1;
}

bool IsOptionalTag(uint16_t tag) { return SlotOf(tag) >= kFirstOptionalSlot; }

// ReferenceBlackWhite is RATIONAL by the standard and is kept as stored;
// a file that writes it as an integer type has it held as LONG.
uint16_t SlotType(int slot, uint16_t stored) {
    if (slot == TS_REFBLACKWHITE && stored != TT_RATIONAL) return TT_LONG;
    // A resolution written as a whole number is kept as one.
    if ((slot == TS_XRESOLUTION || slot == TS_YRESOLUTION) && stored != TT_RATIONAL) return TT_LONG;
    // JPEGTables are bytes, kept as the file types them; the JPEG codec
    // takes them from a BYTE or UNDEFINED field only.
    if (slot == TS_JPEGTABLES) return stored;
    // Tile fields of a type that is no number are kept as they are, so that
    // they fail nothing; validation then does not take the image as tiled.
    const bool number = stored == TT_BYTE || stored == TT_SHORT || stored == TT_LONG || stored == TT_IFD ||
                        stored == TT_LONG8 || stored == TT_IFD8;
    if (slot >= TS_TILEWIDTH && slot <= TS_TILEBYTECOUNTS && !number) return stored;
    return kSlots[slot].type;
}

void ReleaseField(TFIELD *f) {
    if (f->Talloc && f->Thandle) GlobalFree(f->Thandle);
    f->Talloc = 0;
    f->Thandle = nullptr;
    f->Tbytes = 0;
}

}  // namespace

void InitImag(IMAG *p) {
    std::memset(p, 0, sizeof *p);
    p->iFileType = ORDER_II;
    // The defaults of the slots a directory may leave out.
    p->tf[TS_BITSPERSAMPLE].val.Tword[0] = 1;
    p->tf[TS_COMPRESSION].val.Tword[0] = COMP_NONE;
    p->tf[TS_PHOTOMETRIC].val.Tword[0] = PHOTO_WHITEISZERO;
    p->tf[TS_SAMPLESPERPIXEL].val.Tword[0] = 1;
    p->tf[TS_ROWSPERSTRIP].val.Tword[0] = 65535;
    p->tf[TS_PREDICTOR].val.Tword[0] = PRED_NONE;
    p->dwDamageFrom = NO_DAMAGE;
}

int16_t NicefyTField(TFIELD *pTF, IMAG *x) {
    const int slot = SlotOf(pTF->Ttag);
    if (slot < 0) {
        ReleaseField(pTF);
        pTF->Texists = 0;
        return ST_OK;
    }
    int16_t st = TypeConvert(pTF, SlotType(slot, pTF->Ttype));
    if (st != ST_OK && slot >= kFirstOptionalSlot) {
        ReleaseField(pTF);
        pTF->Texists = 0;
        return ST_OK;
    }
    if (st != ST_OK) return st;
    pTF->Texists = 1;
    // A later entry of the same tag replaces the earlier one.
    ReleaseField(&x->tf[slot]);
    x->tf[slot] = *pTF;
    return ST_OK;
}

int16_t GtIfdInfo(PROCtag *hProc, uint32_t pos, uint16_t ByteOrder, uint16_t Version, IMAG *x) {
    view_tiff_data &vd = hProc->VwData;
    vd.NextIfdOffset = 0;
    InitImag(x);
    x->iFileType = ByteOrder;
    x->iVersion = Version;

    // A BigTIFF directory: an 8-byte entry count, 20-byte entries and an
    // 8-byte next-directory offset.  One the host cannot seek to is beyond
    // what this filter reaches.
    const bool big = Version == HDR_VERSION_BIG;
    const uint32_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, nextBytes = big ? 8 : 4;
    if (big && static_cast<uint64_t>(vd.TiffStart) + pos + countBytes > HOST_SEEK_REACH)
        return Refuse(x, ST_IOERR, FLREASON_LIMIT, 0, pos, "directory beyond 2 GiB");

    uint16_t count = 0;
    int16_t st = ST_OK;
    if (big) {
        uint64_t qw = 0;
        st = GtData(hProc, ByteOrder, pos, 1, TT_LONG8, &qw);
        if (st != ST_OK) return st;
        if (qw > 0xFFFF) return Refuse(x, ST_IOERR, FLREASON_DIRECTORY, 0, Offset32(qw), "entry count");
        count = static_cast<uint16_t>(qw);
    } else {
        st = GtData(hProc, ByteOrder, pos, 1, TT_SHORT, &count);
        if (st != ST_OK) return st;
    }

    // The entries must lie inside the file; the next-directory offset after
    // them is looked for only where all four of its bytes are there.  A
    // file that cannot be measured is bounded by its reads alone.
    uint32_t measured = 0;
    const uint64_t fileSize = GtTiffFileSize(hProc, &measured) == ST_OK ? measured : 0xFFFFFFFFull;
    const uint64_t entriesEnd = static_cast<uint64_t>(pos) + countBytes + uint64_t{entryBytes} * count;
    if (entriesEnd > fileSize) return ST_IOERR;

    for (uint16_t i = 0; i < count && st == ST_OK; i++) {
        const uint32_t at = pos + countBytes + entryBytes * i;
        DIRENTRY de{};
        st = GtTiffEntry(hProc, ByteOrder, at, &de, big);
        if (st != ST_OK) break;
        // A tag the record does not keep is passed over unread: its values
        // can neither fail the directory nor cost a block.
        const int slot = SlotOf(de.deTag);
        if (slot < 0) continue;
        TFIELD f{};
        st = FillTField(hProc, ByteOrder, &de, at, &f);
        if (st != ST_OK && IsOptionalTag(de.deTag)) {
            ReleaseField(&f);
            st = ST_OK;
            continue;
        }
        if (st == ST_OK) {
            st = NicefyTField(&f, x);
            if (st != ST_OK) ReleaseField(&f);
        }
        // The tile and JPEG table fields matter only to the images that use
        // them: values that cannot be read or held fail no directory, the
        // field counts as absent (an image in strips then loads as it did
        // before these fields were kept).  Running out of memory still fails.
        if (slot >= TS_TILEWIDTH && (st == ST_IOERR || st == ST_UNSUPPORTED)) st = ST_OK;
    }

    // The entry count fixes where the next-directory offset stands, so it is
    // found even when an entry failed: the pages after a bad one stay
    // reachable.
    uint32_t NextIFD = 0;
    if (big) {
        // A next directory beyond the host's reach is queued all the same:
        // it is reported as failed in its turn, not silently lost.
        uint64_t qw = 0;
        if (entriesEnd + nextBytes <= fileSize &&
            GtData(hProc, ByteOrder, static_cast<uint32_t>(entriesEnd), 1, TT_LONG8, &qw) == ST_OK && qw != 0) {
            NextIFD = Offset32(qw);
            uint16_t Dummy = 0;
            if (vd.TiffStart + qw > HOST_SEEK_REACH || GtData(hProc, ByteOrder, NextIFD, 1, TT_SHORT, &Dummy) == ST_OK)
                vd.NextIfdOffset = NextIFD;
        }
    } else if (entriesEnd + nextBytes <= fileSize &&
               GtData(hProc, ByteOrder, static_cast<uint32_t>(entriesEnd), 1, TT_LONG, &NextIFD) == ST_OK) {
        uint16_t Dummy = 0;
        if (GtData(hProc, ByteOrder, NextIFD, 1, TT_SHORT, &Dummy) == ST_OK) vd.NextIfdOffset = NextIFD;
    }
    if (st != ST_OK) return st;
    return CheckTiffAt(x, vd.hFile, vd.TiffStart);
}

uint32_t GetTagValue(IMAG *x, uint16_t wTag, uint16_t wOffset) {
    if (!x->tf[TS_STRIPOFFSETS].Texists) return 0;
    if (wTag >= TS_COUNT) return 0;
    const TFIELD &f = x->tf[wTag];
    if (wOffset >= f.Tlength) return 0;
    if (f.Talloc) {
        GlobalLockGuard<uint8_t> lock(f.Thandle);
        if (!lock) return 0;
        if ((static_cast<size_t>(wOffset) + 1) * 4 > f.Tbytes) return 0;
        uint32_t v;
        std::memcpy(&v, lock.get() + 4 * static_cast<size_t>(wOffset), 4);
        return v;
    }
    // Without a block the field holds its single value in val.
    return wOffset == 0 ? f.val.Tdword : 0;
}

void CloseImag(IMAG *p) {
    for (TFIELD &f : p->tf) {
        if (f.Talloc) {
            ReleaseField(&f);
            f.Texists = 0;
        }
    }
    // The strip reader's blocks, released where they are made.
    ReleaseStripBlocks(p);
}
