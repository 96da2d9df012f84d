// Loading libfltiff.so and driving it through its routine table, the way
// any host does: the library, the recording output routines, one instance
// over one host file, and the loop over a file's sections with the way
// past a failed section and the stop at a directory chain that loops.
#ifndef HOSTKIT_FILTER_H
#define HOSTKIT_FILTER_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fltiff.h"
#include "hostfile.h"

namespace hostkit {

// ---- the library -----------------------------------------------------------

// The filter library, loaded with dlopen.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Loads the library at path, or, when path is empty, the one next to
    // this executable (in the folders FLTIFF_LIB_DIRS names, relative to
    // it).  On failure returns false with *err set.
    bool Load(const std::string &path, std::string *err);

    const VWRTNStag &Rtns() const { return rtns_; }
    const std::string &Path() const { return path_; }
    void *Sym(const char *name) const;

private:
    void *dl_ = nullptr;
    VWRTNStag rtns_{};
    std::string path_;
};

// ---- the recording output routines --------------------------------------------

using Rgb = std::array<uint8_t, 3>;

// The longest row passed to a Sink: the filter keeps a row's length in 16
// bits.
constexpr size_t kMaxRowBytes = 65535;

// Bytes of one row of a header: (width * bits per pixel + 7) / 8, wide.
uint64_t RowBytesOf(const tagSOBITMAPHEADER &h);

// What the output routines deliver, passed on as it comes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Header(const tagSOBITMAPHEADER &) {}
    virtual void Row(const uint8_t * /*row*/, size_t /*bytes*/) {}
    // Answer to a scan-line break: nonzero ends the current read call.
    virtual uint16_t ScanLineBreak() { return 0; }
};

// One call of an output routine, as the event log keeps it.
struct Event {
    enum Kind { SectionType, Header, StartPalette, PaletteEntry, EndPalette, Row, Break, BailOut } kind = Row;
    uint16_t value = 0;            // section type, break kind, bail-out code
    tagSOBITMAPHEADER header{};    // Header
    uint8_t rgb[3] = {0, 0, 0};    // PaletteEntry
    Bytes row;                     // Row: the bytes of one row as the header sizes it
};

std::string EventText(const Event &e);  // for messages

// The eight output routines the filter calls, over this record (found
// through the user words).  They keep the state of the current section,
// pass headers and rows on to a Sink, and, with keepEvents, log every call.
struct Recorder {
    Recorder() = default;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // The current section (ResetSection clears it).
    bool bailedOut = false;
    uint16_t bailCode = 0;
    bool haveHeader = false;
    tagSOBITMAPHEADER header{};
    bool havePalette = false;
    std::vector<Rgb> palette;
    uint32_t rows = 0;            // rows delivered (at most the header's length)
    uint16_t closingBreak = 0;    // SO_BREAK_SECTION or SO_BREAK_EOF once seen
    size_t rowBytes = 0;          // from the header; set it by hand after a restore
    bool rowsTooLong = false;     // rows above kMaxRowBytes: not passed to the Sink
    void ResetSection();

    Sink *sink = nullptr;
    // Answer to a scan-line break when no Sink is set; the default lets
    // the read go on.
    std::function<uint16_t(uint16_t kind)> breakAnswer;

    // The log of every call (rows with the bytes rowBytes says).
    bool keepEvents = false;
    std::vector<Event> events;
    void clear() { events.clear(); }
    int count(Event::Kind k) const;
    std::vector<Bytes> recordedRows() const;
};

// Installs the recorder's eight routines on an instance, and the user
// words that find it.
void InstallRecorder(const VWRTNStag &rtns, HPROC hProc, Recorder &rec);

// ---- one instance ----------------------------------------------------------------

// One instance of the filter over one host file, from VwAllocProc to
// VwFreeProc, with the recorder installed.
class Stream : public Recorder {
public:
    Stream(const VWRTNStag &rtns, HIOFILE file);
    Stream(const Library &lib, HIOFILE file) : Stream(lib.Rtns(), file) {}
    ~Stream();   // closes an opened stream, takes the handle back and frees the instance
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    bool Ready() const { return hProc_ != nullptr && hFile_ != nullptr; }
    const VWRTNStag &Rtns() const { return rtns_; }
    HPROC Proc() const { return hProc_; }
    SOFILE File() const { return hFile_; }

