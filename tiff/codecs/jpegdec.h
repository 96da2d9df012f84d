/*
 * jpegdec.h - one JPEG stream (a strip or a tile) decoded by libjpeg.
 *
 * The decoding runs inside one C routine: libjpeg's error exit returns to
 * it with longjmp across libjpeg's own frames only, the decoder's memory is
 * released before it returns, and no message is written anywhere.
 */
#ifndef JPEGDEC_H
#define JPEGDEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* iResult */
#define FLJPEG_OK        0  /* every row asked for was decoded */
#define FLJPEG_DAMAGED   1  /* the stream broke off or is damaged: nRowsDone rows came out */
#define FLJPEG_MISMATCH  2  /* the stream's size, components or precision are not the image's */
#define FLJPEG_NOMEM     3  /* libjpeg ran out of memory */

typedef struct FLJPEGJOB {
    /* in */
    const uint8_t *pTables;  /* an abbreviated table stream (JPEGTables), or null */
    size_t cbTables;
    const uint8_t *pData;    /* the strip's or tile's stream */
    size_t cbData;
    uint8_t *pOut;           /* nRows rows of cbRow bytes */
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

/* Decodes job->pData into job->pOut.  Rows from nRowsDone on are not
 * written. */
void FlJpegDecode(FLJPEGJOB *job);

#ifdef __cplusplus
}
#endif

#endif
