#include "testhost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace th {

// ---- memory file ---------------------------------------------------------

namespace {

int MemClose(HIOFILE h) {
    MemFileOf(h)->closes++;
    return 0;
}

int MemRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    MemFile *f = MemFileOf(h);
    f->reads++;
    f->readSizes.push_back(count);
    *got = 0;
    if ((f->failReadAt > 0 && f->reads == f->failReadAt) || f->failReads.count(f->reads) != 0 ||
        (f->failReadsFrom > 0 && f->reads >= f->failReadsFrom) ||
        (f->failFromByte >= 0 && static_cast<int64_t>(f->pos) >= f->failFromByte)) {
        *got = f->failedReadReports;
        return 1;
    }
    uint64_t avail = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
    uint64_t n = count < avail ? count : avail;
    if (f->maxChunk && n > f->maxChunk) n = f->maxChunk;
    if (f->failFromByte >= 0 && static_cast<int64_t>(f->pos + n) > f->failFromByte)
        n = static_cast<uint64_t>(f->failFromByte) - f->pos;
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    uint32_t told = static_cast<uint32_t>(n) + f->overReport;
    *got = told > f->underReport ? told - f->underReport : 0;
    return n == 0 && count != 0 ? 1 : 0;
}

int MemSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    MemFile *f = MemFileOf(h);
    f->seeks++;
    if (f->failSeekAt > 0 && f->seeks == f->failSeekAt) return 1;
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(f->pos) : static_cast<int64_t>(f->data.size());
    int64_t to = base + offset;
    if (to < 0) return 1;
    f->pos = static_cast<uint64_t>(to);
    return 0;
}

int MemTell(HIOFILE h, uint32_t *pos) {
    MemFile *f = MemFileOf(h);
    f->tells++;
    if (f->failTellAt > 0 && f->tells == f->failTellAt) return 1;
    *pos = static_cast<uint32_t>(static_cast<int64_t>(f->pos) + f->tellBias);
    return 0;
}

// The file whose open procedure answers an open by name (the procedure is
// given no handle of its own); an open relative to a file uses that file.
thread_local MemFile *gOpener = nullptr;

int MemOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t /*flags*/) {
    MemFile *f = gOpener;
    if (type == IOTYPE_SECONDARY && spec != nullptr)
        f = MemFileOf(static_cast<IOSPECSECONDARYtag *>(spec)->hRefFile);
    if (f == nullptr) return 1;
    f->opens++;
    std::string name;
    const Bytes *found = nullptr;
    if (type == IOTYPE_NAME) {
        name = static_cast<const char *>(spec);
        f->openLog.push_back("1:" + name);
        auto it = f->namedFiles.find(name);
        if (it != f->namedFiles.end()) found = &it->second;
    } else if (type == IOTYPE_SECONDARY) {
        auto *s = static_cast<IOSPECSECONDARYtag *>(spec);
        name = s->szFileName;
        f->openLog.push_back("9:" + name);
        auto it = f->secondaryFiles.find(name);
        if (it != f->secondaryFiles.end()) found = &it->second;
    }
    if (found == nullptr) return 1;
    MemFile *opener = gOpener;
    auto *child = new MemFile(*found);
    gOpener = opener;  // the new file does not take over opens by name
    f->children.push_back(child);
    *ph = child->handle();
    return 0;
}

}  // namespace

MemFile::MemFile(Bytes bytes) : data(std::move(bytes)) {
    block.procs.pClose = MemClose;
    block.procs.pRead = MemRead;
    block.procs.pWrite = nullptr;
    block.procs.pSeek = MemSeek;
    block.procs.pTell = MemTell;
    block.procs.pGetInfo = nullptr;
    block.procs.pOpen = [](HIOFILE *ph, uint32_t type, void *spec, uint32_t flags) {
        return MemOpen(ph, type, spec, flags);
    };
    block.self = this;
    gOpener = this;
}

