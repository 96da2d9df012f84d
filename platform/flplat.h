/*
 * flplat.h - memory and string services the filter runs on.
 *
 * Movable memory blocks (Global*), the instance's memory (Local*) and a
 * bounded string copy.  Blocks are reached through handles; a block is
 * locked to a pointer while in use.  Its bookkeeping is safe to use from
 * several threads at once (one instance per thread).  Counters and failure
 * injection for tests are in a test build of this layer (flplat_test.h),
 * not in what ships.
 *
 * Limit: no single block, and no one image's working memory as summed by
 * the strip reader, may exceed FL_IMAGE_MEMORY_LIMIT bytes (1 GiB).
 * GlobalAlloc refuses a larger block.
 */
#ifndef FLPLAT_H
#define FLPLAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FLPLAT_API __attribute__((visibility("default")))
#else
#define FLPLAT_API
#endif

typedef void *HGLOBAL;
typedef void *HLOCAL;

#define GMEM_FIXED      0x0000u
#define GMEM_MOVEABLE   0x0002u
#define GMEM_ZEROINIT   0x0040u
#define GHND            (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR            (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED      0x0000u
#define LMEM_MOVEABLE   0x0002u
#define LMEM_ZEROINIT   0x0040u
#define LHND            (LMEM_MOVEABLE | LMEM_ZEROINIT)

/* One image's working memory may not exceed this (1 GiB). */
#define FL_IMAGE_MEMORY_LIMIT ((uint64_t)1 << 30)

/* Movable blocks.  GlobalAlloc returns null on failure; a block of 0 bytes
 * is a valid block.  GlobalLock returns null for a null, freed
 * or unknown handle or an injected failure; locks nest.  GlobalUnlock
 * returns the remaining lock count.  GlobalFree returns null on success and
 * the handle when it is not a live block.  GlobalHandle finds the handle of
 * a block from a pointer its lock returned, null when there is none. */
FLPLAT_API HGLOBAL GlobalAlloc(unsigned int uFlags, size_t dwBytes);
FLPLAT_API void   *GlobalLock(HGLOBAL hMem);
FLPLAT_API int     GlobalUnlock(HGLOBAL hMem);
FLPLAT_API HGLOBAL GlobalFree(HGLOBAL hMem);
FLPLAT_API HGLOBAL GlobalHandle(const void *pMem);
FLPLAT_API size_t  GlobalSize(HGLOBAL hMem);

/* The instance's memory.  LocalHandle returns null for a pointer that is
 * not the locked pointer of a live local block. */
FLPLAT_API HLOCAL  LocalAlloc(unsigned int uFlags, size_t uBytes);
FLPLAT_API void   *LocalLock(HLOCAL hMem);
FLPLAT_API int     LocalUnlock(HLOCAL hMem);
FLPLAT_API HLOCAL  LocalHandle(const void *pMem);
FLPLAT_API HLOCAL  LocalFree(HLOCAL hMem);

/* Bounded copy: at most iMaxLength - 1 characters and always a terminating
 * zero (when iMaxLength > 0).  Returns lpString1. */
FLPLAT_API char   *lstrcpynA(char *lpString1, const char *lpString2, int iMaxLength);

#ifdef __cplusplus
}
#endif

#endif /* FLPLAT_H */
