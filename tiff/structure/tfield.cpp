// Tag fields: reading a field's values, converting between integer types,
// copying values out, and the largest value of a LONG field.

#include <cstring>

#include "flblock.h"
#include "tiffstru.h"

namespace {

// Values longer than this cannot come in one read; they are checked
// against the length of the file before a block is made for them.
constexpr uint64_t kOneRead = 0xFFFF;
constexpr uint32_t kTransfer = 4096;

uint64_t ValueSize(uint32_t count, uint16_t type) {
    uint16_t size = 1;
    GtTiffSizeof(type, &size);
    return static_cast<uint64_t>(count) * size;
}

// A value of an 8-byte type that 32 bits cannot hold reads as the largest
// 32-bit value, which the conversion then brings to the target's largest
// (a negative SLONG8 fits no unsigned slot and is held the same way).
uint32_t ReadUnit(const uint8_t *p, uint16_t size) {
    switch (size) {
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
    case 1:
        return p[0];
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

void WriteUnit(uint8_t *p, uint16_t size, uint32_t v) {
    switch (size) {
    case 1:
        p[0] = static_cast<uint8_t>(v);
        break;
    case 2: {
        uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(p, &w, 2);
        break;
    }
    default:
        std::memcpy(p, &v, 4);
        break;
    }
}

bool IsInteger(uint16_t t) { return t == TT_BYTE || t == TT_SHORT || t == TT_LONG; }

// A directory offset (type IFD, as writers store SubIFDs) reads as a LONG.
// The 8-byte types of BigTIFF read as the slot's type where their values fit.
bool IsIntegerSource(uint16_t t) {
    return IsInteger(t) || t == TT_IFD || t == TT_LONG8 || t == TT_SLONG8 || t == TT_IFD8;
}

uint32_t MaxOf(uint16_t t) { return t == TT_BYTE ? 0xFFu : t == TT_SHORT ? 0xFFFFu : 0xFFFFFFFFu; }

}  // namespace

int16_t GetItLockIt(uint32_t dwbytes, HGLOBAL *ph, void **plp) {
    *ph = GlobalAlloc(GMEM_MOVEABLE, dwbytes);
    if (*ph == nullptr) return ST_NOALLOC;
    *plp = GlobalLock(*ph);
    if (*plp == nullptr) {
        GlobalFree(*ph);
        *ph = nullptr;
        return ST_NOLOCK;
    }
    return ST_OK;
}

void UnlockItFreeIt(HGLOBAL h) {
    GlobalUnlock(h);
    GlobalFree(h);
}

int16_t FillTField(PROCtag *hProc, uint16_t order, const DIRENTRY *pDe, uint32_t EntryOffset, TFIELD *pTF) {
    pTF->Texists = 1;
    pTF->Ttag = pDe->deTag;
    pTF->Ttype = pDe->deType;
    pTF->Tlength = pDe->deLength;
    pTF->Tentryoffset = EntryOffset;
    pTF->Talloc = 0;
    pTF->Thandle = nullptr;
    pTF->Tbytes = 0;

    const uint64_t bytes = ValueSize(pDe->deLength, pDe->deType);
    if (bytes <= 4) {
        // Only the values' own bytes are taken: the rest of the entry's
        // value field is none of the field's, and a field of no values
        // reads as 0, as it does after a conversion.
        std::memset(&pTF->val, 0, sizeof pTF->val);
        std::memcpy(&pTF->val, &pDe->deVal, static_cast<size_t>(bytes));
        return ST_OK;
    }

    // Values that take more than one read must lie inside the file: a
    // count from a damaged entry must not turn into a huge block.  (Only
    // the fields of kept tags are read: the directory loader passes the
    // others over.)
    if (bytes > kOneRead) {
        uint32_t fileSize = 0;
        int16_t st = GtTiffFileSize(hProc, &fileSize);
        if (st != ST_OK) return st;
        if (static_cast<uint64_t>(pDe->deVal) + bytes > fileSize) return ST_IOERR;
    }
    if (bytes > FL_IMAGE_MEMORY_LIMIT) return ST_NOALLOC;

    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(bytes));
    if (h == nullptr) return ST_NOALLOC;
    auto *lp = static_cast<uint8_t *>(GlobalLock(h));
    if (lp == nullptr) {
        GlobalFree(h);
        return ST_NOLOCK;
    }
    // Bytes a short read does not deliver read as zeros, never as whatever
    // the block held.
    std::memset(lp, 0, static_cast<size_t>(bytes));

    int16_t st;
    if (bytes <= kOneRead) {
        st = GtData(hProc, order, pDe->deVal, static_cast<uint16_t>(pDe->deLength), pDe->deType, lp);
    } else {
        uint8_t transfer[kTransfer];
        st = GtHugeData(hProc, order, pDe->deVal, pDe->deLength, pDe->deType, lp, transfer);
    }
    if (st != ST_OK) {
        UnlockItFreeIt(h);
        return st;
    }
    std::memcpy(&pTF->val, lp, 4);
    GlobalUnlock(h);
    pTF->Thandle = h;
    pTF->Tbytes = static_cast<uint32_t>(bytes);
    pTF->Talloc = 1;
    return ST_OK;
}

int16_t TypeConvert(TFIELD *pTF, uint16_t totype) {
    if (pTF->Ttype == totype) return ST_OK;

    const uint16_t from = pTF->Ttype;
    // The pairs that convert: the unsigned integer types among themselves,
    // and RATIONAL to SHORT (each value's integer quotient).
    const bool intPair = IsIntegerSource(from) && IsInteger(totype);
    const bool ratPair = from == TT_RATIONAL && totype == TT_SHORT;

    const uint64_t srcBytes = ValueSize(pTF->Tlength, from);
    const uint64_t dstBytes = ValueSize(pTF->Tlength, totype);
    const bool srcInBlock = srcBytes > 4;
    if (srcInBlock) {
        if (!pTF->Talloc || pTF->Thandle == nullptr) return ST_UNSUPPORTED;
        if (pTF->Tbytes < srcBytes) return ST_UNSUPPORTED;
    } else if (pTF->Talloc) {
        return ST_UNSUPPORTED;
    }
    if (!intPair && !ratPair) return ST_UNSUPPORTED;

    TFIELDVAL dstLocal;
    std::memset(&dstLocal, 0, sizeof dstLocal);
    HGLOBAL hDst = nullptr;
    const bool dstInBlock = dstBytes > 4;
    {
        TFIELDVAL srcLocal = pTF->val;
        const uint8_t *src = srcLocal.Tbyte;
        GlobalLockGuard<uint8_t> srcLock(srcInBlock ? pTF->Thandle : nullptr);
        if (srcInBlock) {
            if (!srcLock) return ST_NOLOCK;
            src = srcLock.get();
        }

        uint8_t *dst = dstLocal.Tbyte;
        if (dstInBlock) {
            if (dstBytes > FL_IMAGE_MEMORY_LIMIT) return ST_NOALLOC;
            void *lp = nullptr;
            int16_t st = GetItLockIt(static_cast<uint32_t>(dstBytes), &hDst, &lp);
            if (st != ST_OK) return st;
            dst = static_cast<uint8_t *>(lp);
        }

        uint16_t fromSize = 1, toSize = 1;
        GtTiffSizeof(from, &fromSize);
        GtTiffSizeof(totype, &toSize);
        const uint32_t top = MaxOf(totype);
        for (uint32_t i = 0; i < pTF->Tlength; i++) {
            uint32_t v;
            if (ratPair) {
                uint32_t num, den;
                std::memcpy(&num, src + 8 * static_cast<size_t>(i), 4);
                std::memcpy(&den, src + 8 * static_cast<size_t>(i) + 4, 4);
                v = den == 0 ? 0 : num / den;
            } else {
                v = ReadUnit(src + static_cast<size_t>(i) * fromSize, fromSize);
            }
            if (v > top) v = top;
            WriteUnit(dst + static_cast<size_t>(i) * toSize, toSize, v);
        }
        if (dstInBlock) std::memcpy(&pTF->val, dst, 4);
    }  // the source block is unlocked here

    pTF->Ttype = totype;
    if (srcInBlock) {
        GlobalFree(pTF->Thandle);
        pTF->Thandle = nullptr;
        pTF->Tbytes = 0;
        pTF->Talloc = 0;
    }
    if (dstInBlock) {
        GlobalUnlock(hDst);
        pTF->Thandle = hDst;
        pTF->Tbytes = static_cast<uint32_t>(dstBytes);
        pTF->Talloc = 1;
    } else {
        pTF->val = dstLocal;
    }
    return ST_OK;
}

int16_t TField2Buf(const TFIELD *pT, void *lp, uint16_t max) {
    if (!pT->Texists) return ST_UNSUPPORTED;
    uint64_t bytes = ValueSize(pT->Tlength, pT->Ttype);
    if (bytes > max) bytes = max;
    if (bytes == 0) return ST_OK;
    if (bytes <= 4) {
        std::memcpy(lp, &pT->val, static_cast<size_t>(bytes));
        return ST_OK;
    }
    GlobalLockGuard<uint8_t> lock(pT->Talloc ? pT->Thandle : nullptr);
    if (!lock) return ST_NOLOCK;
    if (bytes > pT->Tbytes) bytes = pT->Tbytes;
    std::memcpy(lp, lock.get(), static_cast<size_t>(bytes));
    return ST_OK;
}

int16_t GtMaxTLong(IMAG *x, uint16_t field, uint32_t *lpMaxTLong) {
    if (field >= TS_COUNT) return ST_UNSUPPORTED;
    const TFIELD &f = x->tf[field];
    if (f.Ttype != TT_LONG) return ST_UNSUPPORTED;
    if (!f.Texists) return ST_NOLONG;

    uint32_t best = 0;
    if (f.Talloc) {
        GlobalLockGuard<uint8_t> lock(f.Thandle);
        if (!lock) return ST_NOLOCK;
        uint64_t n = f.Tbytes / 4;
        if (n > f.Tlength) n = f.Tlength;
        for (uint64_t i = 0; i < n; i++) {
            uint32_t v;
            std::memcpy(&v, lock.get() + 4 * i, 4);
            if (v > best) best = v;
        }
    } else if (f.Tlength > 0) {
        best = f.val.Tdword;
    }
    *lpMaxTLong = best;
    return ST_OK;
}
