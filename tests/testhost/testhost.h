// The test host: the host kit's file blocks and recording output routines
// (hostkit/), a library loaded from the build tree, a session over bytes
// in memory, and the straight decode of every section that most tests
// compare.
#ifndef TESTHOST_H
#define TESTHOST_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter.h"
#include "fltiff.h"
#include "hostfile.h"

namespace th {

using hostkit::Bytes;
using hostkit::Event;
using hostkit::EventText;
using hostkit::InstallRecorder;
using hostkit::MemFile;
using hostkit::MemFileOf;
using hostkit::ReadFileBytes;

// The kit's recording output routines, logging every call.
struct Recorder : hostkit::Recorder {
    Recorder() { keepEvents = true; }
};

// A real file through the kit's POSIX host file block; null when it cannot
// be opened.
inline HIOFILE PosixFileOpen(const char *path) { return hostkit::OpenHostFile(path); }

// ---- the library, loaded as a host loads it --------------------------------

struct Library {
    hostkit::Library kit;
    const ::VWRTNStag &rtns;
    Library();                       // loads FLTIFF_SO_PATH; aborts the test on failure
    explicit Library(const std::string &path);
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    void *sym(const char *name) const { return kit.Sym(name); }
};

// The filter at FLTIFF_SO_PATH, loaded once for the test program.
Library &Lib();

// One host session over one file: instance, local handle, recorder (which
// logs every call).
struct Session {
    Library &lib;
    MemFile file;
    hostkit::Stream stream;
    hostkit::Recorder &rec;
    HPROC hProc = nullptr;
    SOFILE hFile = nullptr;
    SOFILTERINFOtag info{};

    Session(Library &l, Bytes bytes);
    ~Session() = default;   // closes, takes the handle back and frees the instance

    int16_t open(int16_t fileId = FI_TIFF);
    int16_t section();
    int16_t read();
    tiff_save_data save();                       // Tell + GetData
    // The section record (VwGetInfo, VWINFO_SECTION) of the whole size,
    // zeros where the filter writes nothing; *got: what VwGetInfo returned.
    FLSECTIONINFO sectionRecord(int32_t *got = nullptr);
    void restore(const tiff_save_data &s);       // SetData + Seek
    void close();
};

// One section as a host receives it.
struct Section {
    tagSOBITMAPHEADER header{};
    std::vector<std::array<uint8_t, 3>> palette;
    bool hasPalette = false;
    std::vector<Bytes> rows;
    uint16_t closingBreak = 0;  // SO_BREAK_SECTION or SO_BREAK_EOF, 0 if none
    bool bailedOut = false;
};

// Opens and decodes every section straight through (break answers 0),
// at most maxSections.  Returns the open status through *openStatus.
std::vector<Section> DecodeAll(Library &lib, const Bytes &bytes, int16_t fileId = FI_TIFF,
                               int16_t *openStatus = nullptr, int maxSections = 64);

// The same, with the host file's behaviour set by prepare (failures,
// short or misreported reads, ...) before the open; the file's counters
// after the decode go to *counts when given.
std::vector<Section> DecodeWith(Library &lib, const Bytes &bytes, const std::function<void(MemFile &)> &prepare,
                                int16_t fileId = FI_TIFF, int16_t *openStatus = nullptr, int maxSections = 64,
                                MemFile *counts = nullptr);

// Groups recorded events into sections.
std::vector<Section> SplitSections(const std::vector<Event> &events);

// ---- small helpers -----------------------------------------------------------

bool CorpusAvailable();
std::string CorpusPath(const std::string &rel);  // FLTIFF_CORPUS_DIR + "/" + rel

}  // namespace th

#endif
