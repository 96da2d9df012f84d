/*
 * jpegdec.c - the libjpeg side of JPEG decoding.
 *
 * One record holds everything libjpeg needs across calls (FLJPEGDEC): the
 * decompressor, an error manager whose exit jumps back to the entry that
 * called libjpeg (each entry sets its own jump), a source manager over the
 * table stream and then the data stream, and a memory manager of its own.
 * Nothing a jump skips owns anything: the records are plain fields, and
 * the memory is the pools' lists, released when the decompressor is
 * destroyed.
 *
 * The memory manager: libjpeg's methods for small and large objects, sample
 * and block arrays and the whole-image ("virtual") arrays are replaced by
 * routines that take blocks from the platform layer, so libjpeg's memory is
 * counted with the filter's and bounded by the decompressor's budget.
 * Objects are aligned to 32 bytes and sample rows are rounded up to 64, as
 * libjpeg's own manager gives them: its SIMD routines work in whole vectors
 * and may run on into that padding.  A virtual array is held whole (there
 * is no backing store), zeroed when it is made.  What libjpeg allocates
 * while its decompressor is made, before the methods are replaced (a few
 * hundred bytes), stays in its own pools.
 */
#include "jpegdec.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>

#include "flplat.h"

#define FLJPEG_ALIGN 32          /* every object starts on this boundary */
#define FLJPEG_SAMPLE_ROUND 64   /* sample rows are rounded up to this many samples */
#define FLJPEG_CHUNK 16384       /* small objects are cut from chunks of this size */
#define FLJPEG_ROWS_PER_CALL 16  /* libjpeg is asked for rows up to the next multiple of this */
#define FLJPEG_OVERCLAIM 9999    /* out of budget, not of FLJPEG_MEMORY_MAX: the stream claims more than it holds */

typedef struct {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    int bWarned;
    JDIMENSION nWarnRow;    /* output_scanline at the first warning */
} FLJPEGERR;

typedef struct {
    struct jpeg_source_mgr pub;
    int bShort;             /* the stream ended before libjpeg was done */
} FLJPEGSRC;

/* One block of the platform layer: its header, then the objects. */
typedef struct FLJPEGBLK {
    struct FLJPEGBLK *next;
    HGLOBAL h;
    size_t bytes;
} FLJPEGBLK;

/* A whole-image array: sample rows or block rows, made by Realize. */
typedef struct FLJPEGVIRT {
    struct FLJPEGVIRT *next;
    JSAMPARRAY sRows;       /* sample rows, once made (sample arrays) */
    JBLOCKARRAY bRows;      /* block rows, once made (block arrays) */
    JDIMENSION nRows;
    JDIMENSION nPerRow;     /* samples or blocks in a row */
    JDIMENSION nMaxAccess;
    int bBlocks;
} FLJPEGVIRT;

typedef struct {
    FLJPEGBLK *blocks[JPOOL_NUMPOOLS];
    char *chunkAt[JPOOL_NUMPOOLS];      /* the free part of the pool's chunk */
    size_t chunkLeft[JPOOL_NUMPOOLS];
    FLJPEGVIRT *virt;                   /* requested, in the image pool */
    size_t held, peak, budget;
    void (*free_pool)(j_common_ptr c, int pool);  /* libjpeg's own */
    void (*self_destruct)(j_common_ptr c);
} FLJPEGMEM;

struct FLJPEGDEC {
    struct jpeg_decompress_struct cinfo;
    FLJPEGERR err;
    FLJPEGSRC src;
    FLJPEGMEM mem;
    HGLOBAL hSelf;          /* the block this record lives in, or null */
    int bLive;              /* the decompressor exists */
    int bOver;              /* no more rows will come */
    size_t cbRow;
    uint32_t nRows;         /* rows wanted */
    uint32_t nRowsOut;      /* rows the stream gives of them */
    uint32_t nCall;         /* rows of the present FlJpegNext written */
    size_t nSrcAt;          /* place in the data stream between calls */
    HGLOBAL hCarry;         /* rows of a call that went past the rows asked for */
    uint8_t *pCarry;
    uint32_t nCarryAt, nCarryLeft;
    uint32_t nRowsDone, nFirstSuspect;
    int iResult;
};

