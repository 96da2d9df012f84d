// Work counting, for the cost-bounded fuzz target and the tests of
// resource bounds.  Built with FLTIFF_COUNT_WORK (those builds only), the
// decoders add the steps they take to a counter of the calling thread: one
// step is a code or run decoded, a word of bits or of a row scanned, or up
// to 64 bytes moved.  In the library as it ships FlWork compiles to
// nothing.
#ifndef FLWORK_H
#define FLWORK_H

#include <cstdint>

#ifdef FLTIFF_COUNT_WORK
extern constinit thread_local uint64_t g_FlWorkSteps;
inline void FlWork(uint64_t steps) { g_FlWorkSteps += steps; }
// Bytes moved, as steps.
inline void FlWorkBytes(uint64_t bytes) { g_FlWorkSteps += bytes / 64 + 1; }
#else
inline void FlWork(uint64_t) {}
inline void FlWorkBytes(uint64_t) {}
#endif

#endif
