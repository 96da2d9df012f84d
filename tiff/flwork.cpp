// The work counter of builds made with FLTIFF_COUNT_WORK (see flwork.h).
#include "flwork.h"

#ifdef FLTIFF_COUNT_WORK
constinit thread_local uint64_t g_FlWorkSteps = 0;
#endif
