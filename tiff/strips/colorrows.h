// Images whose samples are no RGB the host can take: YCbCr stored without
// JPEG (subsampled in data units or not) and 8-bit CIE L*a*b*, delivered
// as RGB rows.  For subsampled YCbCr a row of the file's data is a row of
// data units, which covers several image rows.
#ifndef COLORROWS_H
#define COLORROWS_H

#include "tiffrec.h"

// Settles the conversion of such an image in x->Fmt (called when the row
// format is planned): the bytes of a file row, the conversion's tables.
// ST_OK for any other image; a layout that cannot be delivered is refused
// with its reason.
int16_t PlanColorRows(IMAG *x);

// The file row (counted within its strip) that holds image row `row` of
// the strip, and the file rows that `rows` image rows take.
uint32_t FileRowOf(const IMAG *x, uint32_t row);
uint32_t FileRowsOf(const IMAG *x, uint32_t rows);

// The delivered row `row` (its number within its strip or band) from its
// file row: the colour conversions here, every other row through
// ConvertRow.
void ConvertRowAt(const IMAG *x, const uint8_t *lpFile, uint32_t row, uint8_t *lpOut);

// Subsampled YCbCr (data units of more than one pixel).
bool YCbCrSubsampled(const IMAG *x);

#endif
