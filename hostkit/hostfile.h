// Host file blocks: the handle a host gives the filter points to one of
// these.  Two kinds: over bytes in memory (owned, or borrowed from the
// caller, such as a memory map), and over a real file (POSIX).
//
// The memory block counts the calls of its procedures and can be told to
// misbehave (failed, short or misreported reads, failed seeks and tells, a
// biased tell), so that tests reach every path of the filter's file access;
// a host leaves those settings alone and pays only for the counters.
#ifndef HOSTKIT_HOSTFILE_H
#define HOSTKIT_HOSTFILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fltiff.h"

namespace hostkit {

using Bytes = std::vector<uint8_t>;

// ---- host file over bytes in memory -----------------------------------

struct MemFile;

// The block the host handle points to: the procedures first, then the
// owner.  HIOFILE of a MemFile is &block.procs.
struct MemFileBlock {
    HOSTFILEtag procs;
    MemFile *self;
};

struct MemFile {
    MemFileBlock block;
    Bytes data;                     // the file, unless borrowed below
    const uint8_t *borrowed = nullptr;  // the file, when it is the caller's
    size_t borrowedSize = 0;
    uint64_t virtualSize = 0;       // the file goes on with zero bytes up to here
    uint64_t pos = 0;

    // Counters of the host's procedures.
    int reads = 0, seeks = 0, tells = 0, closes = 0, opens = 0;
    std::vector<uint32_t> readSizes;   // count asked for by every read
    bool freeOnClose = false;          // the close procedure deletes the MemFile

    // Injected behaviour.
    int failReadAt = 0;        // the Nth read fails (1-based), 0 never
    std::set<int> failReads;   // reads with these call numbers (1-based) fail
    int failReadsFrom = 0;     // every read from the Nth on fails, 0 never
    uint32_t failedReadReports = 0;  // the count an injected read failure reports
                                     // (it delivers nothing)
    int failSeekAt = 0;
    int failTellAt = 0;
    int64_t failFromByte = -1; // reads at or past this position fail
    uint32_t maxChunk = 0;     // a read delivers at most this many bytes (0 no limit)
    uint32_t overReport = 0;   // a read reports this many more bytes than it delivered
    uint32_t underReport = 0;  // a read reports this many fewer (not below 0)
    int64_t tellBias = 0;      // tell reports pos + tellBias

    // Files the open procedure can find: by name (type 1) and by base name
    // (type 9).  Opened files are owned by the MemFile that opened them.
    // With both maps empty every open is refused.
    std::map<std::string, Bytes> namedFiles;
    std::map<std::string, Bytes> secondaryFiles;
    std::vector<std::string> openLog;  // "1:name" or "9:name" per open call
    std::vector<MemFile *> children;

    explicit MemFile(Bytes bytes = {});
    MemFile(const uint8_t *bytes, size_t size);   // borrowed: must outlive the MemFile
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    HIOFILE handle() { return &block.procs; }
    const uint8_t *bytes() const { return borrowed != nullptr ? borrowed : data.data(); }
    size_t size() const { return borrowed != nullptr ? borrowedSize : data.size(); }
    uint64_t end() const { return virtualSize > size() ? virtualSize : size(); }
};

MemFile *MemFileOf(HIOFILE h);

// A host file over bytes in memory that closing frees (the command's
// standard input, read whole).
HIOFILE MemoryHostFile(Bytes bytes);

// ---- host file over a real file (POSIX) ---------------------------------

// Opens path for reading.  On failure returns null and, when err is given,
// sets *err to the reason (strerror text; a folder is refused).  Closing
// through the block's close procedure (CloseHostFile) frees the block.
//
// Its open procedure opens only by type 9: the base name of the requested
// file (the part after the last '/', '\' or ':'), looked up in the folder
// of the reference file.  Names that come out of a file's content never
// reach anything outside that folder: "." and ".." are refused, and so are
// opens by a plain name (type 1).
HIOFILE OpenHostFile(const std::string &path, std::string *err = nullptr);

// A host file over a descriptor open for reading, which it takes over
// (closing closes it).  It has no folder: opens of a second file relative
// to it are refused.  For standard input and a temporary copy of an input.
HIOFILE DescriptorHostFile(int fd);

// Reads a file descriptor to its end.  False with *err set on a read error.
bool ReadAll(int fd, Bytes *out, std::string *err);

// Closes a handle through its close procedure (which frees the blocks made
// above).
void CloseHostFile(HIOFILE h);

// The whole content of a file, empty when it cannot be read.
Bytes ReadFileBytes(const std::string &path);

}  // namespace hostkit

#endif
