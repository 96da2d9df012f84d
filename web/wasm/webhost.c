/*
 * webhost.c - the host side of the filter inside the WebAssembly module.
 *
 * JavaScript cannot hand the filter function pointers, so this small host,
 * compiled into the module, does what a native host does: it holds the
 * file's bytes in a host file block, installs the output routines, drives
 * the routine table and turns each delivered row into RGBA pixels.  It
 * exports plain functions (fl_*) to JavaScript and tells it of each header,
 * palette and failure through three imported functions.
 *
 * One document (WEBDOC) per open file.  Rows are read in batches: the
 * caller names an RGBA buffer and how many rows it wants; the scan-line
 * break answers nonzero once that many rows have come.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fltiff.h"

#define WEB_EXPORT(name) __attribute__((export_name(#name))) __attribute__((used))
#define WEB_IMPORT(name) __attribute__((import_module("fltiff"), import_name(#name)))

/* Notifications to JavaScript: a section's header (and its palette) has
 * come, or the filter bailed out. */
WEB_IMPORT(header) void JsHeader(uint32_t doc);
WEB_IMPORT(palette) void JsPalette(uint32_t doc, uint32_t count);
WEB_IMPORT(bailout) void JsBailOut(uint32_t doc, uint32_t code);

#define WEB_MAX_PALETTE 65536u   /* 2^16 entries: palette images of up to 16 bits */

/* The host file block over the file's bytes, procedures first. */
typedef struct WEBFILE {
    HOSTFILEtag procs;
    const uint8_t *data;
    uint32_t size;
    uint32_t pos;
} WEBFILE;

/* How a delivered row becomes RGBA. */
enum { CONV_NONE, CONV_BILEVEL, CONV_GREY, CONV_PALETTE, CONV_RGB, CONV_RGBA };

typedef struct WEBDOC {
    WEBFILE file;
    VWRTNStag rtns;
    HPROC proc;
    SOFILE local;
    int streamOpen;
    /* the current section as delivered */
    tagSOBITMAPHEADER header;
    uint32_t paletteCount;
    uint8_t *palette;          /* RGBA, WEB_MAX_PALETTE entries */
    int conv;
    int bits;                  /* bits per sample for CONV_GREY, CONV_PALETTE, CONV_RGB */
    int invert;                /* 0 stands for white */
    uint32_t bilevelLut[256][8];   /* CONV_BILEVEL: the 8 RGBA pixels of each byte */
    uint32_t bailouts;
    uint16_t lastBreak;
    /* the current read call */
    uint8_t *out;              /* RGBA rows, or null to pass rows over */
    uint32_t outStride;
    uint32_t rowsWanted;
    uint32_t rowsDone;
    FLSECTIONINFO info;
    tiff_save_data pos;
} WEBDOC;

/* ---- host file block ---------------------------------------------------- */

static int FileRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    WEBFILE *f = (WEBFILE *)h;
    uint32_t left = f->pos < f->size ? f->size - f->pos : 0;
    uint32_t n = count < left ? count : left;
    if (n) memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    *got = n;
    return n == count ? 0 : -1;
}

static int FileSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    WEBFILE *f = (WEBFILE *)h;
    int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)f->pos : (int64_t)f->size;
    int64_t to = base + offset;
    if (to < 0 || to > (int64_t)UINT32_MAX) return -1;
    f->pos = (uint32_t)to;
    return 0;
}

static int FileTell(HIOFILE h, uint32_t *pos) {
    *pos = ((WEBFILE *)h)->pos;
    return 0;
}

static int FileClose(HIOFILE h) {
    (void)h;
    return 0;
}

/* A file found relative to this one: there is none in a buffer. */
static int FileOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t flags) {
    (void)type;
    (void)spec;
    (void)flags;
    *ph = NULL;
    return -1;
}

/* ---- row conversion ----------------------------------------------------- */

