// fltiff_bench: decodes the same files with FLTIFF and with libtiff, checks
// that both deliver the same pixels, and prints the median time of each and
// their ratio.
//
// FLTIFF is driven as a host drives it: libfltiff.so is loaded with dlopen,
// the routine table is fetched, output routines are installed, and every
// row of every section goes to a sink that reads each of its bytes.  The
// host file block reads the file through a memory map, as libtiff's
// TIFFOpen does by default (--io=read uses read and lseek instead).
// libtiff decodes every row of every directory with TIFFReadScanline into
// the same sink.  Where FLTIFF converts the rows (16-bit samples, CMYK),
// the check compares its rows with libtiff's converted the documented way;
// the timed libtiff runs read the rows as they are.
//
//   fltiff_bench [options] INPUTDIR
//     --only=NAME[,NAME...]  inputs whose file name starts with NAME
//     --impl=both|fltiff|libtiff
//     --repeats=N            timed runs of each decoder (default: at least 9,
//                            and more until each has run for --min-time)
//     --min-time=SECONDS     default 1.0
//     --no-check             skip the identical-output check and the memory
//                            measure (for profiling one decoder)
//     --io=mmap|read         how the FLTIFF host reads the file
//
// Exit status: 0 when every input decoded identically with both, 1
// otherwise.  Whether the speed goals are met is reported, not enforced.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "fltiff.h"
#include "hostfile.h"

namespace {

// ---- the inputs and their goals --------------------------------------------

struct Input {
    const char *file;
    const char *label;
    double goal;  // FLTIFF time / libtiff time, at most
};

const Input kInputs[] = {
    {"page-g4.tif", "text page, Group 4", 0.5},
    {"page-g3-2d.tif", "text page, G3 2D", 0.5},
    {"page-g3-1d.tif", "text page, G3 1D", 0.5},
    {"page-mh.tif", "text page, Modified Huffman", 0.5},
    {"page-g4-26rows.tif", "text page, Group 4, 26-row strips", 0.5},
    {"page-g3-2d-26rows.tif", "text page, G3 2D, 26-row strips", 0.5},
    {"page-g3-1d-26rows.tif", "text page, G3 1D, 26-row strips", 0.5},
    {"page20-g4.tif", "20 text pages, Group 4", 0.5},
    {"page-packbits.tif", "text page, PackBits", 0.7},
    {"page-none.tif", "text page, uncompressed", 0.8},
    {"grey-lzw.tif", "grey photo, LZW", 0.5},
    {"grey-lzw-pred.tif", "grey photo, LZW + predictor", 0.5},
    {"grey-lzw-8rows.tif", "grey photo, LZW, 8-row strips", 0.5},
    {"grey-lzw-2rows.tif", "grey photo, LZW, 2-row strips", 0.5},
    {"grey-lzw-1row.tif", "grey photo, LZW, 1-row strips", 0.5},
    {"grey-packbits.tif", "grey photo, PackBits", 0.7},
    {"grey-none.tif", "grey photo, uncompressed", 0.8},
    {"grey-zip.tif", "grey photo, Deflate", 0.6},
    {"grey-zip-pred.tif", "grey photo, Deflate + predictor", 0.6},
    {"rgb-lzw.tif", "RGB photo, LZW", 0.5},
    {"rgb-lzw-pred.tif", "RGB photo, LZW + predictor", 0.5},
    {"rgb-none.tif", "RGB photo, uncompressed", 0.8},
    {"rgb-zip.tif", "RGB photo, Deflate", 0.6},
    {"rgb-zip-pred.tif", "RGB photo, Deflate + predictor", 0.6},
    // Decoded in turns by the filter's own zlib decoder: no slower than
    // libtiff, within 2x of libdeflate on the same picture in small strips.
    {"rgb-zip-1strip.tif", "RGB photo, Deflate, one 36 MB strip", 1.0},
    {"rgb-zip-pred-1strip.tif", "RGB photo, Deflate + predictor, one 36 MB strip", 1.0},
    {"grey16-zip-pred.tif", "16-bit grey photo, Deflate + predictor", 0.6},
    {"grey16-none.tif", "16-bit grey photo, uncompressed", 1.0},
    {"rgba-lzw.tif", "RGBA photo, LZW", 1.0},
    {"rgba16-zip.tif", "RGBA photo, 16 bits a sample, Deflate", 0.6},
    {"cmyk-lzw.tif", "CMYK photo, LZW", 1.0},
    {"cmyka-lzw.tif", "CMYK + alpha photo, LZW", 1.0},
    {"palette-lzw.tif", "palette graphic, LZW", 0.5},
    {"palette-dither-lzw.tif", "dithered palette graphic, LZW (short strings)", 0.5},
    {"grey-lzw-tiled.tif", "grey photo, LZW, 256 x 256 tiles", 1.0},
    {"rgb-lzw-tiled.tif", "RGB photo, LZW, 256 x 256 tiles", 1.0},
    {"grey-zip-tiled.tif", "grey photo, Deflate, 256 x 256 tiles", 0.6},
    {"rgb-jpeg.tif", "RGB photo, JPEG (YCbCr 2 x 2), 16-row strips", 1.05},
    {"rgb-jpeg-tiled.tif", "RGB photo, JPEG (YCbCr 2 x 2), 256 x 256 tiles", 1.05},
    // One strip of the same kind of picture at 16 megapixels (32768 x 512,
    // decoded whole) and at a gigapixel (32768 x 32768, decoded in turns).
    {"scan-lzw-16mp.tif", "grey scan, LZW, one strip, 16 megapixels", 0.5},
    {"scan-lzw-1gp.tif", "grey scan, LZW, one strip, 1 gigapixel", 0.5},
};

// The gigapixel against the 16 megapixels: time per megapixel within 10 %,
// and working memory at most 64 MiB.
constexpr const char *kBigFile = "scan-lzw-1gp.tif";
constexpr const char *kBigReference = "scan-lzw-16mp.tif";
constexpr double kBigTimeGoal = 1.10;
constexpr uint64_t kBigMemoryGoal = uint64_t{64} << 20;
// A strip decoded in turns holds one band of about 4 MiB of its rows (the
// strip reader's threshold and band, README "Memory for big strips").
constexpr uint64_t kBigStrip = uint64_t{16} << 20;
constexpr uint64_t kBand = uint64_t{4} << 20;
// The check run compares rows through a hash of each above this many
// decoded bytes, rather than keeping them.
constexpr uint64_t kKeepAtMost = uint64_t{256} << 20;

// ---- the sink -------------------------------------------------------------------

// What a decode delivered.  The timed runs only sum the bytes; the check
// run keeps every row and watches the platform layer's live bytes.
struct Sink {
    uint64_t sum = 0;
    uint64_t bytes = 0;
    uint64_t rows = 0;
    size_t rowBytes = 0;
    // Check run only.
    bool keep = false;
    bool hashRows = false;              // keep a hash of each row, not its bytes
    std::vector<uint8_t> pixels;
    std::vector<uint64_t> rowHashes;
    std::vector<uint32_t> sectionRows;  // rows of each section
    std::vector<uint8_t> palettes;      // red, green, blue of every palette entry
};

// Reads every byte of a row: a sum of 64-bit words and of the tail bytes.
__attribute__((noinline)) void Consume(Sink &s, const uint8_t *p, size_t n) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc += w;
    }
    for (; i < n; i++) acc += p[i];
    s.sum += acc;
    s.bytes += n;
    s.rows++;
    if (s.keep) {
        if (s.hashRows) {
            uint64_t h = 1469598103934665603ull;  // FNV-1a
            for (size_t k = 0; k < n; k++) h = (h ^ p[k]) * 1099511628211ull;
            s.rowHashes.push_back(h);
        } else {
            s.pixels.insert(s.pixels.end(), p, p + n);
        }
        s.sectionRows.back()++;
    }
}

