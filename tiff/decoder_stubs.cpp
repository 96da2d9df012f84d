// Placeholders for the fax decoder until its own files land: a fax image
// cannot be opened.  The definitions are weak, so the real decoder replaces
// them at link time; its developer deletes this file when it lands.
#include "tiffax.h"

#define FLTIFF_PLACEHOLDER __attribute__((weak))

FLTIFF_PLACEHOLDER int16_t OpenTiff2(PROCtag *, IMAG *) { return ST_UNSUPPORTED; }
FLTIFF_PLACEHOLDER int16_t Tiff2LineDeStrip(PROCtag *, IMAG *) { return ST_UNSUPPORTED; }
