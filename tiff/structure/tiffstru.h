// TIFF structure: header and entries in the file's byte order, tag fields
// and their conversion, the image directory, and validation.
#ifndef TIFFSTRU_H
#define TIFFSTRU_H

#include "tiffrec.h"

// Header, entries and byte order.
int16_t GtTiffSizeof(uint16_t n, uint16_t *lp);
// The rest of a read that the host delivered in part (done of n bytes):
// asked for again until the host delivers nothing more (a pipe, a file
// read in chunks).  Returns the bytes delivered in all.
uint32_t VReadRest(HIOFILE h, uint8_t *buf, uint32_t done, uint16_t n);
// BytesToRead bytes at pos of the TIFF data (TiffStart added) into lpBuf,
// through the instance's file: one seek and one read, more reads only when
// the host delivers part.  *pGot (when given): the bytes the host
// delivered.  Inline: every uncompressed row is one VRead.
inline int16_t VRead(PROCtag *hProc, uint32_t pos, uint16_t BytesToRead, void *lpBuf, uint16_t *pGot = nullptr) {
    if (pGot) *pGot = 0;
    const VXIOtag *vx = hProc != nullptr ? hProc->VwData.hFile : nullptr;
    HIOFILE h = vx != nullptr ? vx->hFile : nullptr;
    if (h == nullptr) return ST_IOERR;
    // The host seeks with a signed 32-bit distance: a position it cannot
    // express cannot be read.
    const uint64_t at = static_cast<uint64_t>(hProc->VwData.TiffStart) + pos;
    if (at > 0x7FFFFFFFu) return ST_IOERR;
    if (VwBlockSeek(h, static_cast<int32_t>(at), 0) != 0) return ST_IOERR;
    uint16_t got = 0;
    VwBlockRead(h, lpBuf, BytesToRead, &got);
    if (got == 0) return ST_IOERR;
    const uint32_t done = got < BytesToRead ? VReadRest(h, static_cast<uint8_t *>(lpBuf), got, BytesToRead) : got;
    if (pGot) *pGot = static_cast<uint16_t>(done);
    return ST_OK;
}
int16_t GtData(PROCtag *hProc, uint16_t order, uint32_t pos, uint16_t n, uint16_t dtype, void *lpData);
// dwN values of dtype at pos into hpData, a piece of at most 4,096 bytes
// at a time through lpBuffer (that large at least); bytes a short read does
// not deliver are zeros, and a piece that begins where the host delivers
// nothing fails.
int16_t GtHugeData(PROCtag *hProc, uint16_t order, uint32_t pos, uint32_t dwN, uint16_t dtype, void *hpData,
                   void *lpBuffer);
// n bytes at pos into dst, as GtHugeData (staging: its transfer block of
// at least 4096 bytes) or GtData (staging null) read them, except that
// the bytes of a piece the host does not deliver are set to zero (and the
// pieces after it are still asked for).  *pGot: the bytes of dst written,
// delivered or zeroed, from its start; on a failed read those before it.
int16_t GtBytes(PROCtag *hProc, uint32_t pos, uint32_t n, uint8_t *dst, uint8_t *staging, uint32_t *pGot);
void swapb(void *lpSrc, void *lpDst, uint32_t count);
void swapw(void *lpSrc, void *lpDst, uint32_t nbytes);
int16_t GtTiffHdr(PROCtag *hProc, TIFFHDR *lpHdr);
// big: a 20-byte BigTIFF entry.  deVal then holds the values when they fit
// in 4 bytes, the entry's own position of them when they fit in 8, else
// their offset brought to 32 bits (Offset32).
int16_t GtTiffEntry(PROCtag *hProc, uint16_t order, uint32_t EntryOffset, DIRENTRY *lpDe, bool big = false);
// A BigTIFF 8-byte offset as 32 bits: OFFSET_BEYOND_REACH when it does not fit.
uint32_t Offset32(uint64_t v);
// Bytes of TIFF data in the host file (its length less TiffStart), measured
// with tell and seek; the host file's position is kept.  0 or -1.
int16_t GtTiffFileSize(PROCtag *hProc, uint32_t *lpSize);

// Tag fields and type conversion.
int16_t FillTField(PROCtag *hProc, uint16_t order, const DIRENTRY *pDe, uint32_t EntryOffset, TFIELD *pTF);
int16_t TypeConvert(TFIELD *pTF, uint16_t totype);
int16_t TField2Buf(const TFIELD *pT, void *lp, uint16_t max);
int16_t GtMaxTLong(IMAG *x, uint16_t field, uint32_t *lpMaxTLong);
int16_t GetItLockIt(uint32_t dwbytes, HGLOBAL *ph, void **plp);
void UnlockItFreeIt(HGLOBAL h);

// Image directory loading and tag normalisation.
void InitImag(IMAG *p);
int16_t GtIfdInfo(PROCtag *hProc, uint32_t pos, uint16_t ByteOrder, uint16_t Version, IMAG *x);
int16_t NicefyTField(TFIELD *pTF, IMAG *x);
uint32_t GetTagValue(IMAG *x, uint16_t wTag, uint16_t wOffset);
void CloseImag(IMAG *p);

// Image validation.
int16_t CheckTiff(IMAG *x, VXIOtag *hFile);
// The same for a TIFF that begins at byte TiffStart of its file: a built
// StripByteCounts measures the end of the file from there.
int16_t CheckTiffAt(IMAG *x, VXIOtag *hFile, uint32_t TiffStart);
void WARN(uint16_t action, uint16_t errornum);

#endif
