/*
 * Converts decoded bitmap rows to PNG rows and writes them through libpng. ChooseLayout maps the
 * bitmap header to a PngLayout, ConvertRow applies it to one row at a time, and a PngFile takes
 * the results in the order Begin, WriteRow per row, Finish. For a named output, Begin creates a
 * temporary file in the target's folder and Finish renames it, so a failed run leaves an older
 * file of that name as it was. Abandon clears up whatever is still held. A global table of
 * temporary files lets the signal handler remove them too.
 */
#include "pngout.h"

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace host {

// ---- layout and row conversion -------------------------------------------------

bool ChooseLayout(const tagSOBITMAPHEADER &h, const std::vector<Rgb> &palette, PngLayout *out,
                  std::string *why, bool alpha) {
    // Filled locally and moved to *out at the end, so a refused header leaves *out as it was.
    PngLayout l;
    const int bpp = h.wBitsPerPixel;
    const bool whiteZero = (h.wImageFlags & SO_WHITEZERO) != 0;
    if (h.wImageWidth == 0 || h.wImageLength == 0) {
        *why = "image has no pixels";
        return false;
    }
    // The type flags are tested in this order, and the first one set decides.
    if (h.wImageFlags & SO_BILEVEL) {
        if (bpp != 1) {
            *why = "bilevel image with " + std::to_string(bpp) + " bits per pixel";
            return false;
        }
        l.kind = PngLayout::Bilevel;
        l.pngDepth = 1;
        l.bits = 1;
        l.invert = whiteZero;
    } else if (h.wImageFlags & SO_GRAYSCALE) {
        if (bpp < 1 || bpp > 16) {
            *why = "grey image with " + std::to_string(bpp) + " bits per pixel";
            return false;
        }
        // Sixteen bits have two readings. With alpha they are 8 bits of grey and 8 of alpha;
        // without it they are one 16-bit sample, which ConvertRow reduces to 8 bits.
        l.kind = alpha && bpp == 16 ? PngLayout::GreyAlpha : PngLayout::Grey;
        l.bits = l.kind == PngLayout::GreyAlpha ? 8 : bpp;
        l.invert = whiteZero;
    } else if (h.wImageFlags & SO_COLORPALETTE) {
        if (bpp < 1 || bpp > 16) {
            *why = "palette image with " + std::to_string(bpp) + " bits per pixel";
            return false;
        }
        l.bits = bpp;
        l.palette = palette;
        if (bpp <= 8) {
            // The PNG palette has one entry per possible index; indices the
            // file's palette does not reach show black.
            l.kind = PngLayout::Palette;
            // PNG stores palette indices in 1, 2, 4 or 8 bits. Other sizes take a byte per index:
            // a 3-bit image gets depth 8 and keeps a palette of 8 entries.
            l.pngDepth = (bpp == 1 || bpp == 2 || bpp == 4) ? bpp : 8;
            l.palette.resize(size_t{1} << bpp, Rgb{0, 0, 0});
        } else {
            // A PNG palette ends at 256 entries, so deeper indices are looked up row by row. The
            // palette keeps its own length here, and ConvertRow checks each index against it.
            l.kind = PngLayout::PaletteToRgb;
        }
    } else if (h.wImageFlags & SO_RGBCOLOR) {
        // Three samples of equal size: 24 bits give 8 each, 48 give 16, 15 give 5. 32 is not a
        // multiple of 3 and so reaches the branch for four 8-bit samples.
        if (bpp % 3 == 0 && bpp / 3 >= 1 && bpp / 3 <= 16) {
            l.kind = PngLayout::Colour;
            l.bits = bpp / 3;
        } else if (bpp == 32) {
            l.kind = PngLayout::ColourAlpha;
            l.bits = 8;
        } else {
            *why = "colour image with " + std::to_string(bpp) + " bits per pixel";
            return false;
        }
    } else {
        *why = "image type (flags 0x" + [&] {
            char b[8];
            std::snprintf(b, sizeof b, "%x", h.wImageFlags);
            return std::string(b);
        }() + ") cannot be shown";
        return false;
    }
    *out = std::move(l);
    return true;
}

uint32_t SampleAt(const uint8_t *row, size_t rowBytes, uint64_t i, int bits) {
    // Samples are packed without gaps, high bit first. With 4 bits, sample 3 starts at bit 12, the
    // low half of byte 1, so the bytes 0x12 0x34 give 4. The 64-bit count keeps i * bits from
    // overflowing, and bits past rowBytes read as 0.
    uint64_t bit = i * static_cast<uint64_t>(bits);
    uint32_t v = 0;
    for (int k = 0; k < bits; ++k, ++bit) {
        uint64_t byte = bit >> 3;
        uint32_t b = byte < rowBytes ? (row[byte] >> (7 - (bit & 7))) & 1u : 0u;
        v = (v << 1) | b;
    }
    return v;
}

namespace {

uint8_t Scale(uint32_t v, int bits) {
    if (bits == 8) return static_cast<uint8_t>(v);
    // Maps the full range to 0..255 and drops the fraction: a 4-bit 9 becomes 9 * 255 / 15 = 153.
    // ChooseLayout keeps bits within 1 to 16 for the kinds scaled here; at 16 the product is at
    // most 16711425, which fits 32 bits.
    uint32_t max = (1u << bits) - 1u;
    return static_cast<uint8_t>(v * 255u / max);
}

}  // namespace

void ConvertRow(const PngLayout &l, const uint8_t *row, size_t rowBytes, uint32_t width,
                std::vector<uint8_t> *out) {
    std::vector<uint8_t> &o = *out;
    // Each case sets the size of the output itself, so one vector can serve for all rows. A source
    // row that is too short is filled up with zeros, and surplus bytes at its end are ignored.
    switch (l.kind) {
    case PngLayout::Bilevel: {
        size_t n = (static_cast<size_t>(width) + 7) / 8;
        o.assign(n, 0);
        std::memcpy(o.data(), row, n < rowBytes ? n : rowBytes);
        // PNG grey: 0 is black.
        if (l.invert)
            for (uint8_t &b : o) b = static_cast<uint8_t>(~b);
        return;
    }
    case PngLayout::Grey: {
        // White-is-zero samples are turned round before they are widened,
        // as libtiff does: v of b bits shows as (2^b - 1 - v) * 255 / (2^b - 1).
        const uint32_t top = (1u << l.bits) - 1u;
        o.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
            // For 4-bit white-is-zero data, 3 becomes 15 - 3 = 12 and then 204. A missing sample
            // counts as 0 before it is turned round, so there it comes out white.
            uint32_t v = l.bits == 8 ? (x < rowBytes ? row[x] : 0u) : SampleAt(row, rowBytes, x, l.bits);
            o[x] = Scale(l.invert ? top - v : v, l.bits);
        }
        return;
    }
    case PngLayout::GreyAlpha: {
        // Grey then alpha, 8 bits each; only the grey sample is turned
        // round for white-is-zero.
        const size_t n = static_cast<size_t>(width) * 2;
        o.assign(n, 0);
        std::memcpy(o.data(), row, n < rowBytes ? n : rowBytes);
        if (l.invert)
            for (size_t i = 0; i < n; i += 2) o[i] = static_cast<uint8_t>(255 - o[i]);
        return;
    }
    case PngLayout::Palette:
        // Equal depths mean equal packing, so the bytes can be copied: 5 pixels of 2 bits take (10
        // + 7) / 8 = 2 bytes. Otherwise every index is widened to a byte of its own.
        if (l.pngDepth == l.bits) {
            size_t n = (static_cast<size_t>(width) * l.bits + 7) / 8;
            o.assign(n, 0);
            std::memcpy(o.data(), row, n < rowBytes ? n : rowBytes);
        } else {
            o.resize(width);
            for (uint32_t x = 0; x < width; ++x) o[x] = static_cast<uint8_t>(SampleAt(row, rowBytes, x, l.bits));
        }
        return;
    case PngLayout::PaletteToRgb:
        o.resize(static_cast<size_t>(width) * 3);
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t i = SampleAt(row, rowBytes, x, l.bits);
            // The palette may be shorter than the index range; an index beyond it shows black.
            Rgb c = i < l.palette.size() ? l.palette[i] : Rgb{0, 0, 0};
            std::memcpy(&o[static_cast<size_t>(x) * 3], c.data(), 3);
        }
        return;
    case PngLayout::Colour: {
        size_t n = static_cast<size_t>(width) * 3;
        o.resize(n);
        if (l.bits == 8) {
            std::memset(o.data(), 0, n);
            std::memcpy(o.data(), row, n < rowBytes ? n : rowBytes);
        } else {
            // i counts samples, not pixels: pixel x has samples 3x to 3x + 2.
            for (size_t i = 0; i < n; ++i) o[i] = Scale(SampleAt(row, rowBytes, i, l.bits), l.bits);
        }
        return;
    }
    case PngLayout::ColourAlpha: {
        size_t n = static_cast<size_t>(width) * 4;
        o.assign(n, 0);
        std::memcpy(o.data(), row, n < rowBytes ? n : rowBytes);
        return;
    }
    }
}

