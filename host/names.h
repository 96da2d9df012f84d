// Names users know for the values of TIFF fields and the filter's section
// record, for fltiff's messages and listings.
#ifndef FLTIFF_HOST_NAMES_H
#define FLTIFF_HOST_NAMES_H

#include <cstdint>
#include <string>

#include "fltiff.h"

namespace host {

// "LZW", "CCITT T.6", ...; "" for a value with no name.
const char *CompressionName(uint32_t v);
const char *PhotometricName(uint32_t v);
const char *SampleFormatName(uint32_t v);
const char *TagName(uint32_t tag);
// "Compression 5 (LZW)", or "Compression 99" for a value with no name.
std::string Named(const char *field, uint32_t v, const char *name);

// Why a section failed, from its record: "not supported: SampleFormat 3
// (floating point)", "damaged directory: no ImageWidth", ...; "" when the
// record gives no reason.  row: the 1-based row that could not be decoded,
// 0 when the section failed before its rows.
std::string FailureText(const FLSECTIONINFO &si, uint32_t row);

// What was wrong with damaged rows: "LZW code not in table", ...
const char *DamageName(uint16_t kind);

// "1.4 GiB", "512 KiB", "100 bytes".
std::string Bytes(uint64_t n);

// The resolution of the record as text: "204x196 dpi", "80x80 dots per
// cm", "aspect 2:1 (no unit)"; "" when the file stores none.
std::string ResolutionText(const FLSECTIONINFO &si);

}  // namespace host

#endif
