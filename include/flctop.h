// The filter's face to the host: the output-routine table held in the
// instance, and the calls through it.
#ifndef FLCTOP_H
#define FLCTOP_H

#include <cstdint>

#include "fltiff.h"

// The host's output routines, 64 slots.  A slot holds SODummy when the host
// installed nothing there.
struct SORTNStag {
    SOPROC Rtns[64];
};

// Slots (not routine numbers) of the routines the filter calls.
enum : uint16_t {
    SLOT_PUTBREAK = 12,
    SLOT_PUTSECTIONTYPE = 25,
    SLOT_BAILOUT = 28,
    SLOT_PUTBITMAPHEADER = 35,
    SLOT_STARTPALETTE = 36,
    SLOT_PUTPALETTEENTRY = 37,
    SLOT_ENDPALETTE = 38,
    SLOT_PUTSCANLINEDATA = 39,
};

// The do-nothing output routine.  It is never called through another
// routine's type: the call helpers below pass over a slot that holds it.
extern "C" void SODummy(void);

// Slot of routine number wRtn (1..64), or -1 when there is none.
int SoSlotOfRoutine(int16_t wRtn);

// Calls of the eight output routines the filter uses, through their true
// types, with the instance's user words.  A slot holding SODummy (or null)
// has no effect and yields 0.
struct PROCtag;
uint16_t SoPutBreak(PROCtag *hProc, uint16_t wKind, uint32_t dwValue);
void SoPutSectionType(PROCtag *hProc, uint16_t wType);
void SoBailOut(PROCtag *hProc, uint16_t wCode);
void SoPutBitmapHeader(PROCtag *hProc, tagSOBITMAPHEADER *pHeader);
void SoStartPalette(PROCtag *hProc);
void SoPutPaletteEntry(PROCtag *hProc, uint8_t r, uint8_t g, uint8_t b);
void SoEndPalette(PROCtag *hProc);
uint16_t SoPutScanLineData(PROCtag *hProc, uint8_t *pRow);

// True when hProc is an instance made by VwAllocProc and not yet freed.
bool ProcIsLive(const PROCtag *hProc);

#endif
