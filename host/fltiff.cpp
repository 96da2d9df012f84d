// fltiff: renders the sections of a TIFF file to PNG, lists them, or checks
// that saved positions give back what the straight pass delivered.  It is a
// host of libfltiff.so like any other: it loads the library with dlopen,
// reads the file through its own host file block and takes what the output
// routines deliver.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filter.h"
#include "pngout.h"

namespace {

using namespace host;
using namespace hostkit;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: fltiff render INPUT [-o PATTERN] [--file-id 1501|1504] [--sections LIST]\n"
    "       fltiff info INPUT [--json] [--file-id 1501|1504]\n"
    "       fltiff check INPUT [--file-id 1501|1504]\n"
    "       fltiff --help | --version\n"
    "\n"
    "Every image directory of the TIFF file INPUT is one section, numbered from 1\n"
    "in the order the filter delivers them.  INPUT '-' reads standard input.\n"
    "\n"
    "  render   writes one PNG per section.  PATTERN names the files and holds %d\n"
    "           for the section number (%% for a percent sign); the default is\n"
    "           the input's name without its extension followed by -%d.png, in\n"
    "           the current folder.  --sections 2,4-6 renders only those sections.\n"
    "  info     prints one line per section (--json: one JSON object per line).\n"
    "  check    decodes every section while saving positions, restores them in\n"
    "           shuffled order and compares what follows with the first pass.\n"
    "\n"
    "  --file-id 1504   INPUT carries its TIFF data at the offset stored at byte 20\n"
    "                   (a PostScript file with a TIFF preview); 1501 (default) is\n"
    "                   a plain TIFF file.\n"
    "  --filter PATH    load the filter library from PATH instead of the one\n"
    "                   next to this program.\n"
    "\n"
    "Exit status: 0 all sections done, 1 some input failed, 2 usage error.\n";

void Usage(const std::string &msg) {
    std::fprintf(stderr, "fltiff: %s\n", msg.c_str());
    std::fprintf(stderr, "Try 'fltiff --help'.\n");
}

// ---- options ---------------------------------------------------------------

struct Options {
    std::string command;
    std::string input;
    std::string filter;
    std::string pattern;
    bool havePattern = false;
    int16_t fileId = FI_TIFF;
    bool json = false;
    std::vector<std::pair<int, int>> sections;   // inclusive ranges; empty = all
};

bool ParseNumber(const std::string &s, long max, long *out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v < 1 || v > max) return false;
    *out = v;
    return true;
}

bool ParseSections(const std::string &list, std::vector<std::pair<int, int>> *out) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseNumber(item, 1000000, &a)) return false;
            b = a;
        } else if (!ParseNumber(item.substr(0, dash), 1000000, &a) ||
                   !ParseNumber(item.substr(dash + 1), 1000000, &b) || b < a) {
            return false;
        }
        out->push_back({static_cast<int>(a), static_cast<int>(b)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out->empty();
}

// A PATTERN is split at its %d; "%%" stands for "%", any other '%' is
// refused so that the name never depends on anything but the number.
struct Pattern {
    std::string before, after;
    std::string Name(int n) const { return before + std::to_string(n) + after; }
};

bool ParsePattern(const std::string &p, Pattern *out, std::string *why) {
    Pattern r;
    bool seen = false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            (seen ? r.after : r.before) += p[i];
            continue;
        }
        char next = i + 1 < p.size() ? p[i + 1] : '\0';
        if (next == '%') {
            (seen ? r.after : r.before) += '%';
        } else if (next == 'd' && !seen) {
            seen = true;
        } else {
            *why = next == 'd' ? "PATTERN holds %d more than once" : "PATTERN may hold only %d and %%";
            return false;
        }
        ++i;
    }
    if (!seen) {
        *why = "PATTERN must hold %d for the section number";
        return false;
    }
    *out = r;
    return true;
}

Pattern DefaultPattern(const std::string &input) {
    std::string base = input == "-" ? "stdin" : input;
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    if (base.empty()) base = "section";
    return Pattern{base + "-", ".png"};
}

