/*
 * Loads the filter library at run time, keeps what its output callbacks deliver, and runs the loop
 * over a file's sections. Library::Load fills the routine table, Stream makes an instance from it
 * and installs the callbacks, and Walk drives that instance. While Section or Read runs, the
 * filter calls back into the On functions, which find their Recorder through the two user words
 * and update it. Walk judges a section by those fields rather than by return codes alone, so
 * ResetSection has to run before each section is loaded.
 */
#include "filter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <sstream>

#ifndef FLTIFF_LIB_DIRS
#define FLTIFF_LIB_DIRS ".", ".."
#endif
#ifndef FLTIFF_SOVERSION
#define FLTIFF_SOVERSION "1"
#endif

namespace hostkit {

// ---- library ---------------------------------------------------------------

Library::~Library() {
    if (dl_ != nullptr) dlclose(dl_);
}

namespace {

// readlink does not terminate the buffer, so the string is built from the length it returns.
// "/opt/x/tool" gives "/opt/x", "/tool" gives "/", and a failed read falls back to the working
// directory.
std::string ExecutableDir() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool Library::Load(const std::string &path, std::string *err) {
    std::vector<std::string> tries;
    if (!path.empty()) {
        // A name without a slash would send dlopen through the system's
        // library search; the user means a file.
        tries.push_back(path.find('/') == std::string::npos ? "./" + path : path);
    } else {
        std::string exe = ExecutableDir();
        // In each folder the versioned name comes before the plain one. Only names that exist
        // become candidates, so a later dlopen message concerns a file that is really there.
        for (const char *rel : {FLTIFF_LIB_DIRS}) {
            for (const char *name : {"libfltiff.so." FLTIFF_SOVERSION, "libfltiff.so"}) {
                std::string p = exe + "/" + rel + "/" + name;
                if (access(p.c_str(), F_OK) == 0) tries.push_back(p);
            }
        }
        if (tries.empty()) {
            *err = "libfltiff.so not found next to " + exe + " (use --filter PATH)";
            return false;
        }
    }
    std::string why;
    // The first candidate that loads wins. When none does, why holds the message of the last one
    // tried. RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call.
    for (const std::string &p : tries) {
        // Kept mapped after dlclose: the platform layer beside the filter
        // keeps a registry for the life of the process.
        dl_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (dl_ != nullptr) {
            path_ = p;
            break;
        }
        // dlerror clears the message as it returns it, so it is called once and its result kept.
        const char *e = dlerror();
        why = e != nullptr ? e : p + ": cannot be loaded";
    }
    if (dl_ == nullptr) {
        *err = why;
        return false;
    }
    void *sym = dlsym(dl_, "VwGetRtns");
    if (sym == nullptr) {
        *err = path_ + ": no VwGetRtns";
        return false;
    }
    VWGETRTNSPROC getRtns;
    static_assert(sizeof getRtns == sizeof sym);
    std::memcpy(&getRtns, &sym, sizeof getRtns);  // POSIX: symbols convert to code pointers
    getRtns(&rtns_, 19);
    const VWRTNStag &r = rtns_;
    // Each table routine this code calls is tested once here, which is why Stream, InstallRecorder
    // and MovePastFailedSection call them without null tests.
    if (!r.StreamOpen || !r.StreamSection || !r.StreamRead || !r.StreamTell || !r.StreamSeek ||
        !r.GetInfo || !r.GetData || !r.SetData || !r.LocalUp || !r.LocalDown || !r.AllocProc ||
        !r.FreeProc || !r.SetUser || !r.SetSoRtn || !r.StreamClose) {
        *err = path_ + ": routine table incomplete";
        return false;
    }
    return true;
}

void *Library::Sym(const char *name) const { return dl_ != nullptr ? dlsym(dl_, name) : nullptr; }

// ---- recorder ------------------------------------------------------------------

uint64_t RowBytesOf(const tagSOBITMAPHEADER &h) {
    // Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. The product is formed in
    // 64 bits so that a huge width reaches the kMaxRowBytes test in OnHeader unwrapped.
    return (static_cast<uint64_t>(h.wImageWidth) * h.wBitsPerPixel + 7) / 8;
}

// Clears only the state of one section. The sink, breakAnswer, keepEvents and the event log stay,
// so a log runs on across sections.
void Recorder::ResetSection() {
    bailedOut = false;
    bailCode = 0;
    haveHeader = false;
    header = {};
    havePalette = false;
    palette.clear();
    rows = 0;
    closingBreak = 0;
    rowBytes = 0;
    rowsTooLong = false;
}

int Recorder::count(Event::Kind k) const {
    int n = 0;
    for (const Event &e : events) n += e.kind == k;
    return n;
}

// Empty unless keepEvents was on while the rows came.
std::vector<Bytes> Recorder::recordedRows() const {
    std::vector<Bytes> out;
    for (const Event &e : events)
        if (e.kind == Event::Row) out.push_back(e.row);
    return out;
}

std::string EventText(const Event &e) {
    std::ostringstream o;
    switch (e.kind) {
        case Event::SectionType: o << "section-type " << e.value; break;
        case Event::Header:
            // The stream is set back to decimal after the flags, or the width and all later
            // numbers would come out in hexadecimal.
            o << "header flags=0x" << std::hex << e.header.wImageFlags << std::dec << " " << e.header.wImageWidth
              << "x" << e.header.wImageLength << " bpp=" << e.header.wBitsPerPixel
              << " tile=" << e.header.wTileLength;
            break;
        case Event::StartPalette: o << "start-palette"; break;
        // The casts print numbers; a uint8_t would be written as a character.
        case Event::PaletteEntry: o << "palette " << int(e.rgb[0]) << "," << int(e.rgb[1]) << "," << int(e.rgb[2]); break;
        case Event::EndPalette: o << "end-palette"; break;
        case Event::Row: o << "row of " << e.row.size() << " bytes"; break;
        case Event::Break: o << "break " << e.value; break;
        case Event::BailOut: o << "bail-out " << e.value; break;
    }
    return o.str();
}

namespace {

// The user words carry the recorder's address, low half first.
Recorder *From(uint32_t u1, uint32_t u2) {
    uint64_t addr = (static_cast<uint64_t>(u2) << 32) | u1;
    return reinterpret_cast<Recorder *>(static_cast<uintptr_t>(addr));
}

void Log(Recorder *r, Event::Kind k, uint16_t value = 0) {
    if (!r->keepEvents) return;
    Event e;
    e.kind = k;
    e.value = value;
    r->events.push_back(std::move(e));
}

// Only a scan-line break is passed on for an answer, and a sink takes precedence over breakAnswer.
// A section or end-of-file break is noted in closingBreak, which ends the read loop in Walk.
uint16_t OnBreak(uint16_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    Log(r, Event::Break, kind);
    if (kind == SO_BREAK_SECTION || kind == SO_BREAK_EOF) {
        r->closingBreak = kind;
        return 0;
    }
    if (kind != SO_BREAK_SCANLINE) return 0;
    if (r->sink != nullptr) return r->sink->ScanLineBreak();
    return r->breakAnswer ? r->breakAnswer(kind) : 0;
}

void OnSectionType(uint16_t type, uint32_t u1, uint32_t u2) { Log(From(u1, u2), Event::SectionType, type); }

// Only notes the bail-out and returns to the filter. Walk looks at bailedOut once the Section or
// Read call has come back.
void OnBailOut(uint16_t code, uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    Log(r, Event::BailOut, code);
    r->bailedOut = true;
    r->bailCode = code;
}

void OnHeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    if (h == nullptr) return;
    if (r->keepEvents) {
        Event e;
        e.kind = Event::Header;
        e.header = *h;
        r->events.push_back(e);
    }
    r->haveHeader = true;
    r->header = *h;
    uint64_t bytes = RowBytesOf(*h);
    // A row of 65535 bytes is still accepted, one of 65536 is not. The sink gets the header in
    // both cases; only the rows are held back.
    r->rowsTooLong = bytes > kMaxRowBytes;
    r->rowBytes = static_cast<size_t>(bytes);
    if (r->sink != nullptr) r->sink->Header(*h);
}

void OnStartPalette(uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    Log(r, Event::StartPalette);
    r->havePalette = true;
    // A second palette within the section replaces the first instead of adding to it.
    r->palette.clear();
}

void OnPaletteEntry(uint8_t red, uint8_t green, uint8_t blue, uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    if (r->keepEvents) {
        Event e;
        e.kind = Event::PaletteEntry;
        e.rgb[0] = red;
        e.rgb[1] = green;
        e.rgb[2] = blue;
        r->events.push_back(e);
    }
    // Entries past 65536 are dropped from the palette, which bounds its growth, but they are still
    // logged when keepEvents is on.
    if (r->palette.size() < 65536) r->palette.push_back({red, green, blue});
}

void OnEndPalette(uint32_t u1, uint32_t u2) { Log(From(u1, u2), Event::EndPalette); }

uint16_t OnScanLine(uint8_t *row, uint32_t u1, uint32_t u2) {
    Recorder *r = From(u1, u2);
    if (row == nullptr) return 0;
    // Logging comes before the limit below, so the log can hold more rows than the rows field
    // counts. The bytes are copied with the current rowBytes, which must therefore match the row
    // the filter passes.
    if (r->keepEvents) {
        Event e;
        e.kind = Event::Row;
        e.row.assign(row, row + r->rowBytes);
        r->events.push_back(std::move(e));
    }
    // Keeps rows at or below wImageLength: with a length of 100, a 101st row is neither counted
    // nor given to the sink. A row that comes before any header is dropped the same way.
    if (!r->haveHeader || r->rows >= r->header.wImageLength) return 0;  // more rows than the header holds
    r->rows++;
    if (r->sink != nullptr && !r->rowsTooLong) r->sink->Row(row, r->rowBytes);
    return 0;
}

}  // namespace

void InstallRecorder(const VWRTNStag &rtns, HPROC hProc, Recorder &rec) {
    rtns.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&OnBreak), hProc);
    rtns.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&OnSectionType), hProc);
    rtns.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&OnBailOut), hProc);
    rtns.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&OnHeader), hProc);
    rtns.SetSoRtn(SO_STARTPALETTE, reinterpret_cast<SOPROC>(&OnStartPalette), hProc);
    rtns.SetSoRtn(SO_PUTPALETTEENTRY, reinterpret_cast<SOPROC>(&OnPaletteEntry), hProc);
    rtns.SetSoRtn(SO_ENDPALETTE, reinterpret_cast<SOPROC>(&OnEndPalette), hProc);
    rtns.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&OnScanLine), hProc);
    // The address is split into the halves that From joins again: 0x7F0012345678 becomes
    // 0x12345678 and 0x7F00. The recorder has to stay at this address for as long as the instance
    // may call back.
    auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&rec));
    rtns.SetUser(static_cast<uint32_t>(addr), static_cast<uint32_t>(addr >> 32), hProc);
}