// ---- FLTIFF, as a host drives it ---------------------------------------------------

// The host file: the host kit's memory block over a memory map of the file,
// or its POSIX file block (--io=read).
bool gUseMmap = true;

// The timed runs use the library as it ships; the memory figure comes from
// its test copy, whose platform layer (the test build) counts blocks,
// bytes, allocations and locks.  Each copy resolves to its own platform
// layer: neither is linked into this program.
hostkit::Library gLib;
hostkit::Library gTestLib;

// The test controls of the test copy's platform layer (flplat_test.h).
struct Controls {
    uint64_t (*liveBytes)() = nullptr;
    uint64_t (*peakBytes)() = nullptr;
    void (*resetPeakBytes)() = nullptr;
    void (*resetCounts)() = nullptr;
    long (*allocCalls)() = nullptr;
    long (*lockCalls)() = nullptr;
} gControls;

template <typename F>
bool Bind(F *&f, const char *name) {
    void *sym = gTestLib.Sym(name);
    static_assert(sizeof f == sizeof sym);
    std::memcpy(&f, &sym, sizeof f);  // POSIX: symbols convert to code pointers
    return f != nullptr;
}

bool LoadFltiff() {
    std::string err;
    if (!gLib.Load(FLTIFF_SO_PATH, &err) || !gTestLib.Load(FLTIFF_TEST_SO_PATH, &err)) {
        std::fprintf(stderr, "cannot load the filter: %s\n", err.c_str());
        return false;
    }
    Controls &c = gControls;
    if (!Bind(c.liveBytes, "FlPlatLiveBytes") || !Bind(c.peakBytes, "FlPlatPeakBytes") ||
        !Bind(c.resetPeakBytes, "FlPlatResetPeakBytes") || !Bind(c.resetCounts, "FlPlatResetCounts") ||
        !Bind(c.allocCalls, "FlPlatAllocCalls") || !Bind(c.lockCalls, "FlPlatLockCalls")) {
        std::fprintf(stderr, "%s: no test controls in its platform layer\n", FLTIFF_TEST_SO_PATH);
        return false;
    }
    return true;
}

