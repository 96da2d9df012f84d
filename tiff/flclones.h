// Hot decoding loops built twice on x86-64: for the baseline instruction
// set and for x86-64-v3 (LZCNT, BMI2's shifts by any register, AVX2).  The
// dynamic loader picks one copy once, when the library is loaded (GCC's
// target_clones, an ifunc); both decode alike.  Elsewhere, and with other
// compilers, each routine is built once.  Only routines of internal
// linkage take it (GCC would export an ifunc whatever the visibility): an
// entry point of the library's own calls its cloned body.  Not under
// ThreadSanitizer: the loader runs an ifunc's resolver before the
// sanitizer's runtime is ready, and the instrumented resolver crashes.
#ifndef FLCLONES_H
#define FLCLONES_H

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define FL_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define FL_CLONES
#endif

#endif