// ---- stream ----------------------------------------------------------------

Stream::Stream(const VWRTNStag &rtns, HIOFILE file) : rtns_(rtns), host_(file) {
    // Either early return leaves a null handle, which Ready() reports. Check it before calling the
    // other methods, since they do not test the handles themselves.
    hProc_ = rtns_.AllocProc();
    if (hProc_ == nullptr) return;
    rtns_.LocalUp(host_, &hFile_, hProc_);
    if (hFile_ == nullptr) return;
    // Installed after VwLocalUp, which resets every slot.
    InstallRecorder(rtns_, hProc_, *this);
}

// Undoes the constructor in reverse order: the stream, then the file handle, then the instance
// that both calls need.
Stream::~Stream() {
    if (hProc_ == nullptr) return;
    if (hFile_ != nullptr) {
        if (opened_) rtns_.StreamClose(hFile_, hProc_);
        HIOFILE back = nullptr;
        rtns_.LocalDown(hFile_, &back, hProc_);
    }
    rtns_.FreeProc(hProc_);
}

int16_t Stream::OpenStatus(int16_t fileId, const char *name, SOFILTERINFOtag *info) {
    SOFILTERINFOtag ignored{};
    // Set whatever the status turns out to be, so the destructor calls StreamClose after a failed
    // open too.
    opened_ = true;
    return rtns_.StreamOpen(hFile_, fileId, name, info != nullptr ? info : &ignored, hProc_);
}