// The kit's section loop hands every row to the sink.
using BenchSink = Sink;
class SinkVisitor : public hostkit::Visitor {
public:
    explicit SinkVisitor(BenchSink &s) : s_(s) {}
    void Header(const tagSOBITMAPHEADER &) override {
        if (s_.keep) s_.sectionRows.push_back(0);
    }
    void Row(const uint8_t *row, size_t bytes) override { Consume(s_, row, bytes); }
    void Ended(hostkit::Stream &st, const hostkit::SectionEnd &) override {
        if (s_.keep)
            for (const hostkit::Rgb &c : st.palette) s_.palettes.insert(s_.palettes.end(), c.begin(), c.end());
    }

private:
    BenchSink &s_;
};

// A memory map of a file, unmapped when it goes.
struct Mapped {
    const uint8_t *base = nullptr;
    size_t size = 0;
    bool Map(const char *path) {
        int fd = ::open(path, O_RDONLY);
        if (fd < 0) return false;
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_size == 0) {
            ::close(fd);
            return false;
        }
        size = static_cast<size_t>(st.st_size);
        void *m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) return false;
        base = static_cast<const uint8_t *>(m);
        return true;
    }
    ~Mapped() {
        if (base) ::munmap(const_cast<uint8_t *>(base), size);
    }
};

// A plain host file block over a memory map, as a host that holds the
// file in memory gives it: reads, seeks and tells and nothing else (the
// test kit's host file over memory counts every call and records every
// read's size for the tests, which no host does).
struct MapHostFile {
    HOSTFILEtag procs;  // first: the handle points at the block
    const uint8_t *base;
    uint64_t size;
    uint64_t pos;
};

MapHostFile *MapHostFileOf(HIOFILE h) { return reinterpret_cast<MapHostFile *>(h); }

int MapRead(HIOFILE h, void *buf, uint32_t count, uint32_t *got) {
    MapHostFile *f = MapHostFileOf(h);
    const uint64_t avail = f->pos < f->size ? f->size - f->pos : 0;
    const uint32_t n = count < avail ? count : static_cast<uint32_t>(avail);
    if (n != 0) std::memcpy(buf, f->base + f->pos, n);
    f->pos += n;
    *got = n;
    return n == 0 && count != 0 ? 1 : 0;
}

int MapSeek(HIOFILE h, uint16_t origin, int32_t offset) {
    MapHostFile *f = MapHostFileOf(h);
    if (origin > 2) return 1;
    const int64_t from = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(f->pos) : static_cast<int64_t>(f->size);
    const int64_t to = from + offset;
    if (to < 0) return 1;
    f->pos = static_cast<uint64_t>(to);
    return 0;
}

int MapTell(HIOFILE h, uint32_t *pos) {
    const MapHostFile *f = MapHostFileOf(h);
    if (f->pos > 0xFFFFFFFFu) return 1;
    *pos = static_cast<uint32_t>(f->pos);
    return 0;
}

int MapClose(HIOFILE) { return 0; }

int MapOpen(HIOFILE *, uint32_t, void *, uint32_t) { return 1; }  // no other files

// Opens the file, reads every section to its end, closes.  Returns false
// when the file does not open, a section fails or the directory chain
// loops.  With work given, the test copy decodes, and work receives the
// most bytes its platform layer held at once between the open and the
// close, less what the instance and the local file handle hold.
bool DecodeFltiff(HIOFILE file, const char *path, Sink &s, uint64_t *work) {
    hostkit::Stream st(work ? gTestLib : gLib, file);
    if (!st.Ready()) return false;
    const uint64_t base = work ? gControls.liveBytes() : 0;
    if (work) {
        gControls.resetPeakBytes();
        gControls.resetCounts();
    }
    SinkVisitor v(s);
    hostkit::WalkOptions o;
    o.fileName = path;
    hostkit::WalkResult w = hostkit::Walk(st, FI_TIFF, v, o);
    if (work && w.opened) *work = gControls.peakBytes() - base;
    return w.opened && w.failed == 0 && !w.loop;
}

extern "C" __attribute__((noinline)) bool bench_decode_fltiff(const char *path, Sink &s, uint64_t *work) {
    if (gUseMmap) {
        Mapped m;
        if (!m.Map(path)) return false;
        MapHostFile f{{MapClose, MapRead, nullptr, MapSeek, MapTell, nullptr, MapOpen}, m.base, m.size, 0};
        return DecodeFltiff(&f.procs, path, s, work);
    }
    HIOFILE f = hostkit::OpenHostFile(path);
    if (f == nullptr) return false;
    bool ok = DecodeFltiff(f, path, s, work);
    hostkit::CloseHostFile(f);
    return ok;
}

// ---- libtiff --------------------------------------------------------------------------

