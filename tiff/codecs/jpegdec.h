/*
 * jpegdec.h - one JPEG stream (a strip or a tile) decoded by libjpeg, whole
 * or in turns.
 *
 * libjpeg's error exit returns with longjmp to the entry of this file that
 * called libjpeg, across libjpeg's own frames only: every entry sets its own
 * jump, and no jump ever leaves an entry.  No message is written anywhere.
 *
 * libjpeg's memory (beyond the few hundred bytes its decompressor takes
 * when it is made) comes from the platform layer's blocks, so it is counted
 * with the filter's own, and one decompressor holds at most the budget
 * FlJpegBudget gives.  A stream that needs more, but no more than
 * FLJPEG_MEMORY_MAX, claims more than its bytes can hold: it fails as
 * damaged (FLJPEG_DAMAGED) before the memory is taken; one that needs more
 * than FLJPEG_MEMORY_MAX fails with FLJPEG_NOMEM.
 */
#ifndef JPEGDEC_H
#define JPEGDEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* iResult */
#define FLJPEG_OK        0  /* every row asked for was decoded (so far, in turns) */
#define FLJPEG_DAMAGED   1  /* the stream broke off or is damaged: nRowsDone rows came out */
#define FLJPEG_MISMATCH  2  /* the stream's size, components or precision are not the image's */
#define FLJPEG_NOMEM     3  /* libjpeg ran out of memory, or would need more than FLJPEG_MEMORY_MAX */

/* The budget of one decompressor: FLJPEG_MEMORY_FIXED, FLJPEG_MEMORY_ROWS
 * rows of the image (libjpeg's row buffers: a few rows of data units, and
 * the rows around them that upsampling looks at; 5 to 15 rows in every
 * layout), and FLJPEG_MEMORY_PER_BYTE
 * for each byte of the stream and its tables, never more than
 * FLJPEG_MEMORY_MAX.  A stream of several scans (progressive, or one
 * component per scan) is held as coefficients, 128 bytes for each block of
 * 64 samples; a Huffman-coded scan spends at least one bit on every block,
 * so a sound stream needs at most 1024 bytes of coefficients for each of
 * its bytes: twice that is allowed.  (An arithmetic-coded stream can code a
 * blank block in less than a bit; a big one of several scans that is
 * nearly blank fails here.) */
#define FLJPEG_MEMORY_FIXED    ((size_t)1 << 20)
#define FLJPEG_MEMORY_ROWS     32u
#define FLJPEG_MEMORY_PER_BYTE 2048u
#define FLJPEG_MEMORY_MAX      ((size_t)256 << 20)

typedef struct FLJPEGJOB {
    /* in */
    const uint8_t *pTables;  /* an abbreviated table stream (JPEGTables), or null */
    size_t cbTables;
    const uint8_t *pData;    /* the strip's or tile's stream */
    size_t cbData;
    uint8_t *pOut;           /* nRows rows of cbRow bytes (FlJpegDecode) */
    size_t cbRow;            /* at least nWidth x nComps */
    uint32_t nRows;          /* rows wanted: the stream may hold more, never fewer */
    uint32_t nWidth;         /* pixels the stream's rows must have */
    uint16_t nComps;         /* components the stream must have */
    int bYCbCrToRgb;         /* 3 components of YCbCr, delivered as RGB */
    /* out */
    uint32_t nRowsDone;      /* rows written from the top, decoded */
    uint32_t nFirstSuspect;  /* first row that may be wrong: libjpeg warned
                                about the data (damaged or short stream) */
    int iResult;             /* FLJPEG_* */
} FLJPEGJOB;

/* Bytes of libjpeg's memory one decompressor may hold for the job's stream. */
size_t FlJpegBudget(const FLJPEGJOB *job);

/* Decodes job->pData into job->pOut.  Rows from nRowsDone on are zeros. */
void FlJpegDecode(FLJPEGJOB *job);

/* ---- in turns ----
 *
 * A decompressor kept across calls, in a block of the platform layer that
 * never moves (FlJpegNew; null when there is no memory).  FlJpegBegin
 * starts the job's stream (its tables first); each FlJpegNext gives the
 * stream's next nRows rows at pOut (rows of job->cbRow bytes), zeros for
 * the rows it cannot give.  The stream's bytes may have moved between
 * calls: job->pData is taken again by every call (the tables are read by
 * FlJpegBegin only), and only offsets into them are kept.  job's out fields
 * say how far the decoding stands: nRowsDone and nFirstSuspect as
 * FlJpegDecode gives them once the same rows have been asked for, iResult
 * FLJPEG_OK while no damage is known.  FlJpegOver tells when no more rows
 * will come (all rows given, the stream over or broken): the out fields
 * are then final.  After a failure the decompressor is gone and later
 * calls write zeros.  FlJpegDecode is FlJpegBegin, one FlJpegNext of every
 * row and FlJpegEnd, so the two ways give the same rows and the same out
 * fields. */
typedef struct FLJPEGDEC FLJPEGDEC;

FLJPEGDEC *FlJpegNew(void);
void FlJpegFree(FLJPEGDEC *d); /* ends a decoding begun; null is allowed */
void FlJpegBegin(FLJPEGDEC *d, FLJPEGJOB *job);
void FlJpegNext(FLJPEGDEC *d, FLJPEGJOB *job, uint8_t *pOut, uint32_t nRows);
int FlJpegOver(const FLJPEGDEC *d);
void FlJpegEnd(FLJPEGDEC *d); /* safe when nothing was begun */

/* Bytes of libjpeg's memory the decompressor holds now, and the most it
 * has held since FlJpegBegin (for tests). */
size_t FlJpegHeld(const FLJPEGDEC *d);
size_t FlJpegPeak(const FLJPEGDEC *d);

#ifdef __cplusplus
}
#endif

#endif