int16_t Stream::Section() {
    ResetSection();
    return rtns_.StreamSection(hFile_, hProc_);
}

int16_t Stream::Read() { return rtns_.StreamRead(hFile_, hProc_); }

// StreamTell goes first so that the record GetData copies out describes the current position.
// Restore mirrors this with SetData before StreamSeek, and itself leaves the recorder's fields,
// such as rows and header, untouched.
tiff_save_data Stream::Save() {
    tiff_save_data s{};
    rtns_.StreamTell(hFile_, hProc_);
    rtns_.GetData(&s, hProc_);
    return s;
}

void Stream::Restore(const tiff_save_data &pos) {
    rtns_.SetData(&pos, hProc_);
    rtns_.StreamSeek(hFile_, hProc_);
}

void Stream::Close() {
    rtns_.StreamClose(hFile_, hProc_);
    // Keeps the destructor from closing the stream a second time.
    opened_ = false;
}

bool Stream::PopNext() {
    rtns_.StreamTell(hFile_, hProc_);
    return MovePastFailedSection(rtns_, hProc_);
}

// Works on a copy of the filter's record and gives it back only when a directory was taken, so a
// false return changes nothing.
bool MovePastFailedSection(const VWRTNStag &rtns, HPROC hProc) {
    constexpr size_t kQueued = sizeof(tiff_save_data{}.IfdStack) / sizeof(tiff_save_data{}.IfdStack[0]);
    tiff_save_data s{};
    rtns.GetData(&s, hProc);
    // The filter keeps at most one fewer than IfdStack holds.
    if (s.IfdStackCount == 0 || s.IfdStackCount >= kQueued) return false;
    s.IfdStackCount--;
    // The queue is used from its end: a count of 3 drops to 2, and IfdStack[2] becomes the next
    // directory.
    s.CurIfdOffset = s.IfdStack[s.IfdStackCount];
    s.CurRow = 0;
    s.dwCmOffset = 0;
    s.wCmBitOffset = 0;
    s.bEndOfData = 0;
    rtns.SetData(&s, hProc);
    return true;
}