static uint32_t SampleAt(const uint8_t *row, uint32_t rowBytes, uint32_t i, int bits) {
    uint64_t bit = (uint64_t)i * (uint64_t)bits;
    uint32_t v = 0;
    for (int k = 0; k < bits; ++k, ++bit) {
        uint64_t byte = bit >> 3;
        uint32_t b = byte < rowBytes ? (row[byte] >> (7 - (bit & 7))) & 1u : 0u;
        v = (v << 1) | b;
    }
    return v;
}

static uint8_t Scale(uint32_t v, int bits) {
    if (bits == 8) return (uint8_t)v;
    return (uint8_t)(v * 255u / ((1u << bits) - 1u));
}

static void ConvertRow(const WEBDOC *d, const uint8_t *row, uint8_t *o) {
    const uint32_t width = d->header.wImageWidth;
    const uint32_t rowBytes = ((uint32_t)width * d->header.wBitsPerPixel + 7) / 8;
    uint32_t x;
    switch (d->conv) {
    case CONV_BILEVEL:
        for (x = 0; x + 8 <= width; x += 8, o += 32) memcpy(o, d->bilevelLut[row[x >> 3]], 32);
        if (x < width) memcpy(o, d->bilevelLut[row[x >> 3]], (size_t)(width - x) * 4);
        return;
    case CONV_GREY:
        for (x = 0; x < width; ++x, o += 4) {
            uint8_t g = d->bits == 8 ? row[x] : Scale(SampleAt(row, rowBytes, x, d->bits), d->bits);
            if (d->invert) g = (uint8_t)(255 - g);
            o[0] = o[1] = o[2] = g;
            o[3] = 255;
        }
        return;
    case CONV_PALETTE:
        if (d->bits == 8) {
            for (x = 0; x < width; ++x, o += 4) memcpy(o, d->palette + 4u * row[x], 4);
        } else {
            for (x = 0; x < width; ++x, o += 4) memcpy(o, d->palette + 4u * SampleAt(row, rowBytes, x, d->bits), 4);
        }
        return;
    case CONV_RGB:
        if (d->bits == 8) {
            for (x = 0; x < width; ++x, o += 4, row += 3) {
                o[0] = row[0];
                o[1] = row[1];
                o[2] = row[2];
                o[3] = 255;
            }
        } else {
            for (x = 0; x < width; ++x, o += 4) {
                for (int c = 0; c < 3; ++c) o[c] = Scale(SampleAt(row, rowBytes, 3 * x + (uint32_t)c, d->bits), d->bits);
                o[3] = 255;
            }
        }
        return;
    case CONV_RGBA:
        memcpy(o, row, (size_t)width * 4);
        return;
    default:
        memset(o, 0, (size_t)width * 4);
        return;
    }
}

/* How the header's rows become pixels; CONV_NONE when they cannot. */
static void ChooseConversion(WEBDOC *d) {
    const tagSOBITMAPHEADER *h = &d->header;
    const int bpp = h->wBitsPerPixel;
    d->conv = CONV_NONE;
    d->bits = bpp;
    d->invert = (h->wImageFlags & SO_WHITEZERO) != 0;
    if (h->wImageFlags & SO_BILEVEL) {
        if (bpp == 1) {
            /* RGBA in memory order, as little-endian words; a set bit is
             * white unless 0 stands for white */
            const uint32_t set = d->invert ? 0xff000000u : 0xffffffffu;
            const uint32_t clear = d->invert ? 0xffffffffu : 0xff000000u;
            for (int b = 0; b < 256; ++b)
                for (int k = 0; k < 8; ++k) d->bilevelLut[b][k] = (b & (0x80 >> k)) ? set : clear;
            d->conv = CONV_BILEVEL;
        }
    } else if (h->wImageFlags & SO_GRAYSCALE) {
        if (bpp >= 1 && bpp <= 16) d->conv = CONV_GREY;
    } else if (h->wImageFlags & SO_COLORPALETTE) {
        if (bpp >= 1 && bpp <= 16) d->conv = CONV_PALETTE;
    } else if (h->wImageFlags & SO_RGBCOLOR) {
        if (bpp % 3 == 0 && bpp / 3 >= 1 && bpp / 3 <= 16) {
            d->conv = CONV_RGB;
            d->bits = bpp / 3;
        } else if (bpp == 32) {
            d->conv = CONV_RGBA;
        }
    }
}

