/*
 * flplat_test.h - the test build of the platform layer (libflplat_test.so,
 * never installed): the services of flplat.h plus counters and failure
 * injection, so that tests reach every failure path and measure what the
 * filter holds.  The shipped layer has none of this.
 */
#ifndef FLPLAT_TEST_H
#define FLPLAT_TEST_H

#include "flplat.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#endif /* FLPLAT_TEST_H */
