#include "pngout.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace host {

// ---- layout and row conversion -------------------------------------------------

bool ChooseLayout(const tagSOBITMAPHEADER &h, const std::vector<Rgb> &palette, PngLayout *out,
                  std::string *why) {
    PngLayout l;
    const int bpp = h.wBitsPerPixel;
    const bool whiteZero = (h.wImageFlags & SO_WHITEZERO) != 0;
    if (h.wImageWidth == 0 || h.wImageLength == 0) {
        *why = "image has no pixels";
        return false;
    }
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
        l.kind = PngLayout::Grey;
        l.bits = bpp;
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
            l.pngDepth = (bpp == 1 || bpp == 2 || bpp == 4) ? bpp : 8;
            l.palette.resize(size_t{1} << bpp, Rgb{0, 0, 0});
        } else {
            l.kind = PngLayout::PaletteToRgb;
        }
    } else if (h.wImageFlags & SO_RGBCOLOR) {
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
    uint32_t max = (1u << bits) - 1u;
    return static_cast<uint8_t>(v * 255u / max);
}

}  // namespace

void ConvertRow(const PngLayout &l, const uint8_t *row, size_t rowBytes, uint32_t width,
                std::vector<uint8_t> *out) {
    std::vector<uint8_t> &o = *out;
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
    case PngLayout::Grey:
        o.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t g = l.bits == 8 ? (x < rowBytes ? row[x] : 0) : Scale(SampleAt(row, rowBytes, x, l.bits), l.bits);
            o[x] = l.invert ? static_cast<uint8_t>(255 - g) : g;
        }
        return;
    case PngLayout::Palette:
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
    char *buf = static_cast<char *>(png_get_error_ptr(png));
    if (buf != nullptr) std::snprintf(buf, 256, "%s", msg);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct PngStart {
    png_structp png;
    png_infop info;
    FILE *fp;
    png_uint_32 width, height;
    int depth, colorType;
    const png_color *palette;
    int paletteCount;
};

bool StartPng(PngStart *s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_init_io(s->png, s->fp);
    png_set_IHDR(s->png, s->info, s->width, s->height, s->depth, s->colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(s->png, s->info, s->palette, s->paletteCount);
    png_write_info(s->png, s->info);
    return true;
}

bool PngRow(png_structp png, const uint8_t *row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, row);
    return true;
}

bool PngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

}  // namespace

PngFile::~PngFile() { Abandon(); }

bool PngFile::Begin(const std::string &path, uint32_t width, uint32_t height, const PngLayout &l,
                    std::string *err) {
    Abandon();
    path_ = path;
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    temp_ = name.data();
    // mkstemp makes the file private; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    fp_ = fdopen(fd, "wb");
    if (fp_ == nullptr) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    error_[0] = '\0';
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error_, PngError, PngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    png_ = png;
    info_ = info;
    if (png == nullptr || info == nullptr) {
        *err = "cannot write " + path + ": out of memory";
        Abandon();
        return false;
    }
    std::vector<png_color> pal;
    for (const Rgb &c : l.palette) pal.push_back(png_color{c[0], c[1], c[2]});
    if (pal.size() > 256) pal.resize(256);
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
    case PngLayout::Palette: s.colorType = PNG_COLOR_TYPE_PALETTE; break;
    case PngLayout::PaletteToRgb:
    case PngLayout::Colour: s.colorType = PNG_COLOR_TYPE_RGB; break;
    case PngLayout::ColourAlpha: s.colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }
    if (l.kind == PngLayout::PaletteToRgb || l.kind == PngLayout::Colour || l.kind == PngLayout::ColourAlpha) s.depth = 8;
    s.palette = pal.data();
    s.paletteCount = static_cast<int>(pal.size());
    if (!StartPng(&s)) {
        *err = "cannot write " + path + ": " + error_;
        Abandon();
        return false;
    }
    return true;
}

bool PngFile::WriteRow(const uint8_t *pngRow) {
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
    png_ = info_ = nullptr;
    int flushed = std::fflush(fp_);
    int savedErrno = errno;
    int closed = std::fclose(fp_);
    fp_ = nullptr;
    if (!ok || flushed != 0 || closed != 0) {
        *err = "cannot write " + path_ + ": " + (!ok ? std::string(error_) : std::strerror(savedErrno));
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        *err = "cannot write " + path_ + ": " + std::strerror(errno);
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    temp_.clear();
    return true;
}

void PngFile::Abandon() {
    if (png_ != nullptr) {
        png_structp png = static_cast<png_structp>(png_);
        png_infop info = static_cast<png_infop>(info_);
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        png_ = info_ = nullptr;
    }
    if (fp_ != nullptr) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace host
