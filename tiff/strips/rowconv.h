// The row conversion stage: from a decoded row in the file's sample layout
// (one plane or several) to the row delivered to the host, in one of the
// bitmap header's kinds.
#ifndef ROWCONV_H
#define ROWCONV_H

#include "tiffrec.h"

enum : uint16_t {
    ROWCONV_IDENTITY = 0,  // the decoded row is the delivered row
    ROWCONV_GENERIC = 1,   // planes interleaved, depths scaled, CMYK turned to RGB
    ROWCONV_YCBCR = 8,     // YCbCr (not JPEG) to RGB, colorrows.h
    ROWCONV_CIELAB = 9,    // 8-bit CIE L*a*b* to RGB, colorrows.h
};

// Works out x->Fmt from the image's tags and sets BytesPerRow to the bytes
// of a delivered row.  A layout that cannot be delivered is refused (a
// nonzero status, with its reason noted in x).
int16_t PlanRowFormat(IMAG *x);

// Whether validation may pass an image that the classic rules refuse
// (other depths, CMYK, ...): the conversion stage delivers it.  The reason
// of a refusal is noted in x.
bool RowFormatAccepts(IMAG *x);

// The delivered row from the decoded one: lpFile holds Fmt.wPlanes rows
// of Fmt.dwPlaneRowBytes bytes one after the other.
void ConvertRow(const IMAG *x, const uint8_t *lpFile, uint8_t *lpOut);

// Undoes horizontal differencing (Predictor 2) of one decoded plane row in
// place: samples of `bits` bits (8 or 16, 16 in the file's byte order
// `order`), `spp` to a pixel, `width` pixels.  Rows of more than 65,535
// samples are undone as well.
void UndoPredictor(uint8_t *lpRow, uint16_t bits, uint16_t spp, uint32_t width, uint16_t order);

// The samples of a pixel, from its first, that ConvertRow reads of a row
// of one plane holding every sample (the others are dropped): all of them
// but for the general conversion of a pixel with extra samples.
uint16_t SamplesConverted(const IMAG *x);

// UndoPredictor for the first `used` of the `spp` samples of each pixel
// only (each sample's differences add up on their own); the others are
// left as they are.
void UndoPredictorOf(uint8_t *lpRow, uint16_t bits, uint16_t spp, uint16_t used, uint32_t width, uint16_t order);

#endif