static const JOCTET kFakeEoi[2] = {0xFF, (JOCTET)JPEG_EOI};

/* ---- errors and messages ---- */

static void ErrorExit(j_common_ptr c) {
    FLJPEGERR *err = (FLJPEGERR *)c->err;
    longjmp(err->jump, 1);
}

/* Warnings (level < 0) mark where the data went wrong; traces are dropped.
 * Nothing is printed. */
static void EmitMessage(j_common_ptr c, int level) {
    FLJPEGERR *err = (FLJPEGERR *)c->err;
    if (level >= 0) return;
    err->pub.num_warnings++;
    if (!err->bWarned) {
        err->bWarned = 1;
        err->nWarnRow = c->is_decompressor ? ((j_decompress_ptr)c)->output_scanline : 0;
    }
}

static void OutputMessage(j_common_ptr c) { (void)c; }

/* ---- the source: all in memory ---- */

static void InitSource(j_decompress_ptr c) { (void)c; }

/* The stream is all in memory: asked for more, it has ended.  An end of
 * image marker lets libjpeg finish what it has (the rest of the rows come
 * out grey), and the warning marks the rows from here as suspect. */
static boolean FillInputBuffer(j_decompress_ptr c) {
    FLJPEGSRC *src = (FLJPEGSRC *)c->src;
    src->bShort = 1;
    WARNMS(c, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kFakeEoi;
    src->pub.bytes_in_buffer = sizeof kFakeEoi;
    return TRUE;
}

static void SkipInputData(j_decompress_ptr c, long n) {
    FLJPEGSRC *src = (FLJPEGSRC *)c->src;
    if (n <= 0) return;
    while ((size_t)n > src->pub.bytes_in_buffer) {
        n -= (long)src->pub.bytes_in_buffer;
        FillInputBuffer(c);
    }
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= (size_t)n;
}

static void TermSource(j_decompress_ptr c) { (void)c; }

static void UseBytes(FLJPEGSRC *src, const uint8_t *p, size_t n) {
    src->pub.next_input_byte = p;
    src->pub.bytes_in_buffer = n;
    src->bShort = 0;
}

/* ---- the memory manager ---- */

static FLJPEGMEM *MemOf(j_common_ptr c) { return &((FLJPEGDEC *)c->client_data)->mem; }

static size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

/* Out of the budget with `need` bytes held: a stream that needs no more
 * than FLJPEG_MEMORY_MAX claims more than its bytes can hold (damaged);
 * beyond it, libjpeg is out of memory. */
static void OverBudget(j_common_ptr c, uint64_t need) {
    ERREXIT1(c, JERR_OUT_OF_MEMORY, need <= FLJPEG_MEMORY_MAX ? FLJPEG_OVERCLAIM : 100);
}

/* A new block of at least `bytes` usable bytes for the pool, its objects'
 * room aligned; never returns without one (libjpeg's allocators do not). */
static void *TakeBlock(j_common_ptr c, int pool, size_t bytes, int zero) {
    FLJPEGMEM *m = MemOf(c);
    FLJPEGBLK *b;
    HGLOBAL h;
    size_t total;
    uintptr_t at;
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) ERREXIT1(c, JERR_BAD_POOL_ID, pool);
    if (bytes > m->budget) OverBudget(c, (uint64_t)m->held + bytes);
    total = sizeof(FLJPEGBLK) + FLJPEG_ALIGN + bytes;
    if (total > m->budget - m->held) OverBudget(c, (uint64_t)m->held + total);
    h = GlobalAlloc(zero ? GPTR : GMEM_FIXED, total);
    if (h == NULL) ERREXIT1(c, JERR_OUT_OF_MEMORY, 102);
    b = (FLJPEGBLK *)GlobalLock(h);
    if (b == NULL) {
        GlobalFree(h);
        ERREXIT1(c, JERR_OUT_OF_MEMORY, 103);
    }
    b->h = h;
    b->bytes = total;
    b->next = m->blocks[pool];
    m->blocks[pool] = b;
    m->held += total;
    if (m->held > m->peak) m->peak = m->held;
    at = (uintptr_t)(b + 1);
    at = (at + FLJPEG_ALIGN - 1) / FLJPEG_ALIGN * FLJPEG_ALIGN;
    return (void *)at;
}

