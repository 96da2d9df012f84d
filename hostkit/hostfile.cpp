/*
 * Provides the file handles the filter reads through, backed either by memory or by a POSIX
 * descriptor. A handle points to a table of procedures at the start of a larger block, and each
 * procedure gets from the handle back to its own state. The procedures return 0 for success and 1
 * for failure. The memory version also counts calls and can be set to fail or misreport at chosen
 * points. Opens by name go through the thread-local gOpener, while relative opens go through the
 * file they refer to.
 */
#include "hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace hostkit {

// ---- memory file ---------------------------------------------------------

namespace {

// Without freeOnClose the object outlives the close, so its counters can still be read and its
// creator has to delete it.
int MemClose(HIOFILE h) {
    MemFile *f = MemFileOf(h);
    f->closes++;
    if (f->freeOnClose) delete f;
    return 0;
}

int MemRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    MemFile *f = MemFileOf(h);
    f->reads++;
    f->readSizes.push_back(count);
    *got = 0;
    // Calls count from 1: failReadAt = 3 fails the third read alone, failReadsFrom = 3 that one
    // and all later ones. Zero turns either off, as a negative failFromByte does for the byte
    // limit.
    if ((f->failReadAt > 0 && f->reads == f->failReadAt) || f->failReads.count(f->reads) != 0 ||
        (f->failReadsFrom > 0 && f->reads >= f->failReadsFrom) ||
        (f->failFromByte >= 0 && static_cast<int64_t>(f->pos) >= f->failFromByte)) {
        *got = f->failedReadReports;
        return 1;
    }
    const uint64_t end = f->end();
    uint64_t avail = f->pos < end ? end - f->pos : 0;
    uint64_t n = count < avail ? count : avail;
    if (f->maxChunk && n > f->maxChunk) n = f->maxChunk;
    // Delivers the bytes before the failing one first: from position 90 with failFromByte 100, a
    // read of 20 gives at most 10, and the next read at 100 fails. The test above ensures pos is
    // below the limit, so the subtraction cannot wrap.
    if (f->failFromByte >= 0 && static_cast<int64_t>(f->pos + n) > f->failFromByte)
        n = static_cast<uint64_t>(f->failFromByte) - f->pos;
    // Bytes past the real content (up to virtualSize) read as zeros.
    const uint64_t size = f->size();
    // With 10 real bytes, position 8 and n = 8, two bytes are copied and six are zeroed.
    const uint64_t real = f->pos < size ? std::min<uint64_t>(n, size - f->pos) : 0;
    if (real) std::memcpy(buf, f->bytes() + f->pos, static_cast<size_t>(real));
    if (n > real) std::memset(static_cast<uint8_t *>(buf) + real, 0, static_cast<size_t>(n - real));
    f->pos += n;
    // Changes only the reported count; the data and the position follow n. An underReport larger
    // than the count gives 0 instead of wrapping.
    uint32_t told = static_cast<uint32_t>(n) + f->overReport;
    *got = told > f->underReport ? told - f->underReport : 0;
    // Nothing left to read is a failure, but a request for zero bytes succeeds.
    return n == 0 && count != 0 ? 1 : 0;
}

int MemSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    MemFile *f = MemFileOf(h);
    f->seeks++;
    if (f->failSeekAt > 0 && f->seeks == f->failSeekAt) return 1;
    if (origin > 2) return 1;
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(f->pos) : static_cast<int64_t>(f->end());
    // Computed in signed 64 bits so that a target before the start shows as negative. A target
    // past the end is accepted, and a later read there fails.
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
    if (ph == nullptr || spec == nullptr) return 1;
    MemFile *f = gOpener;
    if (type == IOTYPE_SECONDARY) {
        HIOFILE ref = static_cast<IOSPECSECONDARYtag *>(spec)->hRefFile;
        // Comparing pOpen shows that the handle belongs to a MemFile before it is cast to one.
        f = ref != nullptr && ref->pOpen == MemOpen ? MemFileOf(ref) : nullptr;
    }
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
        name.assign(s->szFileName, strnlen(s->szFileName, sizeof s->szFileName));
        f->openLog.push_back("9:" + name);
        auto it = f->secondaryFiles.find(name);
        if (it != f->secondaryFiles.end()) found = &it->second;
    }
    if (found == nullptr) return 1;
    MemFile *opener = gOpener;
    auto *child = new MemFile(*found);
    gOpener = opener;  // the new file does not take over opens by name
    // The opener owns the child and deletes it in its destructor, so the child's handle is not
    // usable after that.
    f->children.push_back(child);
    *ph = child->handle();
    return 0;
}

void InitBlock(MemFile *f) {
    f->block.procs.pClose = MemClose;
    f->block.procs.pRead = MemRead;
    f->block.procs.pWrite = nullptr;
    f->block.procs.pSeek = MemSeek;
    f->block.procs.pTell = MemTell;
    f->block.procs.pGetInfo = nullptr;
    f->block.procs.pOpen = MemOpen;
    f->block.self = f;
    // The MemFile built last on this thread answers opens by name.
    gOpener = f;
}

}  // namespace

MemFile::MemFile(Bytes bytes) : data(std::move(bytes)) { InitBlock(this); }

// The bytes are not copied, so the caller must keep them alive as long as the file is used.
MemFile::MemFile(const uint8_t *bytes, size_t n) : borrowed(bytes), borrowedSize(n) {
    // A null pointer of no bytes is an empty file, not an owned one.
    static const uint8_t kNone = 0;
    if (borrowed == nullptr) borrowed = &kNone, borrowedSize = 0;
    InitBlock(this);
}