// A tiled directory as an application reads it: one row of tiles at a
// time with TIFFReadTile, its rows cut at the image's edge.
bool LibtiffTiles(TIFF *t, uint32_t width, uint32_t length, Sink &s) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
    const tmsize_t line = TIFFScanlineSize(t), tileRow = TIFFTileRowSize(t), tileSize = TIFFTileSize(t);
    if (tw == 0 || tl == 0 || line <= 0 || tileRow <= 0 || tileSize <= 0) return false;
    const size_t pixelBytes = static_cast<size_t>(tileRow) / tw;  // whole bytes: 8-bit samples
    std::vector<uint8_t> tile(static_cast<size_t>(tileSize)), band(static_cast<size_t>(line) * tl);
    for (uint32_t y = 0; y < length; y += tl) {
        const uint32_t rows = std::min(tl, length - y);
        for (uint32_t x = 0; x < width; x += tw) {
            if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) return false;
            const size_t n = std::min(tw, width - x) * pixelBytes;
            for (uint32_t r = 0; r < rows; r++)
                std::memcpy(band.data() + static_cast<size_t>(line) * r + x * pixelBytes,
                            tile.data() + static_cast<size_t>(tileRow) * r, n);
        }
        for (uint32_t r = 0; r < rows; r++) Consume(s, band.data() + static_cast<size_t>(line) * r, static_cast<size_t>(line));
    }
    return true;
}

extern "C" __attribute__((noinline)) bool bench_decode_libtiff(const char *path, Sink &s) {
    TIFF *t = TIFFOpen(path, "r");
    if (t == nullptr) return false;
    bool ok = true;
    std::vector<uint8_t> row;
    do {
        uint32_t width = 0, length = 0;
        uint16_t compression = 1, photometric = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        // JPEG's YCbCr decoded to RGB by libjpeg, as FLTIFF delivers it.
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        tmsize_t size = TIFFScanlineSize(t);
        if (size <= 0) {
            ok = false;
            break;
        }
        row.resize(static_cast<size_t>(size));
        if (s.keep) {
            s.sectionRows.push_back(0);
            // The host gets the high byte of each ColorMap value.
            uint16_t bps = 1, *red = nullptr, *green = nullptr, *blue = nullptr;
            TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
            if (bps <= 8 && TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue)) {
                for (uint32_t i = 0; i < (1u << bps); i++)
                    s.palettes.insert(s.palettes.end(), {static_cast<uint8_t>(red[i] >> 8),
                                                         static_cast<uint8_t>(green[i] >> 8),
                                                         static_cast<uint8_t>(blue[i] >> 8)});
            }
        }
        if (TIFFIsTiled(t)) {
            ok = LibtiffTiles(t, width, length, s);
            continue;
        }
        for (uint32_t y = 0; y < length; y++) {
            if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
                ok = false;
                break;
            }
            Consume(s, row.data(), row.size());
        }
    } while (ok && TIFFReadDirectory(t));
    TIFFClose(t);
    return ok;
}

// ---- libtiff's rows as FLTIFF delivers them (the check of converted kinds) ---------------

// How a directory's samples are laid out, as libtiff reads them.
struct Layout {
    uint16_t bits = 8, samples = 1, photometric = 0;
};

Layout LayoutOf(TIFF *t) {
    Layout l;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric);
    return l;
}

// FLTIFF converts 16-bit samples and CMYK; it delivers the rest as stored.
bool Converted(const Layout &l) { return l.bits == 16 || l.photometric == PHOTOMETRIC_SEPARATED; }

// A row of libtiff's (16-bit samples in the machine's order) as FLTIFF
// delivers it: samples to 8 bits (v * 255 / 65535, rounded), CMYK to RGB by
// the naive conversion R = (255 - C)(255 - K) / 255, ... (integer
// division), the first sample beyond the colour kept as it stands (alpha
// not applied) and the others dropped.
void ConvertRow(const Layout &l, const uint8_t *in, uint32_t width, std::vector<uint8_t> &out) {
    auto sample = [&](uint32_t i, uint16_t s) -> uint32_t {
        const size_t k = static_cast<size_t>(i) * l.samples + s;
        if (l.bits == 8) return in[k];
        uint16_t v;
        std::memcpy(&v, in + 2 * k, 2);
        return (uint32_t{v} * 255 + 32767) / 65535;
    };
    const bool cmyk = l.photometric == PHOTOMETRIC_SEPARATED;
    const uint16_t colour = cmyk ? 4 : l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool extra = l.samples > colour;
    out.clear();
    for (uint32_t i = 0; i < width; i++) {
        if (cmyk) {
            const uint32_t k = 255 - sample(i, 3);
            for (uint16_t s = 0; s < 3; s++) out.push_back(static_cast<uint8_t>(k * (255 - sample(i, s)) / 255));
        } else {
            for (uint16_t s = 0; s < colour; s++) out.push_back(static_cast<uint8_t>(sample(i, s)));
        }
        if (extra) out.push_back(static_cast<uint8_t>(sample(i, colour)));
    }
}