// Returns kExitOk to go on, or the exit status.
int ParseArgs(int argc, char **argv, Options *o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](std::string *v) {
            if (i + 1 >= args.size()) {
                Usage(a + " needs a value");
                return false;
            }
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "-o" || a == "--output") {
            if (!value(&o->pattern)) return kExitUsage;
            o->havePattern = true;
        } else if (a == "--file-id") {
            if (!value(&v)) return kExitUsage;
            if (v != "1501" && v != "1504") {
                Usage("--file-id must be 1501 or 1504");
                return kExitUsage;
            }
            o->fileId = v == "1501" ? FI_TIFF : FI_EPSTIFF;
        } else if (a == "--sections") {
            if (!value(&v)) return kExitUsage;
            if (!ParseSections(v, &o->sections)) {
                Usage("--sections takes numbers and ranges from 1, as in 2,4-6");
                return kExitUsage;
            }
        } else if (a == "--filter") {
            if (!value(&o->filter)) return kExitUsage;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "-" || a.empty() || a[0] != '-') {
            positional.push_back(a);
        } else {
            Usage("unknown option " + a);
            return kExitUsage;
        }
    }
    if (positional.empty()) {
        Usage("no command given");
        return kExitUsage;
    }
    o->command = positional[0];
    if (o->command != "render" && o->command != "info" && o->command != "check") {
        Usage("unknown command " + o->command);
        return kExitUsage;
    }
    if (positional.size() != 2) {
        Usage(positional.size() < 2 ? "no INPUT given" : "one INPUT only");
        return kExitUsage;
    }
    o->input = positional[1];
    if (o->command != "render" && (o->havePattern || !o->sections.empty())) {
        Usage("-o and --sections go with render");
        return kExitUsage;
    }
    if (o->command != "info" && o->json) {
        Usage("--json goes with info");
        return kExitUsage;
    }
    return kExitOk;
}

// ---- walking the sections -----------------------------------------------------------

// The kit's section loop, with the failures told on standard error.
WalkResult Walk(Stream &s, const std::string &name, int16_t fileId, Visitor &v) {
    WalkOptions o;
    o.name = name;
    o.messages = stderr;
    return hostkit::Walk(s, fileId, v, o);
}

// ---- commands --------------------------------------------------------------------

class RenderVisitor : public Visitor {
public:
    RenderVisitor(const Options &o, Pattern p, std::string name) : o_(o), pattern_(std::move(p)), name_(std::move(name)) {}

    bool Wanted(int n) override {
        if (o_.sections.empty()) return true;
        for (auto [a, b] : o_.sections)
            if (n >= a && n <= b) return true;
        return false;
    }

    void Begun(Stream &s, int n) override {
        std::string why;
        if (!ChooseLayout(s.header, s.palette, &layout_, &why)) {
            failure = "cannot be shown: " + why;
            return;
        }
        width_ = s.header.wImageWidth;
        if (!png_.Begin(pattern_.Name(n), width_, s.header.wImageLength, layout_, &why)) failure = why;
    }

    void Row(const uint8_t *row, size_t bytes) override {
        if (!png_.Active() || !failure.empty()) return;
        ConvertRow(layout_, row, bytes, width_, &out_);
        if (!png_.WriteRow(out_.data())) failure = "cannot write " + pattern_.Name(current_);
    }

    void Ended(Stream &, const SectionEnd &e) override {
        current_ = e.number + 1;
        if (!png_.Active()) return;
        if (!e.ok) {
            png_.Abandon();
            return;
        }
        std::string why;
        if (png_.Finish(&why)) {
            written++;
        } else {
            std::fprintf(stderr, "%s: section %d: %s\n", name_.c_str(), e.number, why.c_str());
            writeFailed = true;
        }
    }

    int written = 0;
    bool writeFailed = false;

private:
    const Options &o_;
    Pattern pattern_;
    std::string name_;
    PngLayout layout_;
    PngFile png_;
    uint32_t width_ = 0;
    int current_ = 1;
    std::vector<uint8_t> out_;
};

std::string FlagNames(uint16_t f, const char *sep) {
    std::string s;
    auto add = [&](const char *w) {
        if (!s.empty()) s += sep;
        s += w;
    };
    if (f & SO_BILEVEL) add("bilevel");
    if (f & SO_GRAYSCALE) add("grey");
    if (f & SO_COLORPALETTE) add("palette");
    if (f & SO_RGBCOLOR) add("RGB");
    if (f & SO_WHITEZERO) add("white-is-zero");
    if (s.empty()) add("other");
    return s;
}