static void FreeBlocks(FLJPEGMEM *m, int pool) {
    FLJPEGBLK *b = m->blocks[pool];
    while (b != NULL) {
        FLJPEGBLK *next = b->next;
        HGLOBAL h = b->h;
        m->held -= b->bytes;
        GlobalUnlock(h);
        GlobalFree(h);
        b = next;
    }
    m->blocks[pool] = NULL;
    m->chunkAt[pool] = NULL;
    m->chunkLeft[pool] = 0;
    if (pool == JPOOL_IMAGE) m->virt = NULL;
}

static void *AllocSmall(j_common_ptr c, int pool, size_t n) {
    FLJPEGMEM *m = MemOf(c);
    void *p;
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) ERREXIT1(c, JERR_BAD_POOL_ID, pool);
    if (n > m->budget) OverBudget(c, (uint64_t)m->held + n);
    n = RoundUp(n == 0 ? 1 : n, FLJPEG_ALIGN);
    if (n > FLJPEG_CHUNK / 4) return TakeBlock(c, pool, n, 0);
    if (m->chunkLeft[pool] < n) {
        m->chunkAt[pool] = (char *)TakeBlock(c, pool, FLJPEG_CHUNK, 0);
        m->chunkLeft[pool] = FLJPEG_CHUNK;
    }
    p = m->chunkAt[pool];
    m->chunkAt[pool] += n;
    m->chunkLeft[pool] -= n;
    return p;
}

static void *AllocLarge(j_common_ptr c, int pool, size_t n) {
    if (n > MemOf(c)->budget) OverBudget(c, (uint64_t)MemOf(c)->held + n);
    return TakeBlock(c, pool, RoundUp(n == 0 ? 1 : n, FLJPEG_ALIGN), 0);
}

static JSAMPARRAY MakeSampleRows(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION nRows, int zero) {
    FLJPEGMEM *m = MemOf(c);
    JSAMPARRAY rows;
    char *data;
    JDIMENSION i;
    size_t rowBytes = RoundUp((size_t)perRow, FLJPEG_SAMPLE_ROUND) * sizeof(JSAMPLE);
    if (rowBytes != 0 && nRows > m->budget / rowBytes) OverBudget(c, (uint64_t)m->held + (uint64_t)rowBytes * nRows);
    rows = (JSAMPARRAY)AllocSmall(c, pool, (size_t)nRows * sizeof(JSAMPROW));
    data = (char *)TakeBlock(c, pool, rowBytes * nRows, zero);
    for (i = 0; i < nRows; i++) rows[i] = (JSAMPROW)(data + (size_t)i * rowBytes);
    return rows;
}

static JBLOCKARRAY MakeBlockRows(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION nRows, int zero) {
    FLJPEGMEM *m = MemOf(c);
    JBLOCKARRAY rows;
    char *data;
    JDIMENSION i;
    size_t rowBytes = (size_t)perRow * sizeof(JBLOCK);
    if (rowBytes != 0 && nRows > m->budget / rowBytes) OverBudget(c, (uint64_t)m->held + (uint64_t)rowBytes * nRows);
    rows = (JBLOCKARRAY)AllocSmall(c, pool, (size_t)nRows * sizeof(JBLOCKROW));
    data = (char *)TakeBlock(c, pool, rowBytes * nRows, zero);
    for (i = 0; i < nRows; i++) rows[i] = (JBLOCKROW)(data + (size_t)i * rowBytes);
    return rows;
}

static JSAMPARRAY AllocSarray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION nRows) {
    return MakeSampleRows(c, pool, perRow, nRows, 0);
}

static JBLOCKARRAY AllocBarray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION nRows) {
    return MakeBlockRows(c, pool, perRow, nRows, 0);
}

static FLJPEGVIRT *RequestVirt(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION nRows, JDIMENSION maxAccess,
                               int blocks) {
    FLJPEGMEM *m = MemOf(c);
    FLJPEGVIRT *v;
    if (pool != JPOOL_IMAGE) ERREXIT1(c, JERR_BAD_POOL_ID, pool);
    v = (FLJPEGVIRT *)AllocSmall(c, JPOOL_IMAGE, sizeof(FLJPEGVIRT));
    memset(v, 0, sizeof *v);
    v->nRows = nRows;
    v->nPerRow = perRow;
    v->nMaxAccess = maxAccess;
    v->bBlocks = blocks;
    v->next = m->virt;
    m->virt = v;
    return v;
}