// Every row of every directory, converted where FLTIFF converts, into the
// sink; false (and why in *why) for what this cannot compare.
bool LibtiffDelivered(const char *path, Sink &s, std::string *why) {
    TIFF *t = TIFFOpen(path, "r");
    if (t == nullptr) return false;
    bool ok = true;
    std::vector<uint8_t> row, out;
    do {
        uint32_t width = 0, length = 0;
        uint16_t planar = PLANARCONFIG_CONTIG;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
        TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
        const Layout l = LayoutOf(t);
        const tmsize_t size = TIFFScanlineSize(t);
        if ((l.bits != 8 && l.bits != 16) || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(t) || size <= 0) {
            *why = "no converted comparison of this layout";
            ok = false;
            break;
        }
        row.resize(static_cast<size_t>(size));
        s.sectionRows.push_back(0);
        for (uint32_t y = 0; y < length && ok; y++) {
            ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
            if (!ok) break;
            if (Converted(l)) {
                ConvertRow(l, row.data(), width, out);
                Consume(s, out.data(), out.size());
            } else {
                Consume(s, row.data(), row.size());
            }
        }
    } while (ok && TIFFReadDirectory(t));
    TIFFClose(t);
    return ok;
}

// ---- what libtiff says about a file ------------------------------------------------------

struct FileFacts {
    bool fax = false;          // Compression 2, 3 or 4
    bool blackIsZero = false;  // fax with PhotometricInterpretation 1
    bool uncompressed = false;
    bool converted = false;  // some directory's rows FLTIFF converts
    uint64_t maxCompressed = 0;
    uint64_t maxDecodedStrip = 0;
    uint64_t rowBytes = 0;
    int directories = 0;
};

FileFacts Facts(const char *path) {
    FileFacts ff;
    TIFF *t = TIFFOpen(path, "r");
    if (t == nullptr) return ff;
    do {
        ff.directories++;
        uint16_t compression = 1, photometric = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        ff.fax = compression == 2 || compression == 3 || compression == 4;
        ff.blackIsZero = ff.fax && photometric == 1;
        ff.uncompressed = compression == 1;
        ff.converted = ff.converted || Converted(LayoutOf(t));
        uint64_t *counts = nullptr;
        if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
            for (uint32_t i = 0; i < TIFFNumberOfStrips(t); i++) ff.maxCompressed = std::max(ff.maxCompressed, counts[i]);
        }
        // A tiled image's strip is a band of tiles across the image.
        const uint64_t decoded = TIFFIsTiled(t) ? static_cast<uint64_t>(TIFFTileSize(t)) *
                                                     ((static_cast<uint64_t>(TIFFScanlineSize(t)) + TIFFTileRowSize(t) - 1) /
                                                      static_cast<uint64_t>(std::max<tmsize_t>(TIFFTileRowSize(t), 1)))
                                               : static_cast<uint64_t>(TIFFStripSize(t));
        ff.maxDecodedStrip = std::max<uint64_t>(ff.maxDecodedStrip, decoded);
        ff.rowBytes = std::max<uint64_t>(ff.rowBytes, static_cast<uint64_t>(TIFFScanlineSize(t)));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return ff;
}

// ---- running and reporting ---------------------------------------------------------------

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
    std::string dir;
    std::vector<std::string> only;
    bool fltiff = true, libtiff = true;
    int repeats = 0;  // 0: adaptive
    double minTime = 1.0;
    bool check = true;
};

struct Result {
    const Input *in = nullptr;
    bool decoded = false;
    bool identical = false;
    std::string note;
    double flMs = 0, ltMs = 0;        // medians
    double flMinMs = 0, ltMinMs = 0;  // fastest runs
    double pairedRatio = 0;           // median of FLTIFF / libtiff over runs made one after the other
    int runs = 0;
    uint64_t bytes = 0;
    uint64_t peakWork = 0;
    long allocs = 0, locks = 0;  // platform calls of the checked FLTIFF run
    uint64_t rows = 0;
    size_t paletteEntries = 0;  // compared, of all sections
    FileFacts facts;
    double memcpyMs = 0;  // uncompressed: the same rows copied from the file's bytes
};

bool Selected(const Options &o, const char *file) {
    if (o.only.empty()) return true;
    for (const std::string &p : o.only)
        if (std::strncmp(file, p.c_str(), p.size()) == 0) return true;
    return false;
}

// Decodes with both, keeping every row, and compares.  Fills the memory
// figure from the FLTIFF run.
void Check(const std::string &path, Result &res) {
    Sink a, b;
    a.keep = b.keep = true;
    // Big pictures (never fax) are compared row by row through hashes.
    a.hashRows = b.hashRows = !res.facts.fax && res.facts.maxDecodedStrip * res.facts.directories > kKeepAtMost;
    bool okA = bench_decode_fltiff(path.c_str(), a, &res.peakWork);
    res.allocs = gControls.allocCalls();
    res.locks = gControls.lockCalls();
    res.rows = a.rows;
    std::string why;
    bool okB = res.facts.converted ? LibtiffDelivered(path.c_str(), b, &why) : bench_decode_libtiff(path.c_str(), b);
    if (!okA) res.note = "FLTIFF failed";
    if (!okB) res.note += res.note.empty() ? (why.empty() ? "libtiff failed" : why) : ", libtiff failed";
    if (!okA || !okB) return;
    if (res.facts.blackIsZero)
        for (uint8_t &v : b.pixels) v = static_cast<uint8_t>(~v);
    if (a.palettes != b.palettes) {
        res.note = "palettes differ";
        return;
    }
    res.paletteEntries = a.palettes.size() / 3;
    if (a.sectionRows != b.sectionRows) {
        res.note = "sections or rows differ";
        return;
    }
    if (a.rowHashes != b.rowHashes) {
        const auto h = std::mismatch(a.rowHashes.begin(), a.rowHashes.end(), b.rowHashes.begin(), b.rowHashes.end());
        res.note = "pixels differ in row " + std::to_string(h.first - a.rowHashes.begin());
        return;
    }
    if (a.pixels.size() != b.pixels.size()) {
        res.note = "row lengths differ";
        return;
    }
    auto mm = std::mismatch(a.pixels.begin(), a.pixels.end(), b.pixels.begin());
    if (mm.first != a.pixels.end()) {
        size_t at = static_cast<size_t>(mm.first - a.pixels.begin());
        char buf[96];
        const size_t rowBytes = a.rows ? a.pixels.size() / a.rows : 0;
        std::snprintf(buf, sizeof buf, "pixels differ from byte %zu (row %zu)", at, rowBytes ? at / rowBytes : 0);
        res.note = buf;
        return;
    }
    res.identical = true;
}