MemFile::~MemFile() {
    for (MemFile *c : children) delete c;
    // Cleared only when it points here; an open by name then fails instead of reaching a deleted
    // file.
    if (gOpener == this) gOpener = nullptr;
}

MemFile *MemFileOf(HIOFILE h) {
    // procs is the first member of the standard-layout MemFileBlock.
    return reinterpret_cast<MemFileBlock *>(h)->self;
}

// The handle is the only owner: closing it frees the file, so it must be closed exactly once and
// not used afterwards.
HIOFILE MemoryHostFile(Bytes bytes) {
    auto *f = new MemFile(std::move(bytes));
    f->freeOnClose = true;
    return f->handle();
}

// ---- POSIX file ------------------------------------------------------------

namespace {

struct PosixFileBlock {
    HOSTFILEtag procs;   // first: the handle points here
    int fd = -1;
    std::string dir;     // folder of the file, for relative opens
};

PosixFileBlock *PosixOf(HIOFILE h) { return reinterpret_cast<PosixFileBlock *>(h); }

int PosixClose(HIOFILE h) {
    PosixFileBlock *b = PosixOf(h);
    // The block is deleted even when close reports an error, so the handle is gone in either case.
    int rc = ::close(b->fd);
    delete b;
    return rc == 0 ? 0 : 1;
}

int PosixRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    PosixFileBlock *b = PosixOf(h);
    *got = 0;
    if (count == 0) return 0;
    size_t done = 0;
    // read may return fewer bytes than asked or be interrupted, hence the loop. With 60 bytes
    // left, a request for 100 succeeds with 60, and the next one fails with 0.
    while (done < count) {
        ssize_t n = ::read(b->fd, static_cast<char *>(buf) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = static_cast<uint32_t>(done);
            return 1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = static_cast<uint32_t>(done);
    return done == 0 ? 1 : 0;
}

int PosixSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    if (origin > 2) return 1;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return ::lseek(PosixOf(h)->fd, offset, whence) < 0 ? 1 : 0;
}

int PosixTell(HIOFILE h, uint32_t *pos) {
    off_t at = ::lseek(PosixOf(h)->fd, 0, SEEK_CUR);
    if (at < 0) return 1;
    // Position 4294967296 would be cut to 0 by the cast below, so it is reported as a failure.
    if (static_cast<uint64_t>(at) > std::numeric_limits<uint32_t>::max()) return 1;  // beyond a 32-bit offset
    *pos = static_cast<uint32_t>(at);
    return 0;
}

HIOFILE MakePosixBlock(int fd, std::string dir);

int PosixOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t /*flags*/) {
    if (ph == nullptr || spec == nullptr || type != IOTYPE_SECONDARY) return 1;
    const auto *s = static_cast<const IOSPECSECONDARYtag *>(spec);
    // Only a handle made by MakePosixBlock has this pOpen, which makes the PosixOf cast below
    // valid.
    if (s->hRefFile == nullptr || s->hRefFile->pOpen != PosixOpen) return 1;
    size_t len = strnlen(s->szFileName, sizeof s->szFileName);
    if (len == sizeof s->szFileName) return 1;  // not terminated
    std::string name(s->szFileName, len);
    // Keeps only the last component, whichever separator is used: "C:\scans\p2.tif" and
    // "../p2.tif" both become "p2.tif", looked up in the referring file's folder.
    size_t cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == "." || name == "..") return 1;
    const std::string &dir = PosixOf(s->hRefFile)->dir;
    if (dir.empty()) return 1;  // a file without a folder (DescriptorHostFile)
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    *ph = MakePosixBlock(fd, dir);
    return 0;
}

HIOFILE MakePosixBlock(int fd, std::string dir) {
    auto *b = new PosixFileBlock{};
    b->procs.pClose = PosixClose;
    b->procs.pRead = PosixRead;
    b->procs.pWrite = nullptr;
    b->procs.pSeek = PosixSeek;
    b->procs.pTell = PosixTell;
    b->procs.pGetInfo = nullptr;
    b->procs.pOpen = PosixOpen;
    b->fd = fd;
    // A file opened relative to another inherits its folder, so it can serve as a reference in
    // turn.
    b->dir = std::move(dir);
    return &b->procs;
}

}  // namespace

HIOFILE OpenHostFile(const std::string &path, std::string *err) {
    std::string ignored;
    if (err == nullptr) err = &ignored;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Opening a directory read-only succeeds, so it has to be turned away here. If fstat fails, st
    // is still zeroed and the message comes from errno.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    size_t slash = path.find_last_of('/');
    // "a.tif" gives ".", "/a.tif" gives "/" and "/in/a.tif" gives "/in".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return MakePosixBlock(fd, dir);
}

// The handle takes over the descriptor: PosixClose closes it.
HIOFILE DescriptorHostFile(int fd) { return MakePosixBlock(fd, ""); }

// Reads up to end of file and leaves the descriptor open. After an error, out holds what was read
// until then.
bool ReadAll(int fd, Bytes *out, std::string *err) {
    out->clear();
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        out->insert(out->end(), chunk, chunk + n);
    }
}

void CloseHostFile(HIOFILE h) {
    if (h != nullptr) h->pClose(h);
}

Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace hostkit