/* Whether pre-zeroing is asked for or not, the arrays are zeroed. */
static jvirt_sarray_ptr RequestVirtSarray(j_common_ptr c, int pool, boolean preZero, JDIMENSION perRow,
                                          JDIMENSION nRows, JDIMENSION maxAccess) {
    (void)preZero;
    return (jvirt_sarray_ptr)RequestVirt(c, pool, perRow, nRows, maxAccess, 0);
}

static jvirt_barray_ptr RequestVirtBarray(j_common_ptr c, int pool, boolean preZero, JDIMENSION perRow,
                                          JDIMENSION nRows, JDIMENSION maxAccess) {
    (void)preZero;
    return (jvirt_barray_ptr)RequestVirt(c, pool, perRow, nRows, maxAccess, 1);
}

/* The arrays not made yet, whole; their sum within the budget first, so
 * that a stream that needs too much takes nothing. */
static void RealizeVirtArrays(j_common_ptr c) {
    FLJPEGMEM *m = MemOf(c);
    FLJPEGVIRT *v;
    uint64_t need = 0;
    for (v = m->virt; v != NULL; v = v->next) {
        if (v->sRows != NULL || v->bRows != NULL) continue;
        need += (uint64_t)v->nRows * (v->bBlocks ? (uint64_t)v->nPerRow * sizeof(JBLOCK)
                                                 : RoundUp((size_t)v->nPerRow, FLJPEG_SAMPLE_ROUND));
    }
    if (need > m->budget - m->held) OverBudget(c, m->held + need);
    for (v = m->virt; v != NULL; v = v->next) {
        if (v->sRows != NULL || v->bRows != NULL) continue;
        if (v->bBlocks)
            v->bRows = MakeBlockRows(c, JPOOL_IMAGE, v->nPerRow, v->nRows, 1);
        else
            v->sRows = MakeSampleRows(c, JPOOL_IMAGE, v->nPerRow, v->nRows, 1);
    }
}

static int BadAccess(const FLJPEGVIRT *v, JDIMENSION from, JDIMENSION n) {
    return (uint64_t)from + n > v->nRows || n > v->nMaxAccess;
}

static JSAMPARRAY AccessVirtSarray(j_common_ptr c, jvirt_sarray_ptr p, JDIMENSION from, JDIMENSION n,
                                   boolean writable) {
    FLJPEGVIRT *v = (FLJPEGVIRT *)p;
    (void)writable;
    if (v->sRows == NULL || BadAccess(v, from, n)) ERREXIT(c, JERR_BAD_VIRTUAL_ACCESS);
    return v->sRows + from;
}

static JBLOCKARRAY AccessVirtBarray(j_common_ptr c, jvirt_barray_ptr p, JDIMENSION from, JDIMENSION n,
                                    boolean writable) {
    FLJPEGVIRT *v = (FLJPEGVIRT *)p;
    (void)writable;
    if (v->bRows == NULL || BadAccess(v, from, n)) ERREXIT(c, JERR_BAD_VIRTUAL_ACCESS);
    return v->bRows + from;
}

static void FreePool(j_common_ptr c, int pool) {
    FLJPEGMEM *m = MemOf(c);
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) ERREXIT1(c, JERR_BAD_POOL_ID, pool);
    FreeBlocks(m, pool);
    m->free_pool(c, pool);
}

static void SelfDestruct(j_common_ptr c) {
    FLJPEGMEM *m = MemOf(c);
    int pool;
    for (pool = JPOOL_NUMPOOLS - 1; pool >= JPOOL_PERMANENT; pool--) FreeBlocks(m, pool);
    m->self_destruct(c);
}

/* libjpeg's methods replaced by ours; its own free routines are kept for
 * what it allocated before. */
