// The stream routines: open, sections, row delivery, position save and
// restore, close.  The exported layer checks its arguments and calls these.
#ifndef FL_TIFF_H
#define FL_TIFF_H

#include "tiffrec.h"

int16_t TiffStreamOpen(PROCtag *hProc, VXIOtag *hFile, int16_t wFileId, SOFILTERINFOtag *pFilterInfo);
int16_t TiffStreamSection(PROCtag *hProc, VXIOtag *hFile);
int16_t TiffStreamRead(PROCtag *hProc, VXIOtag *hFile);
int16_t TiffStreamTell(PROCtag *hProc, VXIOtag *hFile);
int16_t TiffStreamSeek(PROCtag *hProc, VXIOtag *hFile);
void TiffStreamClose(PROCtag *hProc, VXIOtag *hFile);

#endif
