// Opening an input of the fltiff command for the filter.  A file that can
// seek is read where it is; standard input and anything that cannot seek
// (a pipe, a terminal, a socket) is first copied into a temporary file,
// never into memory, and only when its first bytes can start a TIFF file.
#ifndef FLTIFF_HOST_INPUT_H
#define FLTIFF_HOST_INPUT_H

#include <cstdint>
#include <string>

#include "fltiff.h"

namespace host {

// The most a copied input may hold: the host file's seeks and tells are
// 32-bit, so nothing beyond 4 GiB can be reached.
constexpr uint64_t kMaxCopiedInput = uint64_t{1} << 32;

// The binary header of a PostScript file with a TIFF preview starts so.
constexpr uint8_t kEpsMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};

struct Input {
    HIOFILE file = nullptr;
    uint8_t head[4] = {};   // the first bytes (fewer when the input is shorter)
    size_t headBytes = 0;
    bool copied = false;    // read into a temporary file
};

enum class InputStatus { Ok, CannotOpen, NotTiff, CannotRead };

// Opens path ("-": standard input).  anyStart: the input is to be copied
// whatever its first bytes are (the file id is forced to 1504).  On failure
// *why holds the text after "NAME: ", as in "cannot be opened: No such file
// or directory".
InputStatus OpenInput(const std::string &path, bool anyStart, Input *in, std::string *why);

// Whether the first bytes may start a TIFF file ("II", "MM") or the binary
// header of a PostScript file with a TIFF preview.
bool LooksLikeTiff(const uint8_t *head, size_t n);
bool LooksLikeEps(const uint8_t *head, size_t n);

}  // namespace host

#endif
