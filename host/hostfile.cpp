/*
 * Provides read-only file handles that callers use through a table of function pointers, backed
 * either by a descriptor or by bytes in memory. The handle is the address of the table inside a
 * heap-allocated FileBlock, and a negative fd marks the memory case, in which pos tracks the
 * position. The table's functions return 0 for success and 1 for failure. Closing a handle frees
 * its block, so it must be the last use of that handle.
 */
#include "hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace host {

namespace {

FileBlock *BlockOf(HIOFILE h) {
    // procs is the first member of the standard-layout FileBlock.
    return reinterpret_cast<FileBlock *>(h);
}

int Close(HIOFILE h) {
    FileBlock *b = BlockOf(h);
    int rc = 0;
    if (b->fd >= 0) rc = ::close(b->fd);
    delete b;
    return rc == 0 ? 0 : 1;
}

// Fills as much of the request as it can. A short read succeeds, and only a read that gets nothing
// reports 1: with 10 bytes in memory and pos 8, asking for 4 yields 2 and returns 0, and the next
// call yields 0 and returns 1.
int Read(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    FileBlock *b = BlockOf(h);
    *got = 0;
    // Without this exit an empty request would look like end of data below and return 1.
    if (count == 0) return 0;
    if (b->fd < 0) {
        // Seek may leave pos past the end, where the plain unsigned subtraction would wrap to a
        // huge count.
        uint64_t avail = b->pos < b->bytes.size() ? b->bytes.size() - b->pos : 0;
        uint64_t n = count < avail ? count : avail;
        if (n) std::memcpy(buf, b->bytes.data() + b->pos, static_cast<size_t>(n));
        b->pos += n;
        *got = static_cast<uint32_t>(n);
        return n == 0 ? 1 : 0;
    }
    size_t done = 0;
    while (done < count) {
        // One read may deliver less than asked, for instance from a pipe, so the loop runs until
        // the count is met or the data ends.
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

int Seek(HIOFILE h, uint16_t origin, int32_t offset) {
    FileBlock *b = BlockOf(h);
    if (origin > 2) return 1;
    if (b->fd < 0) {
        // Signed 64-bit arithmetic lets a negative target show up: with 100 bytes and origin 2,
        // offset -30 gives 70, while -101 gives -1 and is refused with pos unchanged.
        int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(b->pos)
                                                     : static_cast<int64_t>(b->bytes.size());
        int64_t to = base + offset;
        if (to < 0) return 1;
        b->pos = static_cast<uint64_t>(to);
        return 0;
    }
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return ::lseek(b->fd, offset, whence) < 0 ? 1 : 0;
}

int Tell(HIOFILE h, uint32_t *pos) {
    FileBlock *b = BlockOf(h);
    uint64_t p = b->pos;
    if (b->fd >= 0) {
        // Moving by zero reports the position without changing it; this fails on a pipe.
        off_t at = ::lseek(b->fd, 0, SEEK_CUR);
        if (at < 0) return 1;
        p = static_cast<uint64_t>(at);
    }
    if (p > std::numeric_limits<uint32_t>::max()) return 1;  // beyond a 32-bit offset
    *pos = static_cast<uint32_t>(p);
    return 0;
}

HIOFILE MakeBlock(int fd, std::vector<uint8_t> bytes, std::string dir);

// Opens only by type 9: the base name of the requested file, looked up in
// the folder of the reference file.  Names that come out of a file's
// content never reach anything outside that folder: directory parts are
// dropped, and "." and ".." are refused.  Opens by a plain name (type 1)
// are refused for the same reason.
int Open(HIOFILE *ph, uint32_t type, void *spec, uint32_t /*flags*/) {
    if (ph == nullptr || spec == nullptr || type != IOTYPE_SECONDARY) return 1;
    const auto *s = static_cast<const IOSPECSECONDARYtag *>(spec);
    if (s->hRefFile == nullptr) return 1;
    size_t len = strnlen(s->szFileName, sizeof s->szFileName);
    if (len == sizeof s->szFileName) return 1;  // not terminated
    std::string name(s->szFileName, len);
    // Backslash and colon count as separators too, so "..\maps/a.dat" and "C:a.dat" both become
    // "a.dat".
    size_t cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == "." || name == "..") return 1;
    const std::string &dir = BlockOf(s->hRefFile)->dir;
    if (dir.empty()) return 1;  // standard input has no folder
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    *ph = MakeBlock(fd, {}, dir);
    return 0;
}

// The block takes ownership of fd, which Close releases, and keeps its own copy of dir, so a file
// opened through Open outlives its reference handle.
HIOFILE MakeBlock(int fd, std::vector<uint8_t> bytes, std::string dir) {
    auto *b = new FileBlock{};
    b->procs.pClose = Close;
    b->procs.pRead = Read;
    b->procs.pWrite = nullptr;
    b->procs.pSeek = Seek;
    b->procs.pTell = Tell;
    b->procs.pGetInfo = nullptr;
    b->procs.pOpen = Open;
    b->fd = fd;
    b->bytes = std::move(bytes);
    b->dir = std::move(dir);
    return &b->procs;
}

}  // namespace

HIOFILE OpenHostFile(const std::string &path, std::string *err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::strerror(errno);
        return nullptr;
    }
    // Zeroed so that S_ISDIR is false when fstat fails and the message comes from errno.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    size_t slash = path.find_last_of('/');
    // "a/b.x" gives "a", "b.x" gives "." and "/b.x" gives "/". The result is never empty, since an
    // empty dir makes Open refuse.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return MakeBlock(fd, {}, dir);
}

HIOFILE MemoryHostFile(std::vector<uint8_t> bytes) { return MakeBlock(-1, std::move(bytes), ""); }

HIOFILE DescriptorHostFile(int fd) { return MakeBlock(fd, {}, ""); }

// Replaces the contents of out, leaves fd open, and on failure keeps the bytes read so far in out.
bool ReadAll(int fd, std::vector<uint8_t> *out, std::string *err) {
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

}  // namespace host
