// Fax decoding as the strip reader uses it (the rest is in fax.h).
#ifndef TIFFAX_H
#define TIFFAX_H

#include "tiffrec.h"

int16_t OpenTiff2(PROCtag *hProc, IMAG *x);
int16_t Tiff2LineDeStrip(PROCtag *hProc, IMAG *x);

// Coded fax data being decoded: its bytes [base, base + count), the byte
// and bit of the next code, where an EOL search found none (1 + its first
// bit; 0 before any failed), and the image's locked code lookup tables.
struct FAXCODED {
    const uint8_t *base;
    uint64_t count;
    const uint8_t *src;
    uint16_t inbo;
    uint64_t noEolFrom;
    const uint8_t *wlut;
    const uint8_t *blut;
};

// Decodes the next coded row of c (by the image's Compression and
// T4Options: the EOL search and tag bit of T.4, one- or two-dimensional
// codes, byte alignment of Modified Huffman rows) into row, which holds
// `width` pixels and is all zeros on entry; ref is the row before (white
// for a strip's or tile's first), null only when no row can be
// two-dimensional.  The position in c moves on; the status is the row
// decoder's, or -1 when a T.4 row finds no EOL.
int16_t FaxCodedRow(PROCtag *hProc, const IMAG *x, FAXCODED &c, uint8_t *row, uint16_t width, const uint8_t *ref);

#endif