/* ---- output routines ---------------------------------------------------- */

static uint16_t PutBreak(uint16_t kind, uint32_t value, uint32_t user1, uint32_t user2) {
    (void)value;
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    d->lastBreak = kind;
    return kind == SO_BREAK_SCANLINE && d->rowsDone >= d->rowsWanted ? 1 : 0;
}

static void BailOut(uint16_t code, uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    d->bailouts++;
    JsBailOut(user1, code);
}

static void PutHeader(tagSOBITMAPHEADER *h, uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    d->header = *h;
    ChooseConversion(d);
    JsHeader(user1);
}

static void StartPalette(uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    d->paletteCount = 0;
    memset(d->palette, 0, (size_t)WEB_MAX_PALETTE * 4);
    for (uint32_t i = 0; i < WEB_MAX_PALETTE; ++i) d->palette[4 * i + 3] = 255;
}

static void PutPaletteEntry(uint8_t r, uint8_t g, uint8_t b, uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    if (d->paletteCount >= WEB_MAX_PALETTE) return;
    uint8_t *e = d->palette + 4u * d->paletteCount++;
    e[0] = r;
    e[1] = g;
    e[2] = b;
    e[3] = 255;
}

static void EndPalette(uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    JsPalette(user1, d->paletteCount);
}

static uint16_t PutRow(uint8_t *row, uint32_t user1, uint32_t user2) {
    (void)user2;
    WEBDOC *d = (WEBDOC *)(uintptr_t)user1;
    if (d->out != NULL && d->rowsDone < d->rowsWanted)
        ConvertRow(d, row, d->out + (size_t)d->rowsDone * d->outStride);
    d->rowsDone++;
    return 0;
}

static void InstallRoutines(WEBDOC *d) {
    HPROC p = d->proc;
    d->rtns.SetSoRtn(SO_PUTBREAK, (SOPROC)PutBreak, p);
    d->rtns.SetSoRtn(SO_BAILOUT, (SOPROC)BailOut, p);
    d->rtns.SetSoRtn(SO_PUTBITMAPHEADER, (SOPROC)PutHeader, p);
    d->rtns.SetSoRtn(SO_STARTPALETTE, (SOPROC)StartPalette, p);
    d->rtns.SetSoRtn(SO_PUTPALETTEENTRY, (SOPROC)PutPaletteEntry, p);
    d->rtns.SetSoRtn(SO_ENDPALETTE, (SOPROC)EndPalette, p);
    d->rtns.SetSoRtn(SO_PUTSCANLINEDATA, (SOPROC)PutRow, p);
    d->rtns.SetUser((uint32_t)(uintptr_t)d, 0, p);
}

static void FetchInfo(WEBDOC *d) {
    memset(&d->info, 0, sizeof d->info);
    d->info.dwSize = sizeof d->info;
    if (d->rtns.GetInfo(&d->info, VWINFO_SECTION, d->proc) == 0) d->info.dwSize = 0;
}

/* ---- exports ------------------------------------------------------------ */

WEB_EXPORT(fl_alloc) void *FlAlloc(uint32_t n) { return malloc(n ? n : 1); }
WEB_EXPORT(fl_release) void FlRelease(void *p) { free(p); }

WEB_EXPORT(fl_close) void FlClose(WEBDOC *d) {
    if (d == NULL) return;
    if (d->proc != NULL) {
        if (d->streamOpen) d->rtns.StreamClose(d->local, d->proc);
        if (d->local != NULL) {
            HIOFILE back;
            d->rtns.LocalDown(d->local, &back, d->proc);
        }
        d->rtns.FreeProc(d->proc);
    }
    free(d->palette);
    free(d);
}

