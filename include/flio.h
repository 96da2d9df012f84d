// Host file access: block routines over the host file block, the buffered
// character reader that is the filter's local file handle, and the open of
// a file found relative to another.
#ifndef FLIO_H
#define FLIO_H

#include <cstdint>

#include "fltiff.h"
#include "flplat.h"

// The local file handle: a host file handle with a 2048-byte buffer.
// Invariant: chptr == buffer + (blocksize - count), and the position of the
// next byte to be taken is blockoffset + blocksize - count.
struct VXIOtag {
    int16_t count;         // bytes of buffer not yet taken
    uint32_t blocksize;    // bytes the last refill put in buffer
    uint32_t blockoffset;  // file position of buffer[0]
    uint8_t buffer[2048];
    uint8_t *chptr;        // next byte to be taken
    HIOFILE hFile;         // the host's file handle
    HGLOBAL hThis;         // the block that holds this record
};

// The failure value of VwBlockOpen and VwCharBlockOpen.
inline HIOFILE const kBadHostFile = reinterpret_cast<HIOFILE>(~static_cast<uintptr_t>(0));
inline VXIOtag *const kBadVxio = reinterpret_cast<VXIOtag *>(~static_cast<uintptr_t>(0));

// A host file handle that can be called: neither null nor the failure
// value of the opens.
inline bool HostFileOk(HIOFILE h) { return h != nullptr && h != kBadHostFile; }

// One read of the host's file (every uncompressed row is one): inline, as
// the seek, since the row path calls them for every row.  *pCount: what
// the host delivered, never more than asked for.
inline int16_t VwBlockRead(HIOFILE hFile, void *pBuffer, uint16_t wCount, uint16_t *pCount) {
    uint32_t got = 0;
    int rc = -1;
    if (HostFileOk(hFile) && hFile->pRead != nullptr) rc = hFile->pRead(hFile, pBuffer, wCount, &got);
    // A host that reports more than it was asked for is held to the request.
    if (got > wCount) got = wCount;
    if (pCount != nullptr) *pCount = static_cast<uint16_t>(got);
    return rc == 0 ? 0 : -1;
}

inline int16_t VwBlockSeek(HIOFILE hFile, int32_t lOffset, uint16_t wOrigin) {
    if (!HostFileOk(hFile) || hFile->pSeek == nullptr) return -1;
    return hFile->pSeek(hFile, wOrigin, lOffset) == 0 ? 0 : -1;
}

int32_t VwBlockTell(HIOFILE hFile);
int16_t VwBlockClose(HIOFILE hFile);
HIOFILE VwBlockOpen(HIOFILE hRefFile, const char *pFile, uint16_t wMode);

VXIOtag *VwBlockToChar(HIOFILE hFile);
HIOFILE VwCharToBlock(VXIOtag *pVxio);
int32_t VwCharTell(const VXIOtag *pVxio);
int16_t VwCharSeek(VXIOtag *pVxio, int32_t dwOffset, int16_t wOrigin);
int16_t vxfilbuf(VXIOtag *pVxio);
VXIOtag *VwCharBlockOpen(VXIOtag *pRefVxio, const char *pFile, uint16_t wMode);
int16_t VwCharBlockClose(VXIOtag *pVxio);

// True when p is a local file handle made by VwBlockToChar and not yet freed.
bool VxioIsLive(const VXIOtag *p);

#endif
