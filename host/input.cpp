/*
 * Turns a path or standard input into a handle the filter can seek in. OpenInput gets a
 * descriptor, asks fstat and lseek whether it can seek, and then goes one of two ways: a seekable
 * input is used where it is, anything else passes through Copy into a temporary file without a
 * name. The first bytes of a pipe cannot be read twice, so they are kept in the Input and written
 * to the copy before the rest. A failure comes back as a status with a text in *why, and the
 * descriptors opened on the way are closed.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostfile.h"

using hostkit::DescriptorHostFile;
using hostkit::OpenHostFile;

namespace host {

bool LooksLikeTiff(const uint8_t *head, size_t n) {
    // The length is tested first, so an empty or one-byte input is refused without looking at
    // head.
    return n >= 2 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'));
}

bool LooksLikeEps(const uint8_t *head, size_t n) { return n >= 4 && std::memcmp(head, kEpsMagic, 4) == 0; }

namespace {

// Reads up to n bytes, as many as come before the end.
ssize_t ReadFull(int fd, uint8_t *buf, size_t n) {
    // One read of a pipe may give less than was asked for, so bytes are gathered until n are there
    // or the input ends. A result below n therefore means the end was reached; an error gives -1
    // even when some bytes had arrived.
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, buf + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const uint8_t *buf, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            // A signal that interrupts the call before any byte is written is no failure; the same
            // bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string TempFolder() {
    const char *t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// An unnamed file in the temporary folder, removed when it is closed.
int MakeTemporary(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors can mean that the kernel or the file system does not support O_TMPFILE,
    // so a named file is tried instead. Other errors are returned at once, with errno kept for the
    // caller's message.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string tmpl = dir + "/fltiff-input-XXXXXX";
    fd = mkostemp(tmpl.data(), O_CLOEXEC);
    // The data stay reachable through fd after the name is gone.
    if (fd >= 0) unlink(tmpl.c_str());
    return fd;
}

// Copies the rest of src after the head into a temporary file.
InputStatus Copy(int src, Input *in, std::string *why) {
    const std::string dir = TempFolder();
    int fd = MakeTemporary(dir);
    if (fd < 0) {
        *why = "cannot be read: no temporary file in " + dir + ": " + std::strerror(errno);
        return InputStatus::CannotRead;
    }
    // The head has already been taken from src, so it counts towards the limit and is written
    // first.
    uint64_t total = in->headBytes;
    bool ok = WriteFull(fd, in->head, in->headBytes);
    static constexpr size_t kChunk = 1 << 16;
    uint8_t *chunk = ok ? static_cast<uint8_t *>(std::malloc(kChunk)) : nullptr;
    if (ok && chunk == nullptr) {
        ::close(fd);
        *why = "cannot be read: out of memory";
        return InputStatus::CannotRead;
    }
    while (ok) {
        ssize_t n = ReadFull(src, chunk, kChunk);
        if (n < 0) {
            // Saved because free and close may change errno.
            int e = errno;
            std::free(chunk);
            ::close(fd);
            *why = std::string("cannot be read: ") + std::strerror(e);
            return InputStatus::CannotRead;
        }
        if (n == 0) break;
        // Tested before the chunk is written: exactly 4 GiB passes, one byte more is refused.
        if (total + static_cast<uint64_t>(n) > kMaxCopiedInput) {
            std::free(chunk);
            ::close(fd);
            *why = "cannot be read: more than 4 GiB, beyond the offsets a TIFF file can use";
            return InputStatus::CannotRead;
        }
        ok = WriteFull(fd, chunk, static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    int e = errno;
    std::free(chunk);
    if (!ok) {
        ::close(fd);
        *why = "cannot be read: no room for a temporary copy in " + dir + ": " + std::strerror(e);
        return InputStatus::CannotRead;
    }
    // Writing left the position at the end; the reader has to start at byte 0.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        e = errno;
        ::close(fd);
        *why = std::string("cannot be read: ") + std::strerror(e);
        return InputStatus::CannotRead;
    }
    // The host file now owns fd, so it is not closed here.
    in->file = DescriptorHostFile(fd);
    in->copied = true;
    return InputStatus::Ok;
}

}  // namespace

InputStatus OpenInput(const std::string &path, bool anyStart, Input *in, std::string *why) {
    *in = Input{};
    const bool isStdin = path == "-";
    // Standard input is duplicated to a descriptor of 3 or above, so closing the handle later
    // leaves descriptor 0 open.
    int fd = isStdin ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string(isStdin ? "cannot be read: " : "cannot be opened: ") + std::strerror(errno);
        return isStdin ? InputStatus::CannotRead : InputStatus::CannotOpen;
    }
    // Zeroed, so that after a failed fstat the directory test is false and the message uses errno.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *why = std::string("cannot be opened: ") + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
        ::close(fd);
        return InputStatus::CannotOpen;
    }
    const bool seekable = (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && ::lseek(fd, 0, SEEK_CUR) >= 0;
    if (seekable) {
        // pread does not move the position. A failure here only leaves headBytes at 0.
        ssize_t n = ::pread(fd, in->head, sizeof in->head, 0);
        in->headBytes = n > 0 ? static_cast<size_t>(n) : 0;
        if (isStdin) {
            in->file = DescriptorHostFile(fd);
        } else {
            ::close(fd);
            in->file = OpenHostFile(path, why);   // keeps the folder, for relative opens
            if (in->file == nullptr) {
                *why = "cannot be opened: " + *why;
                return InputStatus::CannotOpen;
            }
        }
        return InputStatus::Ok;
    }
    ssize_t n = ReadFull(fd, in->head, sizeof in->head);
    if (n < 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        ::close(fd);
        return InputStatus::CannotRead;
    }
    in->headBytes = static_cast<size_t>(n);
    if (!anyStart && !LooksLikeTiff(in->head, in->headBytes) && !LooksLikeEps(in->head, in->headBytes)) {
        // Not worth copying: the filter would not open it either.
        ::close(fd);
        *why = "not a TIFF file";
        return InputStatus::NotTiff;
    }
    InputStatus st2 = Copy(fd, in, why);
    ::close(fd);
    return st2;
}

}  // namespace host