// ---- PNG file --------------------------------------------------------------------

namespace {

// libpng reports errors by longjmp to the png_jmpbuf; the functions that
// call libpng keep only plain data in their frames.
void PngError(png_structp png, png_const_charp msg) {
    // The pointer is the error_ buffer that Begin gave to libpng; fail and Finish read the message
    // from there.
    char *buf = static_cast<char *>(png_get_error_ptr(png));
    if (buf != nullptr) std::snprintf(buf, 256, "%s", msg);
    // libpng does not allow an error handler to return. The jump lands in the wrapper that called
    // setjmp last.
    png_longjmp(png, 1);
}

// Does nothing on purpose: without a handler, libpng would print warnings to standard error.
void PngWarning(png_structp, png_const_charp) {}

// Gathers the arguments of StartPng so that its frame holds just one pointer, which it does not
// change after setjmp. The palette pointer refers to an array in Begin's frame, which outlives the
// call.
struct PngStart {
    png_structp png;
    png_infop info;
    FILE *fp;
    png_uint_32 width, height;
    int depth, colorType;
    const png_color *palette;
    int paletteCount;
    png_uint_32 physX, physY;
    int physUnit;
};

bool StartPng(PngStart *s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_init_io(s->png, s->fp);
    // The header comes first because libpng checks the palette against its colour type and depth.
    png_set_IHDR(s->png, s->info, s->width, s->height, s->depth, s->colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(s->png, s->info, s->palette, s->paletteCount);
    // Zero in either direction means that no resolution is known, and the chunk is left out.
    if (s->physX != 0 && s->physY != 0)
        png_set_pHYs(s->png, s->info, s->physX, s->physY,
                     s->physUnit == 1 ? PNG_RESOLUTION_METER : PNG_RESOLUTION_UNKNOWN);
    png_write_info(s->png, s->info);
    return true;
}

bool PngRow(png_structp png, const uint8_t *row) {
    // The jump target is set again for each call, since it is valid only while the function that
    // called setjmp is still running.
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, row);
    return true;
}

bool PngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

// The temporary files being written, for the signal handler: a fixed table
// (the handler may not allocate or lock), each entry claimed with an atomic
// state: 0 free, 1 being filled or emptied, 2 holds a temporary file.
struct Temporary {
    std::atomic<int> state{0};
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
constexpr int kTemporaries = 256;
Temporary gTemporaries[kTemporaries];
static_assert(std::atomic<int>::is_always_lock_free);

int ClaimTemporary(int dirFd, const std::string &name) {
    // Gives -1 for a name that is too long or a full table. Begin carries on in that case: the
    // file is written as usual, but the signal handler does not know of it.
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kTemporaries; ++i) {
        // Set anew for each entry, because a failed exchange overwrites it with the state it
        // found.
        int free = 0;
        if (!gTemporaries[i].state.compare_exchange_strong(free, 1)) continue;
        gTemporaries[i].dirFd = dirFd;
        std::memcpy(gTemporaries[i].name, name.c_str(), name.size() + 1);
        // Stored last, so the handler, which acts on state 2 alone, cannot meet a half-copied
        // name.
        gTemporaries[i].state.store(2);
        return i;
    }
    return -1;
}

void ReleaseTemporary(int slot) {
    // -1 is accepted and does nothing. Callers release a slot once its file is renamed, unlinked
    // or could not be created.
    if (slot < 0) return;
    gTemporaries[slot].state.store(1);
    gTemporaries[slot].state.store(0);
}

void OnSignal(int sig) {
    for (Temporary &t : gTemporaries)
        if (t.state.load() == 2) unlinkat(t.dirFd, t.name, 0);
    // The signal is blocked while its handler runs, so the raised one arrives on return and then
    // ends the process by the default action, which lets the parent see the signal as the cause.
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// A name for the temporary file of base: base with a random suffix,
// shortened so that it stays within the folder's name limit.
std::string TemporaryName(const std::string &base, long nameMax) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rnd[6] = {};
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        // Stands in when getrandom fails. Names need not be unique, as Begin creates the file with
        // O_EXCL and tries another name if one is taken.
        uint64_t v = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&base);
        for (unsigned char &c : rnd) c = static_cast<unsigned char>(v >>= 8);
    }
    std::string suffix = ".";
    for (unsigned char c : rnd) suffix += kChars[c % (sizeof kChars - 1)];
    // The suffix has 7 characters. With a limit of 255, a base of 253 would reach 260, so it is
    // cut to 248. At least one character of base is kept, and a limit of 0 or below means no
    // shortening.
    size_t keep = base.size();
    if (nameMax > 0 && keep + suffix.size() > static_cast<size_t>(nameMax))
        keep = static_cast<size_t>(nameMax) > suffix.size() + 1 ? static_cast<size_t>(nameMax) - suffix.size() : 1;
    return base.substr(0, keep) + suffix;
}

}  // namespace

