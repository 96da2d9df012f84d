// The test host: host file blocks (over bytes in memory, or a real file),
// output routines that record every call, and a driver that loads
// libfltiff.so with dlopen and uses it through its routine table.
#ifndef TESTHOST_H
#define TESTHOST_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fltiff.h"

namespace th {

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
    Bytes data;
    uint64_t pos = 0;

    // Counters of the host's procedures.
    int reads = 0, seeks = 0, tells = 0, closes = 0, opens = 0;
    std::vector<uint32_t> readSizes;   // count asked for by every read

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
    std::map<std::string, Bytes> namedFiles;
    std::map<std::string, Bytes> secondaryFiles;
    std::vector<std::string> openLog;  // "1:name" or "9:name" per open call
    std::vector<MemFile *> children;

    explicit MemFile(Bytes bytes = {});
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    HIOFILE handle() { return &block.procs; }
};

MemFile *MemFileOf(HIOFILE h);

// ---- host file over a real file (POSIX) ---------------------------------

struct PosixFileBlock {
    HOSTFILEtag procs;
    int fd;
    char path[4096];  // the name it was opened by
};
// Opens path for reading; null when it cannot be opened.  Closing through
// the block's close procedure frees it.  Its open procedure opens a name
// (type 1) as given, and a secondary name (type 9) in the directory of the
// reference file; a secondary name that is empty, "." or "..", or holds a
// '/', is refused, so that it cannot reach outside that directory.
HIOFILE PosixFileOpen(const char *path);

// ---- recorded output ------------------------------------------------------

struct Event {
    enum Kind { SectionType, Header, StartPalette, PaletteEntry, EndPalette, Row, Break, BailOut } kind = Row;
    uint16_t value = 0;            // section type, break kind, bail-out code
    tagSOBITMAPHEADER header{};    // Header
    uint8_t rgb[3] = {0, 0, 0};    // PaletteEntry
    Bytes row;                     // Row: the bytes of one row as the header sizes it
};

std::string EventText(const Event &e);  // for failure messages

struct Recorder {
    std::vector<Event> events;
    // Answer to a scan-line break; the default lets the read go on.
    std::function<uint16_t(uint16_t kind)> breakAnswer;
    size_t rowBytes = 0;           // from the latest header
    uint32_t id = 0;               // the user word that finds this recorder

    Recorder();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void clear() { events.clear(); }
    int count(Event::Kind k) const;
    std::vector<Bytes> rows() const;
};

// Installs the recorder's eight routines on an instance, with User1 = id.
void InstallRecorder(const ::VWRTNStag &rtns, HPROC hProc, Recorder &rec);

// ---- the library, loaded as a host loads it --------------------------------

struct Library {
    void *dl = nullptr;
    ::VWRTNStag rtns{};
    Library();                       // loads FLTIFF_SO_PATH; aborts the test on failure
    explicit Library(const std::string &path);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    void *sym(const char *name) const;
};

// One host session over one file: instance, local handle, recorder.
struct Session {
    Library &lib;
    MemFile file;
    Recorder rec;
    HPROC hProc = nullptr;
    SOFILE hFile = nullptr;
    SOFILTERINFOtag info{};

    Session(Library &l, Bytes bytes);
    ~Session();   // closes, takes the handle back and frees the instance

    int16_t open(int16_t fileId = FI_TIFF);
    int16_t section();
    int16_t read();
    tiff_save_data save();                       // Tell + GetData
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

Bytes ReadFileBytes(const std::string &path);   // empty when unreadable
bool CorpusAvailable();
std::string CorpusPath(const std::string &rel);  // FLTIFF_CORPUS_DIR + "/" + rel

}  // namespace th

#endif