// ---- the section loop ------------------------------------------------------------

const char kSectionFailure[] = "directory cannot be loaded, or its strip reader cannot be opened";

namespace {

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

}  // namespace

namespace {

bool ReadRecord(Stream &s, FLSECTIONINFO *si) {
    // Zeroed first, so fields the filter does not fill read as 0. dwSize has to be set before the
    // call.
    std::memset(si, 0, sizeof *si);
    si->dwSize = sizeof *si;
    return s.Rtns().GetInfo(si, VWINFO_SECTION, s.Proc()) > 0;
}

}  // namespace

WalkResult Walk(Stream &s, int16_t fileId, Visitor &v, const WalkOptions &o) {
    WalkResult r;
    auto say = [&](const std::string &line) {
        if (o.messages) std::fprintf(o.messages, "%s\n", line.c_str());
        v.Say(line);
    };
    // The sink stays set after Walk returns, so the visitor must outlive any further reading from
    // this stream.
    s.SetSink(&v);
    r.openStatus = s.OpenStatus(fileId, o.fileName);
    if (r.openStatus != 0) {
        say(o.name + ": not a TIFF file");
        return r;
    }
    r.opened = true;
    std::set<uint32_t> seen;
    for (int n = 1; o.maxSections == 0 || n <= o.maxSections; ++n) {
        if (n > 1) v.BeforeSection(s, n);
        // Taken before Section, while CurIfdOffset still names the directory about to be loaded.
        tiff_save_data before = s.Save();
        // With directories at 8, 200 and then 8 again, two sections are delivered and the third
        // pass stops here. r.sections stays at 2 because it is set only after this test.
        if (!seen.insert(before.CurIfdOffset).second) {
            say(o.name + ": section " + std::to_string(n) + ": directory at offset " + Hex(before.CurIfdOffset) +
                " was delivered before (the directory chain loops); stopped");
            r.loop = true;
            break;
        }
        r.sections = n;
        SectionEnd end;
        end.number = n;
        end.ifd = before.CurIfdOffset;
        // Otherwise a failure a hook set for the previous section would fail this one as well.
        v.failure.clear();
        // Runs for unwanted sections too, because loading a directory is what queues the ones
        // after it, and PopNext needs that queue.
        s.Section();
        if (!v.Wanted(n)) {
            // Passed over: nothing is decoded, and what it holds is not
            // looked at.
            end.skipped = true;
            end.ok = true;
            v.Ended(s, end);
            if (!s.PopNext()) break;
            continue;
        }
        std::string refused;
        // Tested first because Refuse and rowsTooLong only mean something once a header has
        // arrived.
        if (s.bailedOut || !s.haveHeader) {
            end.haveRecord = ReadRecord(s, &end.record);
            const std::string why = v.Reason(end, 0);
            end.reason = !why.empty() ? why : s.bailedOut ? kSectionFailure : "the filter sent no bitmap header";
        } else if (!(refused = v.Refuse(s, n)).empty()) {
            end.reason = refused;
        } else if (s.rowsTooLong) {
            end.reason = "rows of " + std::to_string(RowBytesOf(s.header)) + " bytes are too long";
        } else {
            v.Begun(s, n);
            // One Read may deliver many rows, up to the point where the sink answers a scan-line
            // break with nonzero. A hook can end the loop by setting failure.
            while (v.failure.empty() && s.closingBreak == 0) {
                uint32_t had = s.rows;
                int16_t st = s.Read();
                if (s.bailedOut || st != 0) {
                    end.haveRecord = ReadRecord(s, &end.record);
                    const std::string why = v.Reason(end, s.rows + 1);
                    end.reason = !why.empty() ? why : "row " + std::to_string(s.rows + 1) + " cannot be decoded";
                    break;
                }
                // Must precede the progress test, since the read that brings the closing break may
                // bring no new row.
                if (s.closingBreak != 0) break;
                // A read that adds no row and no closing break would otherwise be repeated
                // forever.
                if (s.rows == had) {
                    end.reason = "the filter stopped after row " + std::to_string(s.rows);
                    break;
                }
                v.BetweenReads(s, n);
            }
            // A decoding error found in the loop keeps its own reason; the hook's failure counts
            // only when there is none.
            if (end.reason.empty() && !v.failure.empty()) end.reason = v.failure;
            // Catches a section closed early, such as 60 rows under a header that says 100. More
            // rows than that cannot show here, as OnScanLine stops counting.
            if (end.reason.empty() && s.rows != s.header.wImageLength)
                end.reason = "the filter delivered " + std::to_string(s.rows) + " of " +
                             std::to_string(s.header.wImageLength) + " rows";
            if (!end.haveRecord) end.haveRecord = ReadRecord(s, &end.record);
            // Also runs after a failure in the rows. It comes before ok is derived, so a reason
            // set by the hook still counts.
            v.Inspect(s, end);
        }
        end.ok = end.reason.empty();
        if (!end.ok) {
            r.failed++;
            if (!v.ReportsFailures()) say(o.name + ": section " + std::to_string(n) + ": " + end.reason);
        }
        v.Ended(s, end);
        // After the last row the filter has taken the next directory
        // itself, also for a section the host then took as failed.
        if (s.closingBreak == SO_BREAK_SECTION) continue;
        if (s.closingBreak == SO_BREAK_EOF) break;
        // Reached only without a closing break, when the failed directory is still the current
        // one. Popping after a section break would lose a directory that was not yet delivered.
        if (!o.movePastFailed || !s.PopNext()) break;   // move past the failed section
    }
    return r;
}

}  // namespace hostkit