static void UseOwnMemory(FLJPEGDEC *d) {
    struct jpeg_memory_mgr *mm = d->cinfo.mem;
    d->mem.free_pool = mm->free_pool;
    d->mem.self_destruct = mm->self_destruct;
    mm->alloc_small = AllocSmall;
    mm->alloc_large = AllocLarge;
    mm->alloc_sarray = AllocSarray;
    mm->alloc_barray = AllocBarray;
    mm->request_virt_sarray = RequestVirtSarray;
    mm->request_virt_barray = RequestVirtBarray;
    mm->realize_virt_arrays = RealizeVirtArrays;
    mm->access_virt_sarray = AccessVirtSarray;
    mm->access_virt_barray = AccessVirtBarray;
    mm->free_pool = FreePool;
    mm->self_destruct = SelfDestruct;
    mm->max_memory_to_use = (long)d->mem.budget;
}

size_t FlJpegBudget(const FLJPEGJOB *job) {
    const uint64_t b = (uint64_t)FLJPEG_MEMORY_FIXED + (uint64_t)FLJPEG_MEMORY_ROWS * job->nWidth * job->nComps +
                       (uint64_t)FLJPEG_MEMORY_PER_BYTE * ((uint64_t)job->cbData + job->cbTables);
    return b < FLJPEG_MEMORY_MAX ? (size_t)b : FLJPEG_MEMORY_MAX;
}

/* ---- decoding ---- */

/* libjpeg decodes ahead by up to two rows of MCUs (context for smooth
 * upsampling): the rows of those before a warning may already carry the
 * damage. */
static void NoteWarning(FLJPEGDEC *d) {
    JDIMENSION mcuRows, at;
    if (!d->err.bWarned) return;
    mcuRows = (JDIMENSION)d->cinfo.max_v_samp_factor * DCTSIZE;
    at = mcuRows != 0 ? d->err.nWarnRow / mcuRows * mcuRows : 0;
    at = at >= 2 * mcuRows ? at - 2 * mcuRows : 0;
    if (at < d->nFirstSuspect) d->nFirstSuspect = at;
}

static void Destroy(FLJPEGDEC *d) {
    if (d->bLive) jpeg_destroy_decompress(&d->cinfo);
    d->bLive = 0;
}

/* No more rows will come: the results are final. */
static void Conclude(FLJPEGDEC *d) {
    NoteWarning(d);
    if (d->nRowsDone < d->nFirstSuspect) d->nFirstSuspect = d->nRowsDone;
    if (d->iResult == FLJPEG_OK && (d->nRowsDone != d->nRows || d->err.bWarned)) d->iResult = FLJPEG_DAMAGED;
    d->bOver = 1;
    /* The rest of the stream is not needed: destroying aborts it. */
    Destroy(d);
}

/* Back from libjpeg's error exit: the rows decoded so far stand. */
static void Failed(FLJPEGDEC *d) {
    const int code = d->err.pub.msg_code;
    if (code == JERR_OUT_OF_MEMORY && d->err.pub.msg_parm.i[0] == FLJPEG_OVERCLAIM)
        d->iResult = FLJPEG_DAMAGED;
    else if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)
        d->iResult = FLJPEG_NOMEM;
    else if (d->iResult == FLJPEG_OK)
        d->iResult = FLJPEG_DAMAGED;
    Conclude(d);
}

static void Tell(const FLJPEGDEC *d, FLJPEGJOB *job) {
    job->nRowsDone = d->nRowsDone;
    job->nFirstSuspect = d->nFirstSuspect;
    job->iResult = d->iResult;
    if (d->err.bWarned && job->iResult == FLJPEG_OK) job->iResult = FLJPEG_DAMAGED;
}

/* Where the source stands, as an offset into the data stream. */
static void KeepPlace(FLJPEGDEC *d, const FLJPEGJOB *job) {
    if (d->bLive && !d->src.bShort) d->nSrcAt = (size_t)(d->src.pub.next_input_byte - job->pData);
}

static void Mismatch(FLJPEGDEC *d) {
    d->iResult = FLJPEG_MISMATCH;
    d->nFirstSuspect = 0;
    Conclude(d);
}

static void FreeCarry(FLJPEGDEC *d) {
    if (d->hCarry != NULL) {
        GlobalUnlock(d->hCarry);
        GlobalFree(d->hCarry);
    }
    d->hCarry = NULL;
    d->pCarry = NULL;
    d->nCarryAt = d->nCarryLeft = 0;
}

/* Room for the rows of one call, made when a call first goes past the
 * rows asked for. */
