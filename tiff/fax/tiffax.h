// Fax decoding as the strip reader uses it (the rest is in fax.h).
#ifndef TIFFAX_H
#define TIFFAX_H

#include "tiffrec.h"

int16_t OpenTiff2(PROCtag *hProc, IMAG *x);
int16_t Tiff2LineDeStrip(PROCtag *hProc, IMAG *x);

#endif
