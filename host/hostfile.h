// Host file blocks of the fltiff command: one over a file descriptor and
// one over bytes held in memory (standard input is read whole first).
#ifndef FLTIFF_HOST_HOSTFILE_H
#define FLTIFF_HOST_HOSTFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "fltiff.h"

namespace host {

// The block a host handle points to: the procedures first (so that the
// handle is the block's address), then what the procedures work on.
struct FileBlock {
    HOSTFILEtag procs;
    int fd = -1;                       // -1 for a block over memory
    std::vector<uint8_t> bytes;        // the data of a block over memory
    uint64_t pos = 0;                  // read position of a block over memory
    std::string dir;                   // folder of the file, for relative opens
};

// Opens path for reading.  On failure returns null and sets *err to the
// reason (strerror text).
HIOFILE OpenHostFile(const std::string &path, std::string *err);

// A host file over bytes in memory.
HIOFILE MemoryHostFile(std::vector<uint8_t> bytes);

// A host file over a descriptor open for reading, which it takes over; it
// has no folder, so opens of a second file relative to it are refused.
HIOFILE DescriptorHostFile(int fd);

// Reads standard input whole.  Returns false with *err set on a read error.
bool ReadAll(int fd, std::vector<uint8_t> *out, std::string *err);

// Closes a handle made by one of the functions above and frees its block.
void CloseHostFile(HIOFILE h);

}  // namespace host

#endif