void Time(const Options &o, const std::string &path, Result &res) {
    std::vector<double> fl, lt;
    double flTotal = 0, ltTotal = 0;
    for (int i = 0;; i++) {
        if (o.repeats > 0 ? i >= o.repeats
                          : (i >= 9 && (!o.fltiff || flTotal >= o.minTime) && (!o.libtiff || ltTotal >= o.minTime)))
            break;
        if (i >= 1000) break;
        // Alternate the order so that neither decoder always runs on a
        // cache the other has just warmed or cooled.
        for (int k = 0; k < 2; k++) {
            bool doFl = (k == (i & 1));
            if (doFl && !o.fltiff) continue;
            if (!doFl && !o.libtiff) continue;
            Sink s;
            auto t0 = std::chrono::steady_clock::now();
            bool ok = doFl ? bench_decode_fltiff(path.c_str(), s, nullptr) : bench_decode_libtiff(path.c_str(), s);
            double t = Seconds(std::chrono::steady_clock::now() - t0);
            if (!ok) {
                res.note = doFl ? "FLTIFF failed" : "libtiff failed";
                return;
            }
            res.bytes = s.bytes;
            (doFl ? fl : lt).push_back(t);
            (doFl ? flTotal : ltTotal) += t;
        }
        res.runs = i + 1;
    }
    res.decoded = true;
    res.flMs = Median(fl) * 1e3;
    res.ltMs = Median(lt) * 1e3;
    std::vector<double> paired;
    for (size_t i = 0; i < fl.size() && i < lt.size(); i++) paired.push_back(fl[i] / lt[i]);
    res.pairedRatio = Median(paired);
    res.flMinMs = fl.empty() ? 0 : *std::min_element(fl.begin(), fl.end()) * 1e3;
    res.ltMinMs = lt.empty() ? 0 : *std::min_element(lt.begin(), lt.end()) * 1e3;
}

// For an uncompressed input: the median time of copying the bytes FLTIFF
// delivers, row by row with memcpy, from the file's memory map into one row
// buffer of the same size, each row then read by the same sink as the
// decoders' rows, as many runs as the decoders had.  The rows are taken
// from the first strip on (the inputs keep their strips one after the
// other).
__attribute__((noinline)) void CopyRows(Sink &s, uint8_t *row, const uint8_t *src, size_t rowBytes, size_t rows) {
    for (size_t r = 0; r < rows; r++) {
        std::memcpy(row, src + r * rowBytes, rowBytes);
        Consume(s, row, rowBytes);
    }
}

void TimeMemcpy(const std::string &path, Result &res) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return;
    uint64_t *offsets = nullptr;
    uint64_t first = 0;
    if (TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) && offsets) first = offsets[0];
    TIFFClose(t);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    void *m = ::fstat(fd, &st) == 0 && st.st_size > 0
                  ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
    ::close(fd);
    if (m == MAP_FAILED || res.facts.rowBytes == 0) return;
    const size_t size = static_cast<size_t>(st.st_size);
    const uint8_t *base = static_cast<const uint8_t *>(m);
    const size_t rowBytes = static_cast<size_t>(res.facts.rowBytes);
    const size_t rows = std::min<uint64_t>(res.bytes, size > first ? size - first : 0) / rowBytes;
    std::vector<uint8_t> row(rowBytes);
    std::vector<double> times;
    for (int i = 0; i < std::max(res.runs, 9); i++) {
        auto t0 = std::chrono::steady_clock::now();
        Sink sink;
        CopyRows(sink, row.data(), base + first, rowBytes, rows);
        times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    }
    ::munmap(m, size);
    // Scaled to the bytes delivered, should the file hold fewer.
    res.memcpyMs = rows ? Median(times) * 1e3 * static_cast<double>(res.bytes) / static_cast<double>(rows * rowBytes) : 0;
}

