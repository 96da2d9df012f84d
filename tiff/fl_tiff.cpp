// The stream routines (placeholder until the stream layer lands).
#include "fl_tiff.h"

int16_t TiffStreamOpen(PROCtag *, VXIOtag *, int16_t, SOFILTERINFOtag *) { return -1; }
int16_t TiffStreamSection(PROCtag *, VXIOtag *) { return 0; }
int16_t TiffStreamRead(PROCtag *, VXIOtag *) { return 0; }
int16_t TiffStreamTell(PROCtag *, VXIOtag *) { return 0; }
int16_t TiffStreamSeek(PROCtag *, VXIOtag *) { return 0; }
void TiffStreamClose(PROCtag *, VXIOtag *) {}
