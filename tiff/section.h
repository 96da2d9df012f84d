// The section record: why the current section failed, what its directory
// stores, and which of its delivered rows are damaged.  Hosts read it with
// VwGetInfo (VWINFO_SECTION).
#ifndef SECTION_H
#define SECTION_H

#include "tiffrec.h"

// Notes why the image cannot be decoded, for the section record; the
// first refusal noted for an image stands.  Returns st, so that a refusing
// routine can write `return Refuse(x, CK_BITS, FLREASON_LAYOUT, 258, bits);`.
int16_t Refuse(IMAG *x, int16_t st, uint16_t reason, uint16_t tag, uint32_t value, const char *detail = nullptr,
               uint64_t bytesNeeded = 0);

// Starts the record of the section whose directory is at dir.
void SectionBegin(PROCtag *hProc, uint32_t dir);
// Takes the file's facts from the directory loaded into x (also one that
// failed to load, as far as it was read).
void SectionFacts(PROCtag *hProc, const IMAG *x);
// The section failed with st: its reason is the one noted in x, or the
// one st stands for.
void SectionFailed(PROCtag *hProc, const IMAG *x, int16_t st);
// Row `row` was delivered damaged, of kind FLDAMAGE_*.  A row delivered
// again after a restore is not counted again.
void SectionRowDamaged(PROCtag *hProc, uint32_t row, uint16_t kind);
// A row was delivered: rows below the highest one delivered so far are
// not counted as damaged again.
// (Inline: it runs at every row.)
inline void SectionRowDelivered(PROCtag *hProc, uint32_t row) {
    view_tiff_data &d = hProc->VwData;
    if (row >= d.SectionRowsSeen) d.SectionRowsSeen = row + 1;
}

// VwGetInfo(VWINFO_SECTION): copies the record into pInfo as its dwSize
// allows; the number of bytes written, 0 when none.
int32_t SectionInfoCopy(const PROCtag *hProc, void *pInfo);

#endif