std::string JsonString(const std::string &t) {
    std::string o = "\"";
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

class InfoVisitor : public Visitor {
public:
    explicit InfoVisitor(bool json) : json_(json) {}

    void Ended(Stream &s, const SectionEnd &e) override {
        const tagSOBITMAPHEADER &h = s.header;
        std::string status = e.ok ? "ok" : "failed: " + e.reason;
        if (json_) {
            std::string j = "{\"section\":" + std::to_string(e.number) + ",\"directory\":" + std::to_string(e.ifd);
            if (s.haveHeader) {
                j += ",\"wStructSize\":" + std::to_string(h.wStructSize) +
                     ",\"wImageFlags\":" + std::to_string(h.wImageFlags) +
                     ",\"flags\":[\"" + FlagNames(h.wImageFlags, "\",\"") + "\"]" +
                     ",\"wImageWidth\":" + std::to_string(h.wImageWidth) +
                     ",\"wImageLength\":" + std::to_string(h.wImageLength) +
                     ",\"wTileWidth\":" + std::to_string(h.wTileWidth) +
                     ",\"wTileLength\":" + std::to_string(h.wTileLength) +
                     ",\"wBitsPerPixel\":" + std::to_string(h.wBitsPerPixel) +
                     ",\"wNPlanes\":" + std::to_string(h.wNPlanes) +
                     ",\"wHDpi\":" + std::to_string(h.wHDpi) +
                     ",\"wVDpi\":" + std::to_string(h.wVDpi) +
                     ",\"paletteEntries\":" + std::to_string(s.havePalette ? s.palette.size() : 0);
            }
            j += std::string(",\"decoded\":") + (e.ok ? "true" : "false");
            j += ",\"error\":" + (e.ok ? std::string("null") : JsonString(e.reason)) + "}";
            std::printf("%s\n", j.c_str());
        } else if (s.haveHeader) {
            std::printf("%d: %ux%u, %u bit%s per pixel, %s (0x%02X), tile length %u, %zu palette entries, %s\n",
                        e.number, h.wImageWidth, h.wImageLength, h.wBitsPerPixel, h.wBitsPerPixel == 1 ? "" : "s",
                        FlagNames(h.wImageFlags, " ").c_str(), h.wImageFlags, h.wTileLength,
                        s.havePalette ? s.palette.size() : size_t{0}, status.c_str());
        } else {
            std::printf("%d: %s\n", e.number, status.c_str());
        }
    }

private:
    bool json_;
};

// ---- check -----------------------------------------------------------------

uint64_t HashRow(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct SectionTrace {
    bool recorded = false;
    bool setUp = false;        // VwStreamSection sent its header
    tagSOBITMAPHEADER header{};
    std::vector<Rgb> palette;
    std::vector<uint64_t> rows;
    bool ok = false;
    uint16_t closing = 0;     // closing break of a section that ended well
    bool failedOnRow = false; // the read bailed out after rows.size() rows
};

struct SavePoint {
    int section;
    uint32_t row;
    tiff_save_data pos;
    bool before = false;   // saved after the previous section's last row
};

class TraceVisitor : public Visitor {
public:
    void Header(const tagSOBITMAPHEADER &h) override {
        uint32_t len = h.wImageLength;
        every_ = std::max<uint32_t>(3, (len + 47) / 48);
    }
    void Begun(Stream &s, int n) override {
        traces.resize(static_cast<size_t>(n) + 1);
        traces[static_cast<size_t>(n)].header = s.header;
        points.push_back({n, 0, s.Save()});
    }
    void Row(const uint8_t *row, size_t bytes) override { current_.push_back(HashRow(row, bytes)); }
    uint16_t ScanLineBreak() override { return current_.size() % every_ == 0 ? 1 : 0; }
    void BetweenReads(Stream &s, int n) override { points.push_back({n, s.rows, s.Save()}); }
    void Ended(Stream &s, const SectionEnd &e) override {
        traces.resize(std::max(traces.size(), static_cast<size_t>(e.number) + 1));
        SectionTrace &t = traces[static_cast<size_t>(e.number)];
        t.rows = std::move(current_);
        current_.clear();
        t.recorded = true;
        t.setUp = s.haveHeader;
        t.header = s.header;
        t.palette = s.palette;
        t.ok = e.ok;
        t.closing = e.ok ? s.closingBreak : 0;
        t.failedOnRow = !e.ok && s.haveHeader && s.bailedOut;
        // The place between this section and the next: restored, it is
        // followed by VwStreamSection.
        if (e.ok && s.closingBreak == SO_BREAK_SECTION) points.push_back({e.number + 1, 0, s.Save(), true});
    }
    std::vector<SectionTrace> traces;   // by section number
    std::vector<SavePoint> points;

private:
    uint32_t every_ = 3;
    std::vector<uint64_t> current_;
};

class CompareSink : public Sink {
public:
    void Row(const uint8_t *row, size_t bytes) override { got.push_back(HashRow(row, bytes)); }
    uint16_t ScanLineBreak() override { return 1; }
    std::vector<uint64_t> got;
};

int Check(Stream &s, const std::string &name, int16_t fileId) {
    TraceVisitor trace;
    WalkResult w = Walk(s, name, fileId, trace);
    if (!w.opened) return kExitFailed;
    // Restore every position in an order that jumps between sections and
    // rows, and read up to the next position of the same section (or to the
    // section's end).
    std::vector<size_t> order(trace.points.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(20250101u);
    std::shuffle(order.begin(), order.end(), rng);
    int differences = 0;
    uint64_t rowsCompared = 0;
    auto differ = [&](const SavePoint &p, const std::string &what) {
        if (++differences > 20) return;
        if (p.before)
            std::fprintf(stderr, "%s: section %d: position before its first row: %s\n", name.c_str(), p.section,
                         what.c_str());
        else
            std::fprintf(stderr, "%s: section %d: position at row %u: %s\n", name.c_str(), p.section, p.row + 1,
                         what.c_str());
    };
    CompareSink cmp;
    s.SetSink(&cmp);
    for (size_t idx : order) {
        const SavePoint &p = trace.points[idx];
        if (static_cast<size_t>(p.section) >= trace.traces.size() || !trace.traces[static_cast<size_t>(p.section)].recorded)
            continue;   // the section after it was never delivered (a loop)
        const SectionTrace &t = trace.traces[static_cast<size_t>(p.section)];
        uint32_t end = static_cast<uint32_t>(t.rows.size());
        if (p.before)
            end = std::min<uint32_t>(end, 8);
        else if (idx + 1 < trace.points.size() && trace.points[idx + 1].section == p.section)
            end = trace.points[idx + 1].row;
        bool toSectionEnd = end == t.rows.size();
        s.ResetSection();
        s.Restore(p.pos);
        if (p.before && !t.setUp) {
            // The restore loads the next directory already, and fails as
            // the section did, or the section fails.
            if (!s.bailedOut) s.Section();
            if (!s.bailedOut) differ(p, "the section was set up after the restore but not before");
            continue;
        }
        if (s.bailedOut) {
            differ(p, "the restore failed");
            continue;
        }
        if (p.before) {
            // Between two sections: the next one starts as it did.
            s.Section();
            if (s.bailedOut || !s.haveHeader) {
                differ(p, "the section cannot be set up after the restore");
                continue;
            }
            if (std::memcmp(&s.header, &t.header, sizeof t.header) != 0) differ(p, "the bitmap header differs");
            if (s.palette != t.palette) differ(p, "the palette differs");
            if (s.rowsTooLong) continue;
        } else {
            // A restore sends no header: the rows are as the section's header said.
            s.haveHeader = true;
            s.header = t.header;
            s.rowBytes = static_cast<size_t>(RowBytesOf(t.header));
            s.rows = p.row;
        }
        cmp.got.clear();
        bool bailed = false;
        while (s.rows < end && s.closingBreak == 0) {
            uint32_t had = s.rows;
            int16_t st = s.Read();
            if (s.bailedOut || st != 0) {
                bailed = true;
                break;
            }
            if (s.rows == had) break;
        }
        rowsCompared += cmp.got.size();
        for (size_t i = 0; i < cmp.got.size() && p.row + i < t.rows.size(); ++i) {
            if (cmp.got[i] != t.rows[p.row + i]) {
                differ(p, "row " + std::to_string(p.row + i + 1) + " differs");
                break;
            }
        }
        if (p.row + cmp.got.size() < end)
            differ(p, bailed          ? "row " + std::to_string(p.row + cmp.got.size() + 1) + " cannot be decoded after the restore"
                      : cmp.got.empty() ? std::string("no row came after the restore")
                                        : "rows stopped after row " + std::to_string(p.row + cmp.got.size()));
        else if (toSectionEnd && t.ok && s.closingBreak != t.closing)
            differ(p, "the section's closing break differs");
        // A section that failed on a row is compared up to that row: the
        // filter reports a strip's decoding fault when it loads the strip,
        // and serves the strip as it holds it after a restore.
    }
    uint64_t rows = 0;
    for (const SectionTrace &t : trace.traces) rows += t.rows.size();
    std::printf("%s: %d sections, %llu rows, %zu positions restored in shuffled order (%llu rows read again): %s\n",
                name.c_str(), w.sections, static_cast<unsigned long long>(rows), trace.points.size(),
                static_cast<unsigned long long>(rowsCompared),
                differences == 0 ? "all matched" : (std::to_string(differences) + " differences").c_str());
    return differences == 0 && w.failed == 0 && !w.loop ? kExitOk : kExitFailed;
}

std::string InfoText(Library &lib, uint16_t id) {
    Stream s(lib, nullptr);
    char buf[64] = {};
    if (s.Proc() != nullptr) lib.Rtns().GetInfo(buf, id, s.Proc());
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    bool version = false;
    std::string filterPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") version = true;
        if (a == "--filter" && i + 1 < argc) filterPath = argv[i + 1];
    }
    Library lib;
    if (version) {
        std::string err;
        if (!lib.Load(filterPath, &err)) {
            std::printf("fltiff %s\n", FLTIFF_VERSION);
            std::fprintf(stderr, "fltiff: %s\n", err.c_str());
            return kExitFailed;
        }
        std::printf("fltiff %s\nfilter %s, built %s %s\n", FLTIFF_VERSION, lib.Path().c_str(),
                    InfoText(lib, VWINFO_DATE).c_str(), InfoText(lib, VWINFO_TIME).c_str());
        return kExitOk;
    }

    Options o;
    if (int rc = ParseArgs(argc, argv, &o); rc != kExitOk) return rc;
    Pattern pattern = DefaultPattern(o.input);
    if (o.havePattern) {
        std::string why;
        if (!ParsePattern(o.pattern, &pattern, &why)) {
            Usage(why);
            return kExitUsage;
        }
    }
    std::string err;
    if (!lib.Load(o.filter, &err)) {
        std::fprintf(stderr, "fltiff: %s\n", err.c_str());
        return kExitFailed;
    }

    const std::string name = o.input == "-" ? "(standard input)" : o.input;
    HIOFILE file = nullptr;
    if (o.input == "-") {
        std::vector<uint8_t> bytes;
        if (!ReadAll(STDIN_FILENO, &bytes, &err)) {
            std::fprintf(stderr, "%s: cannot be read: %s\n", name.c_str(), err.c_str());
            return kExitFailed;
        }
        file = MemoryHostFile(std::move(bytes));
    } else {
        file = OpenHostFile(o.input, &err);
        if (file == nullptr) {
            std::fprintf(stderr, "%s: cannot be opened: %s\n", name.c_str(), err.c_str());
            return kExitFailed;
        }
    }

    int rc = kExitOk;
    {
        Stream s(lib, file);
        if (!s.Ready()) {
            std::fprintf(stderr, "%s: the filter has no memory for an instance\n", name.c_str());
            rc = kExitFailed;
        } else if (o.command == "check") {
            rc = Check(s, name, o.fileId);
        } else if (o.command == "info") {
            InfoVisitor v(o.json);
            WalkResult w = Walk(s, name, o.fileId, v);
            rc = w.opened && w.failed == 0 && !w.loop ? kExitOk : kExitFailed;
        } else {
            RenderVisitor v(o, pattern, name);
            WalkResult w = Walk(s, name, o.fileId, v);
            rc = w.opened && w.failed == 0 && !w.loop && !v.writeFailed ? kExitOk : kExitFailed;
            int highest = 0;
            for (auto [a, b] : o.sections) highest = std::max(highest, b);
            if (w.opened && !w.loop && highest > w.sections) {
                std::fprintf(stderr, "%s: has %d sections, not %d\n", name.c_str(), w.sections, highest);
                rc = kExitFailed;
            }
        }
    }
    CloseHostFile(file);
    return rc;
}
