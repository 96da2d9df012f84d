// Strip decoding: the strip reader, row post-processing, and the LZW and
// PackBits decoders it calls.
#ifndef TIFFSTRIP_H
#define TIFFSTRIP_H

#include "tiffrec.h"

// Strip reader.
int16_t OpenBC(PROCtag *hProc, IMAG *x);
int16_t RdBCRow(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf);
// RdBCRow for the read call: a whole row that stands as delivered in a
// strip held decoded whole (of at most FL_LEND_STRIP_BYTES, with its
// blocks held by an ImageBlocksHold) is lent instead of copied into
// lpBuf: *ppRow points at it in the strip, until the hold ends or the
// next row is asked for.  Any other row is put in lpBuf, and *ppRow is
// lpBuf.  A row of the held strip asked for at or before one that was
// lent decodes the strip again, so that what the host may have written
// into a row it was handed never comes back.
int16_t RdBCRowLent(PROCtag *hProc, IMAG *x, uint16_t row, uint16_t rowbytes, uint8_t *lpBuf, uint8_t **ppRow);
// Strips of at most this many decoded bytes lend their rows (every strip
// decoded whole by a codec that can decode in turns): a restore into one
// whose rows were lent decodes it again, which costs no more than its
// first decoding.
constexpr uint64_t FL_LEND_STRIP_BYTES = uint64_t{16} << 20;
void CloseBC(IMAG *x);
// Releases every block of the image's strip reader and its decoders (the
// codec's close first); the image record's CloseImag calls it.
void ReleaseStripBlocks(IMAG *x);
// Reads the compressed bytes of one strip or tile, dwByteCount at
// dwOffset, into cm, a block of capacity bytes: the count kept to what the
// block holds before its slack (*pdwCount and dwCmStripByteCount), zeros
// over them and the slack, then the bytes the file holds of them (*inFile:
// how many; a strip that begins past the end is asked for and fails), bit
// order reversed for FillOrder 2.  ST_NOMEM for a block without its slack.
int16_t ReadCompressedBytes(PROCtag *hProc, IMAG *x, uint32_t dwOffset, uint32_t dwByteCount, uint8_t *cm,
                            size_t capacity, uint32_t *pdwCount, uint32_t *inFile);

// Row post-processing.
int16_t BuildReverseTable(uint8_t *lpTable);
int16_t ReverseBits(uint8_t *hpCmStrip, uint32_t dwStripByteCount);
void HorizAdd(uint16_t ImWidth, uint8_t *lpRow);
void HorizRgbAdd(uint16_t ImWidth, uint8_t *lpRow);
int16_t UnHorDiff(uint16_t BitsPerSample, uint16_t SamplesPerPixel, uint32_t PixelsWide, const uint8_t *lpIn,
                  uint8_t *lpExp, uint8_t *lpOut);
int16_t P4toP8Hi(uint16_t n, uint16_t startbit, const uint8_t *frombuf, uint8_t *tobuf);
void baP4P8Hi(uint16_t p, const uint8_t *frombuf, uint8_t *tobuf);
int16_t P8HiToP4(uint16_t n, const uint8_t *frombuf, uint8_t *tobuf);

// LZW decoder, as the strip reader uses it (the rest is in lzw.h).
int16_t ImLzwDeOpen(IMAG *x, uint32_t dwMaxOutBytesPerBuf);
// Decodes the strip held in hCmStrip (dwCmStripBlockBytes) into hOut, a
// block of outRoom bytes.  *pdwWritten and *pDecodeSt (when given): as for
// LzwDeChunk (lzw.h).
int16_t ImLzwDeStrip(IMAG *x, uint32_t dwStripByteCount, uint32_t dwOutExpected, HGLOBAL hOut, size_t outRoom,
                     uint32_t *pdwWritten = nullptr, int16_t *pDecodeSt = nullptr);
int16_t ImLzwDeClose(IMAG *x);

// PackBits decoder.  hCmStrip is a block of cmRoom bytes, hUnStrip one of
// unRoom bytes (the sizes they were made with).  The compressed bytes are
// bounded by dwCmByteCount and cmRoom, the rows by unRoom; rows the bytes
// do not reach are filled with zeros.  When pDamage is
// given it receives where the rows' damage begins: the first byte of the
// row in which the bytes ended before the rows were complete
// (FLDAMAGE_PACKBITS_RUN), or of the first row whose runs read one of the
// bytes from dwInFile on, which the file does not hold (FLDAMAGE_MISSING,
// whether the row was complete or not); NO_DAMAGE when the rows decoded
// whole.
struct STRIPDAMAGE {
    uint32_t dwFrom;
    uint16_t wKind;
};
int16_t PbDeStrip(HGLOBAL hCmStrip, size_t cmRoom, uint32_t dwCmByteCount, HGLOBAL hUnStrip, size_t unRoom,
                  uint16_t BytesPerRow, uint16_t RowsInThisStrip, STRIPDAMAGE *pDamage = nullptr,
                  uint32_t dwInFile = 0xFFFFFFFFu);
// The same between buffers: lpOut holds outRoom bytes (scratch after the
// rows), lpCm cmBytes.
void PbDeRows(const uint8_t *lpCm, size_t cmBytes, uint8_t *lpOut, size_t outRoom, uint16_t BytesPerRow,
              uint32_t RowsInThisStrip, STRIPDAMAGE *pDamage = nullptr, uint32_t dwInFile = 0xFFFFFFFFu);
// The same from the compressed byte *pCmAt on, which is moved past the
// rows decoded (rows of a strip decoded in turns); damage offsets are from
// lpOut.
void PbDeRowsFrom(const uint8_t *lpCm, size_t cmBytes, size_t *pCmAt, uint8_t *lpOut, size_t outRoom,
                  uint16_t BytesPerRow, uint32_t RowsInThisStrip, STRIPDAMAGE *pDamage = nullptr,
                  uint32_t dwInFile = 0xFFFFFFFFu);
int16_t sUnpackBits(const uint8_t **lplpSrc, const uint8_t *lpSrcEnd, uint8_t **lplpDst, uint16_t dstBytes);

#endif