void RemoveTemporariesOnSignal() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Until this has been called, the table is filled but no handler reads it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Dropping a PngFile before Finish removes its temporary file.
PngFile::~PngFile() { Abandon(); }

bool PngFile::Begin(const std::string &path, uint32_t width, uint32_t height, const PngLayout &l,
                    std::string *err) {
    // Lets an object be used again: an output that was not finished is discarded first.
    Abandon();
    path_ = path;
    // The reason is a complete string before Abandon runs, so the calls made there cannot change
    // the errno it was taken from.
    auto fail = [&](const std::string &why) {
        *err = "cannot write " + (path == "-" ? std::string("standard output") : path) + ": " + why;
        Abandon();
        return false;
    };
    toStdout_ = path == "-";
    if (toStdout_) {
        fp_ = stdout;
    } else {
        size_t slash = path.find_last_of('/');
        // "a/b.png" splits into "a" and "b.png", "/b.png" into "/" and "b.png", and "b.png" alone
        // lies in ".". A path that ends in a slash leaves no file name and is refused.
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        base_ = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base_.empty()) return fail(std::strerror(EISDIR));
        // O_PATH is enough for the calls that take a folder descriptor. Keeping it open means that
        // creating, renaming and unlinking all meet the same folder, even if its path changes
        // meanwhile.
        dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) return fail(std::strerror(errno));
        long nameMax = fpathconf(dirFd_, _PC_NAME_MAX);
        // Tested now because the temporary name is shortened and would fit; otherwise the rename
        // would fail only after the whole image was written.
        if (nameMax > 0 && base_.size() > static_cast<size_t>(nameMax)) return fail(std::strerror(ENAMETOOLONG));
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 100; ++tries) {
            temp_ = TemporaryName(base_, nameMax);
            // Claimed before the file is created, so that a signal arriving just after openat
            // still finds it in the table.
            slot_ = ClaimTemporary(dirFd_, temp_);
            // A new file gets the mode the umask leaves of 0666.
            fd = ::openat(dirFd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                int e = errno;
                ReleaseTemporary(slot_);
                slot_ = -1;
                // Cleared so that Abandon does not unlink a file this object did not create. A
                // taken name leads to another try, up to 100; other errors end the search.
                temp_.clear();
                if (e != EEXIST) return fail(std::strerror(e));
            }
        }
        if (fd < 0) return fail("no free temporary name");
        fp_ = fdopen(fd, "wb");
        if (fp_ == nullptr) {
            // fdopen takes over fd only when it succeeds, so it is closed by hand here; Abandon
            // then unlinks the file.
            int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
    }
    error_[0] = '\0';
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error_, PngError, PngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Stored before the test, so that Abandon can free the first structure when the second could
    // not be made.
    png_ = png;
    info_ = info;
    if (png == nullptr || info == nullptr) return fail("out of memory");
    png_color pal[256];
    int palCount = 0;
    for (const Rgb &c : l.palette) {
        // A PaletteToRgb layout may carry more than 256 colours. They are not written to the PNG,
        // so stopping here loses nothing.
        if (palCount == 256) break;
        pal[palCount++] = png_color{c[0], c[1], c[2]};
    }
    PngStart s{};
    s.png = png;
    s.info = info;
    s.fp = fp_;
    s.width = width;
    s.height = height;
    s.depth = l.pngDepth;
    switch (l.kind) {
    case PngLayout::Bilevel:
    case PngLayout::Grey: s.colorType = PNG_COLOR_TYPE_GRAY; break;
    case PngLayout::GreyAlpha: s.colorType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PngLayout::Palette: s.colorType = PNG_COLOR_TYPE_PALETTE; break;
    case PngLayout::PaletteToRgb:
    case PngLayout::Colour: s.colorType = PNG_COLOR_TYPE_RGB; break;
    case PngLayout::ColourAlpha: s.colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }
    // ConvertRow produces 8-bit samples for these four kinds, whatever pngDepth says.
    if (l.kind == PngLayout::PaletteToRgb || l.kind == PngLayout::Colour || l.kind == PngLayout::ColourAlpha ||
        l.kind == PngLayout::GreyAlpha)
        s.depth = 8;
    s.palette = pal;
    s.paletteCount = palCount;
    s.physX = l.physX;
    s.physY = l.physY;
    s.physUnit = l.physUnit;
    if (!StartPng(&s)) return fail(error_);
    return true;
}