    // VwStreamOpen; its status (0 when the filter recognised the file).
    int16_t OpenStatus(int16_t fileId, const char *name = "", SOFILTERINFOtag *info = nullptr);
    bool Open(int16_t fileId) { return OpenStatus(fileId) == 0; }
    // VwStreamSection, with the section state reset first; its status.
    int16_t Section();
    // VwStreamRead; returns its status.
    int16_t Read();
    // VwStreamTell + VwGetData.
    tiff_save_data Save();
    // VwSetData + VwStreamSeek.
    void Restore(const tiff_save_data &pos);
    // VwStreamClose.
    void Close();
    // Moves past the current section without reading its rows (see
    // MovePastFailedSection).  False when no directory is queued.
    bool PopNext();
    void SetSink(Sink *s) { sink = s; }

private:
    VWRTNStag rtns_;
    HIOFILE host_ = nullptr;
    HPROC hProc_ = nullptr;
    SOFILE hFile_ = nullptr;
    bool opened_ = false;
};

// The host's way past a section (fltiff.h): the last queued directory
// off IfdStack into CurIfdOffset, the row, the fax position and the end
// flag cleared, the record given back; the next VwStreamSection loads
// that directory.  False, and the record left as it is, when no directory
// is queued or the record's count is beyond what IfdStack holds (at most
// 19).
bool MovePastFailedSection(const VWRTNStag &rtns, HPROC hProc);

// ---- the section loop -----------------------------------------------------------

// How a section ended.
struct SectionEnd {
    int number = 0;         // from 1
    uint32_t ifd = 0;       // its directory offset
    bool skipped = false;   // not wanted: passed over without being decoded
    bool ok = false;
    std::string reason;     // why it failed
    FLSECTIONINFO record{}; // the filter's section record (VwGetInfo id 32)
    bool haveRecord = false;  // read: after a failure, and after the rows
};

// Hooks of one pass over a file's sections.  Headers and rows come through
// the Sink side.
class Visitor : public Sink {
public:
    // False: the section is passed over without being decoded.
    virtual bool Wanted(int /*n*/) { return true; }
    // Before the walk starts section n, for n > 1.
    virtual void BeforeSection(Stream &, int /*n*/) {}
    // After the section's header, before its rows: a reason not to decode
    // them, or "".
    virtual std::string Refuse(Stream &, int /*n*/) { return ""; }
    // After the section's header: may refuse the section by setting failure.
    virtual void Begun(Stream &, int /*n*/) {}
    // After a read call that ended on the host's answer to a scan-line break.
    virtual void BetweenReads(Stream &, int /*n*/) {}
    // Why the section failed, in the host's words ("" for the kit's text):
    // atRow 0 when VwStreamSection bailed out, else the row (from 1) that
    // could not be read.  end.record holds the section record if read.
    virtual std::string Reason(const SectionEnd &, uint32_t /*atRow*/) { return ""; }
    // After the rows of a decoded section, before it is judged: may fail it
    // by setting end.reason.
    virtual void Inspect(Stream &, SectionEnd &) {}
    virtual void Ended(Stream &, const SectionEnd &) {}
    // A line for the user (a failed section, a chain that loops, a file
    // that is not TIFF); with WalkOptions::messages it also goes there.
    virtual void Say(const std::string &) {}
    // True: failed sections are not said (the visitor reports them).
    virtual bool ReportsFailures() const { return false; }
    std::string failure;    // set by a hook to end the section as failed
};

struct WalkOptions {
    std::string name;                // the file's name in messages
    FILE *messages = nullptr;        // one line per failure, when given
    bool movePastFailed = true;      // false: stop at the first failed section
    int maxSections = 0;             // stop after this many (0: no limit)
    const char *fileName = "";       // passed to VwStreamOpen
};

struct WalkResult {
    bool opened = false;
    int16_t openStatus = 0;
    int sections = 0;       // sections met (failed ones included)
    int failed = 0;
    bool loop = false;      // stopped at a directory delivered before
};

// Why VwStreamSection bailed out.  Its steps are: load the directory, queue
// the directories that follow it, open the strip reader, send the header.
// A bail-out comes before the header in both cases, and the queue is filled
// either way, so the host cannot tell the two apart.
extern const char kSectionFailure[];

// Opens the stream and delivers its sections in turn, each read to its
// end: a section that fails before its closing break is moved past
// (MovePastFailedSection), and the walk stops at the first section whose
// directory offset was delivered before.  After a section break the filter
// has taken the next directory itself, also for a section the host then
// judged failed.
WalkResult Walk(Stream &s, int16_t fileId, Visitor &v, const WalkOptions &o = {});

}  // namespace hostkit

#endif
