// Host file access: block routines over the host file block, the buffered
// character reader (the local file handle), and the open of a file found
// relative to another.

#include "flio.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Calls the host's open and takes the handle only when the host both
// reported success and wrote a usable handle.
bool HostOpen(HIOFILE hRefFile, uint32_t dwType, void *pSpec, HIOFILE *phNew) {
    HIOFILE h = nullptr;
    if (hRefFile->pOpen(&h, dwType, pSpec, 1) != 0 || !HostFileOk(h)) return false;
    *phNew = h;
    return true;
}

}  // namespace

int32_t VwBlockTell(HIOFILE hFile) {
    uint32_t pos = 0;
    if (!HostFileOk(hFile) || hFile->pTell == nullptr) return -1;
    if (hFile->pTell(hFile, &pos) != 0) return -1;
    // Positions are signed 32-bit from here on (and seeks take a signed
    // offset); one past that range is no position of this file.
    if (pos > static_cast<uint32_t>(INT32_MAX)) return -1;
    return static_cast<int32_t>(pos);
}

int16_t VwBlockClose(HIOFILE hFile) {
    if (HostFileOk(hFile) && hFile->pClose != nullptr) hFile->pClose(hFile);
    return 0;
}

HIOFILE VwBlockOpen(HIOFILE hRefFile, const char *pFile, uint16_t /*wMode*/) {
    if (pFile == nullptr || pFile[0] == '\0') return kBadHostFile;
    if (!HostFileOk(hRefFile) || hRefFile->pOpen == nullptr) return kBadHostFile;

    HIOFILE hNew = nullptr;
    if (HostOpen(hRefFile, IOTYPE_NAME, const_cast<char *>(pFile), &hNew)) return hNew;

    // The name as given failed: look for its base name beside the reference
    // file.  The base name follows the last backslash, slash or colon; a
    // name whose only separator is its first character is taken whole.
    size_t len = std::strlen(pFile);
    size_t i = len;
    while (i > 0 && pFile[i] != '\\' && pFile[i] != '/' && pFile[i] != ':') i--;
    const char *base = (i == 0) ? pFile : pFile + i + 1;

    IOSPECSECONDARYtag spec;
    std::memset(&spec, 0, sizeof spec);
    spec.hRefFile = hRefFile;
    // A base name that does not fit is refused, not cut: a cut name could
    // open another file.
    if (std::strlen(base) >= sizeof spec.szFileName) return kBadHostFile;
    lstrcpynA(spec.szFileName, base, static_cast<int>(sizeof spec.szFileName));

    if (HostOpen(hRefFile, IOTYPE_SECONDARY, &spec, &hNew)) return hNew;
    return kBadHostFile;
}

VXIOtag *VwBlockToChar(HIOFILE hFile) {
    // A fixed block: the record's address is the handle the host holds for
    // as long as the record lives.
    HGLOBAL h = GlobalAlloc(GPTR, sizeof(VXIOtag));
    if (h == nullptr) return nullptr;
    auto *p = static_cast<VXIOtag *>(GlobalLock(h));
    if (p == nullptr) {
        GlobalFree(h);
        return nullptr;
    }
    p->hThis = h;
    p->hFile = hFile;
    p->count = 0;
    p->blocksize = 0;
    p->blockoffset = 0;
    p->chptr = p->buffer;
    return p;
}

bool VxioIsLive(const VXIOtag *p) {
    if (p == nullptr || p == kBadVxio) return false;
    // Only a block of the record's size is read as a record.
    HGLOBAL h = GlobalHandle(p);
    return h != nullptr && GlobalSize(h) == sizeof(VXIOtag) && h == p->hThis;
}

HIOFILE VwCharToBlock(VXIOtag *pVxio) {
    if (!VxioIsLive(pVxio)) return nullptr;
    HIOFILE hFile = pVxio->hFile;
    HGLOBAL h = pVxio->hThis;
    GlobalUnlock(h);
    GlobalFree(h);
    return hFile;
}

int32_t VwCharTell(const VXIOtag *pVxio) {
    return static_cast<int32_t>(pVxio->blockoffset + pVxio->blocksize - static_cast<uint32_t>(pVxio->count));
}

int16_t VwCharSeek(VXIOtag *pVxio, int32_t dwOffset, int16_t wOrigin) {
    uint32_t target;
    if (wOrigin == 1) {
        target = static_cast<uint32_t>(VwCharTell(pVxio)) + static_cast<uint32_t>(dwOffset);
    } else if (wOrigin == 2) {
        if (VwBlockSeek(pVxio->hFile, dwOffset, 2) != 0) return -1;
        int32_t told = VwBlockTell(pVxio->hFile);
        if (told == -1) return -1;
        target = static_cast<uint32_t>(told);
    } else {
        target = static_cast<uint32_t>(dwOffset);
    }

    if (pVxio->blockoffset <= target && target - pVxio->blockoffset < pVxio->blocksize) {
        uint32_t into = target - pVxio->blockoffset;
        pVxio->count = static_cast<int16_t>(pVxio->blocksize - into);
        pVxio->chptr = pVxio->buffer + into;
        return 0;
    }

    pVxio->blocksize = 0;
    pVxio->count = 0;
    pVxio->chptr = pVxio->buffer;
    int16_t rc = VwBlockSeek(pVxio->hFile, static_cast<int32_t>(target), 0);
    pVxio->blockoffset = target;
    return rc;
}

int16_t vxfilbuf(VXIOtag *pVxio) {
    pVxio->blockoffset += pVxio->blocksize;
    int32_t told = VwBlockTell(pVxio->hFile);
    if (told == -1 || static_cast<uint32_t>(told) != pVxio->blockoffset)
        VwBlockSeek(pVxio->hFile, static_cast<int32_t>(pVxio->blockoffset), 0);

    uint16_t got = 0;
    if (VwBlockRead(pVxio->hFile, pVxio->buffer, sizeof pVxio->buffer, &got) != 0) got = 0;
    pVxio->blocksize = got;
    if (pVxio->blocksize == 0) {
        // Nothing came: the reader is empty at the new block's start.
        pVxio->count = 0;
        pVxio->chptr = pVxio->buffer;
        return -1;
    }

    pVxio->count = static_cast<int16_t>(pVxio->blocksize - 1);
    pVxio->chptr = pVxio->buffer + 1;
    return pVxio->buffer[0];
}

VXIOtag *VwCharBlockOpen(VXIOtag *pRefVxio, const char *pFile, uint16_t wMode) {
    if (!VxioIsLive(pRefVxio)) return kBadVxio;
    HIOFILE h = VwBlockOpen(pRefVxio->hFile, pFile, wMode);
    if (h == kBadHostFile) return kBadVxio;
    VXIOtag *p = VwBlockToChar(h);
    if (p == nullptr) {
        // The reader could not be made: the file is of no use to anyone.
        VwBlockClose(h);
        return kBadVxio;
    }
    return p;
}

int16_t VwCharBlockClose(VXIOtag *pVxio) {
    HIOFILE h = VwCharToBlock(pVxio);
    if (h != nullptr) VwBlockClose(h);
    return 0;
}