bool PngFile::WriteRow(const uint8_t *pngRow) {
    // Null before a successful Begin and after Finish or Abandon. The row must be in the form
    // ConvertRow gives for the same layout and width.
    if (png_ == nullptr) return false;
    return PngRow(static_cast<png_structp>(png_), pngRow);
}

bool PngFile::Finish(std::string *err) {
    if (png_ == nullptr || fp_ == nullptr) {
        *err = "cannot write " + path_;
        return false;
    }
    bool ok = PngEnd(static_cast<png_structp>(png_), static_cast<png_infop>(info_));
    png_structp png = static_cast<png_structp>(png_);
    png_infop info = static_cast<png_infop>(info_);
    png_destroy_write_struct(&png, &info);
    // Cleared so that Abandon does not free the structures a second time.
    png_ = info_ = nullptr;
    int flushed = std::fflush(fp_);
    // Kept at once, since fclose may change errno. The flush comes before the close and the rename
    // so that a full disk is noticed while the old file still stands.
    int savedErrno = errno;
    int closed = toStdout_ ? 0 : std::fclose(fp_);
    if (closed != 0) savedErrno = errno;
    fp_ = nullptr;
    std::string why;
    if (!ok || flushed != 0 || closed != 0) {
        // libpng's own message goes first; errno is used when only the flush or the close failed.
        why = !ok ? std::string(error_) : std::strerror(savedErrno);
    } else if (!toStdout_ && renameat(dirFd_, temp_.c_str(), dirFd_, base_.c_str()) != 0) {
        why = std::strerror(errno);
    } else {
        if (!toStdout_) {
            // The rename has used up the temporary name. Clearing slot and name keeps the handler
            // and Abandon from unlinking it.
            ReleaseTemporary(slot_);
            slot_ = -1;
            temp_.clear();
        }
        Abandon();
        return true;
    }
    *err = "cannot write " + (toStdout_ ? std::string("standard output") : path_) + ": " + why;
    // Runs after the message is built, because it resets toStdout_; it also unlinks the temporary
    // file.
    Abandon();
    return false;
}

void PngFile::Abandon() {
    // Each step tests its member and resets it, so calling this again, or after a Begin that
    // stopped halfway, does no harm.
    if (png_ != nullptr) {
        png_structp png = static_cast<png_structp>(png_);
        png_infop info = static_cast<png_infop>(info_);
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        png_ = info_ = nullptr;
    }
    if (fp_ != nullptr) {
        // Standard output belongs to the whole process, so it is flushed but left open.
        if (toStdout_)
            std::fflush(fp_);
        else
            std::fclose(fp_);
        fp_ = nullptr;
    }
    if (!temp_.empty()) {
        // Needs dirFd_, which is why the folder is closed after this step. The slot is released
        // after the unlink, so a signal in between still finds the entry.
        unlinkat(dirFd_, temp_.c_str(), 0);
        ReleaseTemporary(slot_);
        slot_ = -1;
        temp_.clear();
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
    toStdout_ = false;
}

}  // namespace host