MemFile::~MemFile() {
    for (MemFile *c : children) delete c;
    if (gOpener == this) gOpener = nullptr;
}

MemFile *MemFileOf(HIOFILE h) {
    // procs is the first member of the standard-layout MemFileBlock.
    return reinterpret_cast<MemFileBlock *>(h)->self;
}

// ---- POSIX file ------------------------------------------------------------

namespace {

PosixFileBlock *PosixOf(HIOFILE h) { return reinterpret_cast<PosixFileBlock *>(h); }

int PosixClose(HIOFILE h) {
    PosixFileBlock *b = PosixOf(h);
    int rc = ::close(b->fd);
    delete b;
    return rc == 0 ? 0 : 1;
}

int PosixRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    *got = 0;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(PosixOf(h)->fd, static_cast<char *>(buf) + done, count - done);
        if (n < 0) return 1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = static_cast<uint32_t>(done);
    return done == 0 && count != 0 ? 1 : 0;
}

int PosixSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return ::lseek(PosixOf(h)->fd, offset, whence) < 0 ? 1 : 0;
}

int PosixTell(HIOFILE h, uint32_t *pos) {
    off_t p = ::lseek(PosixOf(h)->fd, 0, SEEK_CUR);
    if (p < 0) return 1;
    *pos = static_cast<uint32_t>(p);
    return 0;
}

int PosixOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t);

// The path of a secondary name beside the reference file, or "" when the
// name is refused or the reference is not a file of this host.
std::string PosixSecondaryPath(const IOSPECSECONDARYtag *s) {
    if (s == nullptr || s->hRefFile == nullptr || s->hRefFile->pOpen != PosixOpen) return "";
    const char *end = static_cast<const char *>(std::memchr(s->szFileName, '\0', sizeof s->szFileName));
    if (end == nullptr) return "";
    std::string name(s->szFileName, end);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
    std::string ref = PosixOf(s->hRefFile)->path;
    size_t slash = ref.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : ref.substr(0, slash + 1);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + name;
}

int PosixOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t) {
    if (ph == nullptr || spec == nullptr) return 1;
    std::string path;
    if (type == IOTYPE_NAME) path = static_cast<const char *>(spec);
    else if (type == IOTYPE_SECONDARY) path = PosixSecondaryPath(static_cast<const IOSPECSECONDARYtag *>(spec));
    if (path.empty()) return 1;
    HIOFILE h = PosixFileOpen(path.c_str());
    if (h == nullptr) return 1;
    *ph = h;
    return 0;
}

}  // namespace

HIOFILE PosixFileOpen(const char *path) {
    if (path == nullptr || std::strlen(path) >= sizeof(PosixFileBlock::path)) return nullptr;
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    auto *b = new PosixFileBlock{};
    std::memcpy(b->path, path, std::strlen(path) + 1);
    b->procs.pClose = PosixClose;
    b->procs.pRead = PosixRead;
    b->procs.pSeek = PosixSeek;
    b->procs.pTell = PosixTell;
    b->procs.pOpen = PosixOpen;
    b->fd = fd;
    return &b->procs;
}

// ---- recorder ----------------------------------------------------------------

namespace {

Event MakeEvent(Event::Kind k) {
    Event e;
    e.kind = k;
    return e;
}

std::mutex gRecLock;
std::map<uint32_t, Recorder *> gRecorders;
uint32_t gNextId = 1;

Recorder *Rec(uint32_t id) {
    std::lock_guard<std::mutex> g(gRecLock);
    auto it = gRecorders.find(id);
    return it == gRecorders.end() ? nullptr : it->second;
}

uint16_t RecBreak(uint16_t kind, uint32_t, uint32_t u1, uint32_t) {
    Recorder *r = Rec(u1);
    if (!r) return 0;
    Event e = MakeEvent(Event::Break);
    e.value = kind;
    r->events.push_back(e);
    return (kind == SO_BREAK_SCANLINE && r->breakAnswer) ? r->breakAnswer(kind) : 0;
}

void RecSectionType(uint16_t type, uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) {
        Event e = MakeEvent(Event::SectionType);
        e.value = type;
        r->events.push_back(e);
    }
}