Options Parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char *key) -> const char * {
            size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char *v = val("--only=")) {
            std::string list = v;
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                if (comma > start) o.only.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (const char *v2 = val("--impl=")) {
            std::string w = v2;
            o.fltiff = w == "both" || w == "fltiff";
            o.libtiff = w == "both" || w == "libtiff";
        } else if (const char *v3 = val("--repeats=")) {
            o.repeats = std::atoi(v3);
        } else if (const char *v4 = val("--min-time=")) {
            o.minTime = std::atof(v4);
        } else if (a == "--no-check") {
            o.check = false;
        } else if (const char *v5 = val("--io=")) {
            gUseMmap = std::string(v5) != "read";
        } else if (a == "--help") {
            o.dir.clear();
            break;
        } else if (!a.empty() && a[0] != '-' && o.dir.empty()) {
            o.dir = a;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.dir.empty()) {
        std::fprintf(stderr,
                     "usage: %s [options] INPUTDIR\n"
                     "  --only=NAME[,NAME...]  inputs whose file name starts with NAME\n"
                     "  --impl=both|fltiff|libtiff\n"
                     "  --repeats=N            timed runs of each decoder (default: at least 9, and more\n"
                     "                         until each has run for --min-time seconds)\n"
                     "  --min-time=SECONDS     default 1.0\n"
                     "  --no-check             no identical-output check or memory figure\n"
                     "  --io=mmap|read         how the FLTIFF host reads the file (default mmap)\n",
                     argv[0]);
        std::exit(2);
    }
    return o;
}

void Quiet(const char *, const char *, va_list) {}

}  // namespace