/* A document over size bytes at data (which must stay until fl_close).
 * *status is 0 when the file opened as TIFF, 1 when it is not TIFF, 2 when
 * memory ran short; the document is returned only for 0. */
WEB_EXPORT(fl_open) WEBDOC *FlOpen(const uint8_t *data, uint32_t size, int32_t *status) {
    WEBDOC *d = (WEBDOC *)calloc(1, sizeof *d);
    *status = 2;
    if (d == NULL) return NULL;
    d->palette = (uint8_t *)malloc((size_t)WEB_MAX_PALETTE * 4);
    d->file.procs.pClose = FileClose;
    d->file.procs.pRead = FileRead;
    d->file.procs.pSeek = FileSeek;
    d->file.procs.pTell = FileTell;
    d->file.procs.pOpen = FileOpen;
    d->file.data = data;
    d->file.size = size;
    VwGetRtns(&d->rtns, 19);
    d->proc = d->palette ? d->rtns.AllocProc() : NULL;
    if (d->proc != NULL) d->rtns.LocalUp(&d->file.procs, &d->local, d->proc);
    if (d->local == NULL) {
        FlClose(d);
        return NULL;
    }
    InstallRoutines(d);
    SOFILTERINFOtag fi;
    if (d->rtns.StreamOpen(d->local, FI_TIFF, "", &fi, d->proc) != 0) {
        *status = 1;
        FlClose(d);
        return NULL;
    }
    d->streamOpen = 1;
    *status = 0;
    return d;
}

/* Starts the section whose turn it is; 0 when its header came, else 1. */
WEB_EXPORT(fl_section) int32_t FlSection(WEBDOC *d) {
    uint32_t before = d->bailouts;
    memset(&d->header, 0, sizeof d->header);
    d->paletteCount = 0;
    d->conv = CONV_NONE;
    d->lastBreak = 0;
    d->rtns.StreamSection(d->local, d->proc);
    FetchInfo(d);
    return d->bailouts == before && d->header.wStructSize != 0 ? 0 : 1;
}

/* Reads up to count rows of the current section, converting each into
 * out (stride bytes apart) unless out is null.  Returns the number of rows
 * delivered, or -1 when a row failed (the rows before it were delivered:
 * fl_rows_done tells how many). */
WEB_EXPORT(fl_read) int32_t FlRead(WEBDOC *d, uint8_t *out, uint32_t stride, uint32_t count) {
    uint32_t before = d->bailouts;
    d->out = out;
    d->outStride = stride;
    d->rowsWanted = count;
    d->rowsDone = 0;
    while (d->rowsDone < count && d->lastBreak != SO_BREAK_SECTION && d->lastBreak != SO_BREAK_EOF) {
        uint32_t done = d->rowsDone;
        int16_t st = d->rtns.StreamRead(d->local, d->proc);
        if (st != 0 || d->bailouts != before) {
            FetchInfo(d);
            d->out = NULL;
            return -1;
        }
        if (d->rowsDone == done) break;   /* nothing more comes */
    }
    d->out = NULL;
    FetchInfo(d);
    return (int32_t)d->rowsDone;
}

WEB_EXPORT(fl_rows_done) uint32_t FlRowsDone(const WEBDOC *d) { return d->rowsDone; }
WEB_EXPORT(fl_last_break) uint32_t FlLastBreak(const WEBDOC *d) { return d->lastBreak; }
WEB_EXPORT(fl_header) const tagSOBITMAPHEADER *FlHeader(const WEBDOC *d) { return &d->header; }
WEB_EXPORT(fl_palette) const uint8_t *FlPalette(const WEBDOC *d) { return d->palette; }
WEB_EXPORT(fl_can_show) int32_t FlCanShow(const WEBDOC *d) { return d->conv != CONV_NONE; }
WEB_EXPORT(fl_info) const FLSECTIONINFO *FlInfo(const WEBDOC *d) { return &d->info; }
WEB_EXPORT(fl_pos_size) uint32_t FlPosSize(void) { return sizeof(tiff_save_data); }

