// Placeholders for the LZW, PackBits and fax decoders until their own files
// land: every entry point reports the compression as unsupported.  The
// definitions are weak, so the real decoders replace them at link time; the
// decoders' developers delete this file when they land.
#include "tiffax.h"
#include "tiffstrip.h"

#define FLTIFF_PLACEHOLDER __attribute__((weak))

FLTIFF_PLACEHOLDER int16_t ImLzwDeOpen(IMAG *, uint32_t) { return ST_OK; }
FLTIFF_PLACEHOLDER int16_t ImLzwDeStrip(IMAG *, uint32_t, uint32_t, HGLOBAL) { return ST_UNSUPPORTED; }
FLTIFF_PLACEHOLDER int16_t ImLzwDeClose(IMAG *) { return ST_OK; }
FLTIFF_PLACEHOLDER int16_t PbDeStrip(HGLOBAL, uint32_t, HGLOBAL, uint16_t, uint16_t) { return ST_UNSUPPORTED; }
FLTIFF_PLACEHOLDER int16_t OpenTiff2(PROCtag *, IMAG *) { return ST_UNSUPPORTED; }
FLTIFF_PLACEHOLDER int16_t Tiff2LineDeStrip(PROCtag *, IMAG *) { return ST_UNSUPPORTED; }
