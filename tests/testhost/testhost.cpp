/*
 * Runs the filter library over a file held in memory and turns its output calls into per-section
 * results. DecodeAll and DecodeWith build a Session, let the host kit walk its stream, then hand
 * the recorded events to SplitSections, which regroups the flat log. A test that needs finer steps
 * drives the Session methods itself. The Library must outlive its sessions, since each holds a
 * reference to it.
 */
#include "testhost.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace th {

// ---- library -------------------------------------------------------------------

Library::Library() : Library(FLTIFF_SO_PATH) {}

Library &Lib() {
    static Library lib;
    return lib;
}

// rtns is bound from kit before Load runs, so kit has to stay declared ahead of it in the class.
Library::Library(const std::string &path) : rtns(kit.Rtns()) {
    std::string err;
    if (!kit.Load(path, &err)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), err.c_str());
        std::abort();
    }
}

// ---- session ----------------------------------------------------------------------

Session::Session(Library &l, Bytes bytes)
    : lib(l), file(std::move(bytes)), stream(l.rtns, file.handle()), rec(stream) {
    // Members initialise in declaration order: file must precede stream, which takes
    // file.handle(), and rec binds to stream. Destruction runs in reverse, so the stream goes
    // while its file still exists.
    hProc = stream.Proc();
    hFile = stream.File();
    rec.keepEvents = true;
}

int16_t Session::open(int16_t fileId) { return stream.OpenStatus(fileId, "test.tif", &info); }
int16_t Session::section() { return lib.rtns.StreamSection(hFile, hProc); }
int16_t Session::read() { return stream.Read(); }
tiff_save_data Session::save() { return stream.Save(); }
FLSECTIONINFO Session::sectionRecord(int32_t *got) {
    FLSECTIONINFO record;
    std::memset(&record, 0, sizeof record);
    // Set after the memset, which would otherwise wipe it.
    record.dwSize = sizeof record;
    const int32_t n = lib.rtns.GetInfo(&record, VWINFO_SECTION, hProc);
    if (got) *got = n;
    return record;
}
void Session::restore(const tiff_save_data &s) { stream.Restore(s); }
void Session::close() { stream.Close(); }

std::vector<Section> SplitSections(const std::vector<Event> &events) {
    std::vector<Section> out;
    for (const Event &e : events) {
        if (e.kind == Event::SectionType) {
            out.emplace_back();
            continue;
        }
        // Events logged before the first SectionType still get a section, so nothing is dropped
        // and out.back() is valid.
        if (out.empty()) out.emplace_back();
        Section &s = out.back();
        switch (e.kind) {
            case Event::Header: s.header = e.header; break;
            case Event::StartPalette: s.hasPalette = true; break;
            case Event::PaletteEntry: s.palette.push_back({e.rgb[0], e.rgb[1], e.rgb[2]}); break;
            case Event::Row: s.rows.push_back(e.row); break;
            case Event::Break:
                // Other break values leave closingBreak alone; if several of these two arrive, the
                // last one stands.
                if (e.value == SO_BREAK_SECTION || e.value == SO_BREAK_EOF) s.closingBreak = e.value;
                break;
            case Event::BailOut: s.bailedOut = true; break;
            default: break;
        }
    }
    return out;
}

std::vector<Section> DecodeAll(Library &lib, const Bytes &bytes, int16_t fileId, int16_t *openStatus,
                               int maxSections) {
    return DecodeWith(lib, bytes, nullptr, fileId, openStatus, maxSections);
}

std::vector<Section> DecodeWith(Library &lib, const Bytes &bytes, const std::function<void(MemFile &)> &prepare,
                                int16_t fileId, int16_t *openStatus, int maxSections, MemFile *counts) {
    Session s(lib, bytes);
    if (prepare) prepare(s.file);
    // The kit's section loop, stopping at the first section that fails.
    hostkit::Visitor straight;
    hostkit::WalkOptions o;
    o.movePastFailed = false;
    o.maxSections = maxSections;
    o.fileName = "test.tif";
    hostkit::WalkResult w = hostkit::Walk(s.stream, fileId, straight, o);
    if (openStatus) *openStatus = w.openStatus;
    // The MemFile dies with the session, so its counters are copied out here, even when the open
    // failed. Other fields of *counts stay as they were.
    if (counts) {
        counts->reads = s.file.reads;
        counts->seeks = s.file.seeks;
        counts->tells = s.file.tells;
        counts->closes = s.file.closes;
        counts->opens = s.file.opens;
    }
    if (!w.opened) return {};
    return SplitSections(s.rec.events);
}

// ---- helpers ---------------------------------------------------------------------------

bool CorpusAvailable() {
    struct stat st;
    return ::stat(FLTIFF_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CorpusPath(const std::string &rel) { return std::string(FLTIFF_CORPUS_DIR) + "/" + rel; }

}  // namespace th