static int HaveCarry(FLJPEGDEC *d) {
    if (d->pCarry != NULL) return 1;
    d->hCarry = GlobalAlloc(GMEM_FIXED, (size_t)FLJPEG_ROWS_PER_CALL * d->cbRow);
    if (d->hCarry == NULL) return 0;
    d->pCarry = (uint8_t *)GlobalLock(d->hCarry);
    if (d->pCarry == NULL) FreeCarry(d);
    return d->pCarry != NULL;
}

void FlJpegBegin(FLJPEGDEC *d, FLJPEGJOB *job) {
    HGLOBAL hSelf = d->hSelf;
    FlJpegEnd(d);
    memset(d, 0, sizeof *d);
    d->hSelf = hSelf;
    d->cbRow = job->cbRow;
    d->nRows = job->nRows;
    d->nFirstSuspect = job->nRows;
    d->iResult = FLJPEG_OK;
    d->mem.budget = FlJpegBudget(job);

    d->cinfo.err = jpeg_std_error(&d->err.pub);
    d->err.pub.error_exit = ErrorExit;
    d->err.pub.emit_message = EmitMessage;
    d->err.pub.output_message = OutputMessage;

    if (setjmp(d->err.jump)) {
        Failed(d);
        Tell(d, job);
        return;
    }
    /* Live from here: a failure while it is made destroys what there is
     * (nothing, while cinfo.mem is still null). */
    d->bLive = 1;
    d->cinfo.client_data = d;
    jpeg_create_decompress(&d->cinfo);
    d->cinfo.client_data = d;
    UseOwnMemory(d);
    d->src.pub.init_source = InitSource;
    d->src.pub.fill_input_buffer = FillInputBuffer;
    d->src.pub.skip_input_data = SkipInputData;
    d->src.pub.resync_to_restart = jpeg_resync_to_restart;
    d->src.pub.term_source = TermSource;
    d->cinfo.src = &d->src.pub;

    /* The tables first, when the file keeps them apart: they stay with the
     * decompressor for the abbreviated stream that follows. */
    if (job->pTables != NULL && job->cbTables > 0) {
        UseBytes(&d->src, job->pTables, job->cbTables);
        (void)jpeg_read_header(&d->cinfo, FALSE);
        d->err.bWarned = 0; /* a table stream's own oddities do not damage rows */
    }
    UseBytes(&d->src, job->pData, job->cbData);
    if (jpeg_read_header(&d->cinfo, TRUE) != JPEG_HEADER_OK || d->src.bShort) {
        d->iResult = FLJPEG_DAMAGED;
        Conclude(d);
        Tell(d, job);
        return;
    }
    if (d->cinfo.data_precision != 8 || d->cinfo.num_components != job->nComps ||
        d->cinfo.image_width != job->nWidth || d->cinfo.image_height == 0 ||
        (job->bYCbCrToRgb && d->cinfo.num_components != 3)) {
        Mismatch(d);
        Tell(d, job);
        return;
    }
    if (job->bYCbCrToRgb) {
        d->cinfo.jpeg_color_space = JCS_YCbCr;
        d->cinfo.out_color_space = JCS_RGB;
    } else {
        /* Samples as stored: grey, RGB, CMYK, whatever the markers say. */
        d->cinfo.jpeg_color_space = JCS_UNKNOWN;
        d->cinfo.out_color_space = JCS_UNKNOWN;
    }
    jpeg_start_decompress(&d->cinfo);
    if (d->cinfo.output_width != job->nWidth || d->cinfo.output_components != job->nComps ||
        job->cbRow < (size_t)job->nWidth * job->nComps) {
        Mismatch(d);
        Tell(d, job);
        return;
    }
    d->nRowsOut = d->cinfo.output_height < job->nRows ? d->cinfo.output_height : job->nRows;
    NoteWarning(d);
    if (d->nRowsOut == 0) Conclude(d);
    KeepPlace(d, job);
    Tell(d, job);
}