void RecBailOut(uint16_t code, uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) {
        Event e = MakeEvent(Event::BailOut);
        e.value = code;
        r->events.push_back(e);
    }
}

void RecHeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) {
        Event e = MakeEvent(Event::Header);
        e.header = *h;
        r->rowBytes = (static_cast<size_t>(h->wImageWidth) * h->wBitsPerPixel + 7) / 8;
        r->events.push_back(e);
    }
}

void RecStartPalette(uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) r->events.push_back(MakeEvent(Event::StartPalette));
}

void RecPaletteEntry(uint8_t red, uint8_t green, uint8_t blue, uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) {
        Event e = MakeEvent(Event::PaletteEntry);
        e.rgb[0] = red;
        e.rgb[1] = green;
        e.rgb[2] = blue;
        r->events.push_back(e);
    }
}

void RecEndPalette(uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) r->events.push_back(MakeEvent(Event::EndPalette));
}

uint16_t RecRow(uint8_t *row, uint32_t u1, uint32_t) {
    if (Recorder *r = Rec(u1)) {
        Event e = MakeEvent(Event::Row);
        e.row.assign(row, row + r->rowBytes);
        r->events.push_back(std::move(e));
    }
    return 0;
}

}  // namespace

Recorder::Recorder() {
    std::lock_guard<std::mutex> g(gRecLock);
    id = gNextId++;
    gRecorders[id] = this;
}

Recorder::~Recorder() {
    std::lock_guard<std::mutex> g(gRecLock);
    gRecorders.erase(id);
}

int Recorder::count(Event::Kind k) const {
    int n = 0;
    for (const Event &e : events) n += e.kind == k;
    return n;
}

std::vector<Bytes> Recorder::rows() const {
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
            o << "header flags=0x" << std::hex << e.header.wImageFlags << std::dec << " " << e.header.wImageWidth
              << "x" << e.header.wImageLength << " bpp=" << e.header.wBitsPerPixel
              << " tile=" << e.header.wTileLength;
            break;
        case Event::StartPalette: o << "start-palette"; break;
        case Event::PaletteEntry: o << "palette " << int(e.rgb[0]) << "," << int(e.rgb[1]) << "," << int(e.rgb[2]); break;
        case Event::EndPalette: o << "end-palette"; break;
        case Event::Row: o << "row of " << e.row.size() << " bytes"; break;
        case Event::Break: o << "break " << e.value; break;
        case Event::BailOut: o << "bail-out " << e.value; break;
    }
    return o.str();
}

void InstallRecorder(const ::VWRTNStag &rtns, HPROC hProc, Recorder &rec) {
    rtns.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&RecBreak), hProc);
    rtns.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&RecSectionType), hProc);
    rtns.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&RecBailOut), hProc);
    rtns.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&RecHeader), hProc);
    rtns.SetSoRtn(SO_STARTPALETTE, reinterpret_cast<SOPROC>(&RecStartPalette), hProc);
    rtns.SetSoRtn(SO_PUTPALETTEENTRY, reinterpret_cast<SOPROC>(&RecPaletteEntry), hProc);
    rtns.SetSoRtn(SO_ENDPALETTE, reinterpret_cast<SOPROC>(&RecEndPalette), hProc);
    rtns.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&RecRow), hProc);
    rtns.SetUser(rec.id, 0, hProc);
}

// ---- library -------------------------------------------------------------------

Library::Library() : Library(FLTIFF_SO_PATH) {}