/* The filter's position, 1636 bytes, for the caller to keep. */
WEB_EXPORT(fl_tell) const tiff_save_data *FlTell(WEBDOC *d) {
    d->rtns.StreamTell(d->local, d->proc);
    d->rtns.GetData(&d->pos, d->proc);
    return &d->pos;
}

/* Returns to a position kept from fl_tell; 0, or 1 when the directory it
 * names could not be set up again.  No header is sent: the caller keeps
 * the section's header with the position.  The read that follows goes on
 * within the section. */
WEB_EXPORT(fl_seek) int32_t FlSeek(WEBDOC *d, const tiff_save_data *pos) {
    uint32_t before = d->bailouts;
    d->rtns.SetData(pos, d->proc);
    d->rtns.StreamSeek(d->local, d->proc);
    d->lastBreak = 0;
    FetchInfo(d);
    return d->bailouts == before ? 0 : 1;
}

/* Header of a section restored by fl_seek: the caller hands back what it
 * kept, so the rows convert as before. */
WEB_EXPORT(fl_set_header) void FlSetHeader(WEBDOC *d, const tagSOBITMAPHEADER *h, uint32_t paletteCount,
                                           const uint8_t *palette) {
    d->header = *h;
    ChooseConversion(d);
    d->paletteCount = paletteCount <= WEB_MAX_PALETTE ? paletteCount : WEB_MAX_PALETTE;
    if (palette != NULL && palette != d->palette) memcpy(d->palette, palette, (size_t)d->paletteCount * 4);
}

/* Moves past the current section without reading its rows: the next
 * queued directory becomes current.  Returns 0, or 1 when none is queued.
 * Also used after a section failed. */
WEB_EXPORT(fl_next_section) int32_t FlNextSection(WEBDOC *d) {
    FlTell(d);
    if (d->pos.IfdStackCount == 0) return 1;
    d->pos.IfdStackCount--;
    d->pos.CurIfdOffset = d->pos.IfdStack[d->pos.IfdStackCount];
    d->pos.CurRow = 0;
    d->pos.dwCmOffset = 0;
    d->pos.wCmBitOffset = 0;
    d->pos.bEndOfData = 0;
    d->rtns.SetData(&d->pos, d->proc);
    d->lastBreak = SO_BREAK_SECTION;
    return 0;
}

/* The directory offset of the section whose turn it is (for a host's
 * loop check). */
WEB_EXPORT(fl_cur_ifd) uint32_t FlCurIfd(WEBDOC *d) {
    FlTell(d);
    return d->pos.CurIfdOffset;
}

/* The JavaScript side (web/fltiff.js) reads these records at these
 * offsets. */
#include <stddef.h>
_Static_assert(sizeof(void *) == 4, "the module is 32-bit WebAssembly");
_Static_assert(sizeof(tagSOBITMAPHEADER) == 20, "bitmap header");
_Static_assert(sizeof(tiff_save_data) == 1636, "position record");
_Static_assert(offsetof(FLSECTIONINFO, qwBytesNeeded) == 16, "section record");
_Static_assert(offsetof(FLSECTIONINFO, szDetail) == 24, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwDirectory) == 104, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwImageWidth) == 112, "section record");
_Static_assert(offsetof(FLSECTIONINFO, wCompression) == 120, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwXResNum) == 140, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwTileWidth) == 156, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwRowsDamaged) == 164, "section record");
_Static_assert(offsetof(FLSECTIONINFO, wDamage) == 176, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwRowsHeldBack) == 180, "section record");
_Static_assert(offsetof(FLSECTIONINFO, dwDirsDropped) == 184, "section record");