int main(int argc, char **argv) {
    Options o = Parse(argc, argv);
    TIFFSetWarningHandler(Quiet);
    if (o.fltiff && !LoadFltiff()) return 1;
    if (!o.fltiff || !o.libtiff) o.check = false;

    std::vector<Result> results;
    for (const Input &in : kInputs) {
        if (!Selected(o, in.file)) continue;
        std::string path = o.dir + "/" + in.file;
        Result res;
        res.in = &in;
        if (::access(path.c_str(), R_OK) != 0) {
            res.note = "missing";
            results.push_back(res);
            continue;
        }
        res.facts = Facts(path.c_str());
        if (o.check) Check(path, res);
        if (res.note.empty()) Time(o, path, res);
        if (res.decoded && res.facts.uncompressed && !res.facts.converted && res.facts.directories == 1)
            TimeMemcpy(path, res);
        results.push_back(res);
        const Result &r = results.back();
        std::fprintf(stderr, "%-20s %9.3f ms %9.3f ms  %d runs  %llu bytes  %s\n", in.file, r.flMs, r.ltMs, r.runs,
                     static_cast<unsigned long long>(r.bytes), r.note.c_str());
    }

    // The table.
    std::printf("\n| input | file | FLTIFF ms | libtiff ms | ratio | goal | met | ratio of fastest runs | "
                "median of paired ratios | output |\n");
    std::printf("|---|---|---:|---:|---:|---:|---|---:|---:|---|\n");
    bool allIdentical = true;
    double onePage = 0, twentyPages = 0, onePageMin = 0, twentyPagesMin = 0;
    for (const Result &r : results) {
        std::string same = r.facts.converted ? "identical to libtiff's rows converted" : "identical";
        if (r.paletteEntries) same += ", palette of " + std::to_string(r.paletteEntries) + " too";
        const char *output = !o.check ? "not checked" : r.identical ? same.c_str() : r.note.c_str();
        if (o.check && !r.identical) allIdentical = false;
        if (!r.decoded) {
            std::printf("| %s | %s | | | | %.2f | | | | %s |\n", r.in->label, r.in->file, r.in->goal,
                        r.note.empty() ? output : r.note.c_str());
            continue;
        }
        if (std::strcmp(r.in->file, "page-g4.tif") == 0) {
            onePage = r.flMs;
            onePageMin = r.flMinMs;
        }
        if (std::strcmp(r.in->file, "page20-g4.tif") == 0) {
            twentyPages = r.flMs;
            twentyPagesMin = r.flMinMs;
        }
        if (o.fltiff && o.libtiff) {
            double ratio = r.flMs / r.ltMs;
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %s | %.2f | %.2f | %s |\n", r.in->label, r.in->file,
                        r.flMs, r.ltMs, ratio, r.in->goal, ratio <= r.in->goal ? "yes" : "**no**",
                        r.flMinMs / r.ltMinMs, r.pairedRatio, output);
        } else {
            char fl[32] = "", lt[32] = "";
            if (o.fltiff) std::snprintf(fl, sizeof fl, "%.2f", r.flMs);
            if (o.libtiff) std::snprintf(lt, sizeof lt, "%.2f", r.ltMs);
            std::printf("| %s | %s | %s | %s | | %.2f | | | | %s |\n", r.in->label, r.in->file, fl, lt, r.in->goal,
                        output);
        }
    }
    bool anyCopy = false;
    for (const Result &r : results) anyCopy = anyCopy || r.memcpyMs > 0;
    if (anyCopy && o.fltiff) {
        std::printf("\nUncompressed inputs against memcpy: the rows FLTIFF delivers, copied row by row from the "
                    "file's memory map into one row buffer and read by the same sink (goal: FLTIFF at least half of "
                    "that bandwidth).\n\n");
        std::printf("| file | FLTIFF GB/s | memcpy GB/s | FLTIFF / memcpy | goal | met |\n|---|---:|---:|---:|---:|---|\n");
        for (const Result &r : results) {
            if (r.memcpyMs <= 0 || r.flMs <= 0) continue;
            const double fl = static_cast<double>(r.bytes) / (r.flMs * 1e6), mc = static_cast<double>(r.bytes) / (r.memcpyMs * 1e6);
            std::printf("| %s | %.2f | %.2f | %.2f | 0.50 | %s |\n", r.in->file, fl, mc, fl / mc, fl / mc >= 0.5 ? "yes" : "**no**");
        }
    }

    if (onePage > 0 && twentyPages > 0)
        std::printf("\n20-page Group 4 with FLTIFF: %.3f ms per page, %.2f times one page alone (fastest runs: "
                    "%.3f ms, %.2f times).\n",
                    twentyPages / 20, twentyPages / 20 / onePage, twentyPagesMin / 20, twentyPagesMin / 20 / onePageMin);

    // The gigapixel in one strip against the 16 megapixels in one strip.
    const Result *big = nullptr, *ref = nullptr;
    for (const Result &r : results) {
        if (!r.decoded || r.bytes == 0) continue;
        if (std::strcmp(r.in->file, kBigFile) == 0) big = &r;
        if (std::strcmp(r.in->file, kBigReference) == 0) ref = &r;
    }
    if (big != nullptr && ref != nullptr && o.fltiff) {
        std::printf("\nOne LZW strip of a gigapixel (decoded in turns) against one of 16 megapixels (decoded whole), "
                    "the same picture per pixel, with FLTIFF: time per megapixel (goal: within %.0f %% of the 16 "
                    "megapixels') and working memory (goal: at most %llu MiB).\n\n",
                    (kBigTimeGoal - 1) * 100, static_cast<unsigned long long>(kBigMemoryGoal >> 20));
        std::printf("| file | megapixels | FLTIFF ms | ms per megapixel | against 16 megapixels | peak MiB | met |\n"
                    "|---|---:|---:|---:|---:|---:|---|\n");
        const double refPerMp = ref->flMs / (static_cast<double>(ref->bytes) / 1e6);
        for (const Result *r : {ref, big}) {
            const double mp = static_cast<double>(r->bytes) / 1e6;
            const double rel = r->flMs / mp / refPerMp;
            const bool memOk = !o.check || r->peakWork <= kBigMemoryGoal;
            char peak[32] = "not measured";
            if (o.check) std::snprintf(peak, sizeof peak, "%.1f", static_cast<double>(r->peakWork) / (1 << 20));
            std::printf("| %s | %.1f | %.1f | %.4f | %.3f | %s | %s |\n", r->in->file, mp, r->flMs, r->flMs / mp, rel,
                        peak, rel <= kBigTimeGoal && memOk ? "yes" : "**no**");
        }
    }

    if (o.check) {
        std::printf("\nFLTIFF working memory: the most bytes held at once in the platform layer's blocks "
                    "from open to close, less the instance and the local file handle.\n\n");
        std::printf("| file | peak KiB | largest decoded strip KiB | largest compressed strip KiB | beyond the strips KiB "
                    "| row bytes | allocations | locks per row |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const Result &r : results) {
            if (r.in == nullptr || r.facts.directories == 0 || !r.identical) continue;
            // What the image holds besides one decoded strip (none for a fax
            // or an uncompressed image) and one compressed strip (none when
            // uncompressed): rows, tables, code buffers.
            // A big strip is decoded in turns: one band of it is held.
            uint64_t held = r.facts.maxDecodedStrip;
            if (held > kBigStrip && r.facts.rowBytes != 0)
                held = std::max<uint64_t>(kBand / r.facts.rowBytes, 1) * r.facts.rowBytes;
            const double decoded = r.facts.fax || r.facts.uncompressed ? 0.0 : held / 1024.0;
            const double compressed = r.facts.uncompressed ? 0.0 : r.facts.maxCompressed / 1024.0;
            std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %llu | %ld | %.1f |\n", r.in->file, r.peakWork / 1024.0,
                        decoded, compressed, r.peakWork / 1024.0 - decoded - compressed,
                        static_cast<unsigned long long>(r.facts.rowBytes), r.allocs,
                        r.rows ? static_cast<double>(r.locks) / static_cast<double>(r.rows) : 0.0);
        }
        std::printf("\n(A fax image decodes one row at a time and an uncompressed image is read row by row "
                    "from the file: they hold no decoded strip, and an uncompressed image no compressed one "
                    "either; their columns show 0.  A decoded strip of more than 16 MiB is held one band of "
                    "about 4 MiB at a time: the column shows the band.  Allocations and locks are the platform layer's, from "
                    "open to close, every section included.)\n");
    }
    return allIdentical ? 0 : 1;
}