Library::Library(const std::string &path) {
    dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::abort();
    }
    auto get = reinterpret_cast<VWGETRTNSPROC>(sym("VwGetRtns"));
    if (get == nullptr) {
        std::fprintf(stderr, "%s has no VwGetRtns\n", path.c_str());
        std::abort();
    }
    get(&rtns, 19);
}

Library::~Library() {
    if (dl) dlclose(dl);
}

void *Library::sym(const char *name) const { return dlsym(dl, name); }

// ---- session ----------------------------------------------------------------------

Session::Session(Library &l, Bytes bytes) : lib(l), file(std::move(bytes)) {
    hProc = lib.rtns.AllocProc();
    lib.rtns.LocalUp(file.handle(), &hFile, hProc);
    InstallRecorder(lib.rtns, hProc, rec);
}

Session::~Session() {
    if (hProc) {
        lib.rtns.StreamClose(hFile, hProc);
        HIOFILE back = nullptr;
        lib.rtns.LocalDown(hFile, &back, hProc);
        lib.rtns.FreeProc(hProc);
    }
}

int16_t Session::open(int16_t fileId) { return lib.rtns.StreamOpen(hFile, fileId, "test.tif", &info, hProc); }
int16_t Session::section() { return lib.rtns.StreamSection(hFile, hProc); }
int16_t Session::read() { return lib.rtns.StreamRead(hFile, hProc); }

tiff_save_data Session::save() {
    tiff_save_data s;
    lib.rtns.StreamTell(hFile, hProc);
    lib.rtns.GetData(&s, hProc);
    return s;
}

void Session::restore(const tiff_save_data &s) {
    lib.rtns.SetData(&s, hProc);
    lib.rtns.StreamSeek(hFile, hProc);
}

void Session::close() { lib.rtns.StreamClose(hFile, hProc); }

std::vector<Section> SplitSections(const std::vector<Event> &events) {
    std::vector<Section> out;
    for (const Event &e : events) {
        if (e.kind == Event::SectionType) {
            out.emplace_back();
            continue;
        }
        if (out.empty()) out.emplace_back();
        Section &s = out.back();
        switch (e.kind) {
            case Event::Header: s.header = e.header; break;
            case Event::StartPalette: s.hasPalette = true; break;
            case Event::PaletteEntry: s.palette.push_back({e.rgb[0], e.rgb[1], e.rgb[2]}); break;
            case Event::Row: s.rows.push_back(e.row); break;
            case Event::Break:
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
    struct CopyCounts {
        Session &s;
        MemFile *to;
        ~CopyCounts() {
            if (to) {
                to->reads = s.file.reads;
                to->seeks = s.file.seeks;
                to->tells = s.file.tells;
                to->closes = s.file.closes;
                to->opens = s.file.opens;
            }
        }
    } copy{s, counts};
    int16_t st = s.open(fileId);
    if (openStatus) *openStatus = st;
    if (st != 0) return {};
    for (int n = 0; n < maxSections; n++) {
        size_t before = s.rec.events.size();
        s.section();
        bool bailed = false;
        for (size_t i = before; i < s.rec.events.size(); i++) bailed |= s.rec.events[i].kind == Event::BailOut;
        if (!bailed) s.read();
        // The section ends with its closing break, a bail-out, or nothing.
        uint16_t closing = 0;
        for (size_t i = before; i < s.rec.events.size(); i++) {
            const Event &e = s.rec.events[i];
            if (e.kind == Event::Break && (e.value == SO_BREAK_SECTION || e.value == SO_BREAK_EOF)) closing = e.value;
            bailed |= e.kind == Event::BailOut;
        }
        if (closing != SO_BREAK_SECTION) break;
    }
    return SplitSections(s.rec.events);
}

// ---- helpers ---------------------------------------------------------------------------

Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CorpusAvailable() {
    struct stat st;
    return ::stat(FLTIFF_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CorpusPath(const std::string &rel) { return std::string(FLTIFF_CORPUS_DIR) + "/" + rel; }

}  // namespace th