void FlJpegNext(FLJPEGDEC *d, FLJPEGJOB *job, uint8_t *pOut, uint32_t nRows) {
    d->nCall = 0;
    /* Rows decoded by the last call beyond the rows it was asked for. */
    while (d->nCarryLeft > 0 && d->nCall < nRows) {
        memcpy(pOut + (size_t)d->nCall * d->cbRow, d->pCarry + (size_t)d->nCarryAt * d->cbRow, d->cbRow);
        d->nCall++;
        d->nCarryAt++;
        d->nCarryLeft--;
    }
    if (d->bLive && !d->bOver && d->nCall < nRows) {
        /* The stream where it stood, at its address now. */
        if (!d->src.bShort) {
            const size_t at = d->nSrcAt <= job->cbData ? d->nSrcAt : job->cbData;
            d->src.pub.next_input_byte = job->pData + at;
            d->src.pub.bytes_in_buffer = job->cbData - at;
        }
        if (setjmp(d->err.jump)) {
            d->nCarryLeft = 0;
            Failed(d);
        } else {
            /* libjpeg is asked for the rows up to the next multiple of
             * FLJPEG_ROWS_PER_CALL, however the calls here divide them: a
             * call's rows beyond those asked for wait in the carry.  So the
             * rows, the rows done when libjpeg fails, and where a warning
             * is seen are the same whatever the turns. */
            while (d->nCall < nRows && d->cinfo.output_scanline < d->nRowsOut) {
                JSAMPROW rows[FLJPEG_ROWS_PER_CALL];
                const JDIMENSION at = d->cinfo.output_scanline;
                JDIMENSION want = FLJPEG_ROWS_PER_CALL - at % FLJPEG_ROWS_PER_CALL, got, i;
                int carry;
                if (want > d->nRowsOut - at) want = d->nRowsOut - at;
                carry = want > nRows - d->nCall;
                if (carry && !HaveCarry(d)) {
                    d->iResult = FLJPEG_NOMEM;
                    break;
                }
                for (i = 0; i < want; i++)
                    rows[i] = carry ? d->pCarry + (size_t)i * d->cbRow : pOut + (size_t)(d->nCall + i) * d->cbRow;
                got = jpeg_read_scanlines(&d->cinfo, rows, want);
                if (got == 0) break;
                d->nRowsDone = d->cinfo.output_scanline;
                if (!carry) {
                    d->nCall += got;
                    continue;
                }
                for (i = 0; i < got && d->nCall < nRows; i++, d->nCall++)
                    memcpy(pOut + (size_t)d->nCall * d->cbRow, d->pCarry + (size_t)i * d->cbRow, d->cbRow);
                d->nCarryAt = i;
                d->nCarryLeft = got - i;
            }
            NoteWarning(d);
            if (d->cinfo.output_scanline >= d->nRowsOut || d->nCall < nRows)
                Conclude(d);
            else
                KeepPlace(d, job);
        }
    }
    /* Rows the stream did not give hold zeros, never what was there. */
    if (d->nCall < nRows) memset(pOut + (size_t)d->nCall * d->cbRow, 0, (size_t)(nRows - d->nCall) * d->cbRow);
    Tell(d, job);
}

int FlJpegOver(const FLJPEGDEC *d) { return d->bOver || !d->bLive; }

void FlJpegEnd(FLJPEGDEC *d) {
    Destroy(d);
    FreeCarry(d);
    d->bOver = 1;
}

size_t FlJpegHeld(const FLJPEGDEC *d) { return d->mem.held; }
size_t FlJpegPeak(const FLJPEGDEC *d) { return d->mem.peak; }

FLJPEGDEC *FlJpegNew(void) {
    HGLOBAL h = GlobalAlloc(GPTR, sizeof(FLJPEGDEC));
    FLJPEGDEC *d;
    if (h == NULL) return NULL;
    d = (FLJPEGDEC *)GlobalLock(h);
    if (d == NULL) {
        GlobalFree(h);
        return NULL;
    }
    d->hSelf = h;
    d->bOver = 1;
    return d;
}

void FlJpegFree(FLJPEGDEC *d) {
    HGLOBAL h;
    if (d == NULL) return;
    FlJpegEnd(d);
    h = d->hSelf;
    GlobalUnlock(h);
    GlobalFree(h);
}

void FlJpegDecode(FLJPEGJOB *job) {
    FLJPEGDEC d;
    memset(&d, 0, sizeof d);
    FlJpegBegin(&d, job);
    FlJpegNext(&d, job, job->pOut, job->nRows);
    FlJpegEnd(&d);
}
