/*
 * jpegdec.c - the libjpeg side of JPEG decoding.
 *
 * Everything libjpeg needs lives in FlJpegDecode's frame: the decompressor,
 * an error manager whose exit jumps back there, and a source manager over
 * the table stream and then the data stream.  Nothing here owns anything
 * that outlives the call, so a jump out of libjpeg skips no cleanup.
 */
#include "jpegdec.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>

#define FLJPEG_ROWS_PER_CALL 16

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

static const JOCTET kFakeEoi[2] = {0xFF, (JOCTET)JPEG_EOI};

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

/* The decoder's records, kept in the caller's frame so that they hold
 * their values across the error exit's jump. */
typedef struct {
    struct jpeg_decompress_struct cinfo;
    FLJPEGERR err;
    FLJPEGSRC src;
} FLJPEGSTATE;

static void DecodeWith(FLJPEGSTATE *s, FLJPEGJOB *job) {
    JDIMENSION rows;

    job->nRowsDone = 0;
    job->nFirstSuspect = job->nRows;
    job->iResult = FLJPEG_DAMAGED;

    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = ErrorExit;
    s->err.pub.emit_message = EmitMessage;
    s->err.pub.output_message = OutputMessage;

    if (setjmp(s->err.jump)) {
        /* Back from libjpeg's error exit: the rows decoded so far stand. */
        if (s->err.pub.msg_code == JERR_OUT_OF_MEMORY) job->iResult = FLJPEG_NOMEM;
        if (job->nFirstSuspect > job->nRowsDone) job->nFirstSuspect = job->nRowsDone;
        jpeg_destroy_decompress(&s->cinfo);
        return;
    }
    jpeg_create_decompress(&s->cinfo);
    s->src.pub.init_source = InitSource;
    s->src.pub.fill_input_buffer = FillInputBuffer;
    s->src.pub.skip_input_data = SkipInputData;
    s->src.pub.resync_to_restart = jpeg_resync_to_restart;
    s->src.pub.term_source = TermSource;
    s->cinfo.src = &s->src.pub;

    /* The tables first, when the file keeps them apart: they stay with the
     * decompressor for the abbreviated stream that follows. */
    if (job->pTables != NULL && job->cbTables > 0) {
        UseBytes(&s->src, job->pTables, job->cbTables);
        (void)jpeg_read_header(&s->cinfo, FALSE);
        s->err.bWarned = 0; /* a table stream's own oddities do not damage rows */
    }
    UseBytes(&s->src, job->pData, job->cbData);
    if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK || s->src.bShort) {
        jpeg_destroy_decompress(&s->cinfo);
        return;
    }
    if (s->cinfo.data_precision != 8 || s->cinfo.num_components != job->nComps || s->cinfo.image_width != job->nWidth ||
        s->cinfo.image_height == 0 || (job->bYCbCrToRgb && s->cinfo.num_components != 3)) {
        job->iResult = FLJPEG_MISMATCH;
        job->nFirstSuspect = 0;
        jpeg_destroy_decompress(&s->cinfo);
        return;
    }
    if (job->bYCbCrToRgb) {
        s->cinfo.jpeg_color_space = JCS_YCbCr;
        s->cinfo.out_color_space = JCS_RGB;
    } else {
        /* Samples as stored: grey, RGB, CMYK, whatever the markers say. */
        s->cinfo.jpeg_color_space = JCS_UNKNOWN;
        s->cinfo.out_color_space = JCS_UNKNOWN;
    }
    jpeg_start_decompress(&s->cinfo);
    if (s->cinfo.output_width != job->nWidth || s->cinfo.output_components != job->nComps ||
        job->cbRow < (size_t)job->nWidth * job->nComps) {
        job->iResult = FLJPEG_MISMATCH;
        job->nFirstSuspect = 0;
        jpeg_destroy_decompress(&s->cinfo);
        return;
    }

    rows = s->cinfo.output_height < job->nRows ? s->cinfo.output_height : job->nRows;
    while (s->cinfo.output_scanline < rows) {
        JSAMPROW ptrs[FLJPEG_ROWS_PER_CALL];
        JDIMENSION n = rows - s->cinfo.output_scanline;
        JDIMENSION i;
        if (n > FLJPEG_ROWS_PER_CALL) n = FLJPEG_ROWS_PER_CALL;
        for (i = 0; i < n; i++) ptrs[i] = job->pOut + (size_t)(s->cinfo.output_scanline + i) * job->cbRow;
        if (jpeg_read_scanlines(&s->cinfo, ptrs, n) == 0) break;
        job->nRowsDone = s->cinfo.output_scanline;
    }

    if (s->err.bWarned) {
        /* libjpeg decodes ahead by up to two rows of MCUs (context for
         * smooth upsampling): the rows of those before the warning may
         * already carry the damage. */
        JDIMENSION mcuRows = (JDIMENSION)s->cinfo.max_v_samp_factor * DCTSIZE;
        JDIMENSION at = s->err.nWarnRow / mcuRows * mcuRows;
        at = at >= 2 * mcuRows ? at - 2 * mcuRows : 0;
        if (at < job->nFirstSuspect) job->nFirstSuspect = at;
    }
    if (job->nRowsDone < job->nFirstSuspect) job->nFirstSuspect = job->nRowsDone;
    job->iResult = job->nRowsDone == job->nRows && !s->err.bWarned ? FLJPEG_OK : FLJPEG_DAMAGED;
    /* The rest of the stream is not needed: destroying aborts it. */
    jpeg_destroy_decompress(&s->cinfo);
}

void FlJpegDecode(FLJPEGJOB *job) {
    FLJPEGSTATE s;
    memset(&s, 0, sizeof s);
    DecodeWith(&s, job);
}
