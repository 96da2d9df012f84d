/*
 * flplat.h - memory and string services the filter runs on.
 *
 * Movable memory blocks (Global*), the instance's memory (Local*) and a
 * bounded string copy.  Blocks are reached through handles; a block is
 * locked to a pointer while in use.  The layer keeps counts of live and
 * locked blocks and can be told to fail the Nth allocation or the Nth lock,
 * so that tests reach every failure path.  Its bookkeeping is safe to use
 * from several threads at once (one instance per thread).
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

/* ---- test controls ---------------------------------------------------- */

/* Fail the Nth allocation (Global or Local) counted from this call, N >= 1;
 * 0 turns injection off.  Likewise for locks. */
FLPLAT_API void FlPlatFailAlloc(long n);
FLPLAT_API void FlPlatFailLock(long n);
/* Allocations and locks attempted since the last FlPlatResetCounts. */
FLPLAT_API long FlPlatAllocCalls(void);
FLPLAT_API long FlPlatLockCalls(void);
FLPLAT_API void FlPlatResetCounts(void);
/* Blocks now live (Global and Local), and movable Global blocks now locked
 * at least once.  A fixed block (allocated without GMEM_MOVEABLE, as the
 * local file handle is) and an instance's Local block stay locked for their
 * lives and are not counted as locked; between two calls of the filter the
 * locked count is back where it was. */
FLPLAT_API long FlPlatLiveBlocks(void);
FLPLAT_API long FlPlatLockedBlocks(void);
FLPLAT_API uint64_t FlPlatLiveBytes(void);
/* The most bytes live at once since the last FlPlatResetPeakBytes (or
 * since the start), and a reset that makes it the bytes live now. */
FLPLAT_API uint64_t FlPlatPeakBytes(void);
FLPLAT_API void FlPlatResetPeakBytes(void);

#ifdef __cplusplus
}
#endif

#endif /* FLPLAT_H */
