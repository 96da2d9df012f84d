// fltiff: renders the sections of TIFF files to PNG, lists them, or checks
// that saved positions give back what the straight pass delivered.  It is a
// host of libfltiff.so like any other: it loads the library with dlopen,
// reads each file through its own host file block and takes what the
// output routines deliver.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"
#include "hostfile.h"
#include "input.h"
#include "names.h"
#include "pngout.h"

namespace {

using namespace host;
using hostkit::CloseHostFile;
using hostkit::Library;
using hostkit::RowBytesOf;
using hostkit::SectionEnd;
using hostkit::Sink;
using hostkit::Stream;

// Order matters here: RunAll folds the inputs' results with std::max, so kExitFailed has to stay
// above kExitOk for one failed input to show in the final status. ParseArgs also returns kExitOk
// to mean that the run goes on.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr uint64_t kDefaultMaxPixels = 1000000000;   // one gigapixel per section
constexpr int kMaxJobs = 64;
constexpr uint32_t kRowsDelivered = 65535;           // the header's length is 16-bit

const char kUsage[] =
    "usage: fltiff render INPUT... [-o PATTERN] [options]\n"
    "       fltiff info INPUT... [--json] [options]\n"
    "       fltiff check INPUT... [options]\n"
    "       fltiff --help | --version\n"
    "\n"
    "Every image directory of a TIFF file is one section, numbered from 1 in the\n"
    "order the filter delivers them.  INPUT '-' reads standard input.\n"
    "\n"
    "Commands:\n"
    "  render   writes one PNG per section.\n"
    "  info     prints one line per section (--json: one JSON object per line).\n"
    "  check    decodes every section while saving positions, restores them in\n"
    "           shuffled order and compares what follows with the first pass.\n"
    "\n"
    "Options:\n"
    "  -o, --output PATTERN  names of the PNGs: %s is the input's name without its\n"
    "                   folder and extension, %d the section number (printf-style\n"
    "                   width and zero padding, as in %03d), %% a percent sign.\n"
    "                   Default %s-%d.png in the current folder.  Without %d,\n"
    "                   exactly one section may be rendered; '-' writes that one\n"
    "                   PNG to standard output.\n"
    "  --sections LIST  only these sections, as in 2,4-6 or 3- (from 3 on); the\n"
    "                   others are passed over without being decoded.\n"
    "  --file-id ID     1501: a plain TIFF file; 1504: a file that carries its TIFF\n"
    "                   data at the offset stored at byte 20 (a PostScript file\n"
    "                   with a TIFF preview).  Default: 1504 for files that start\n"
    "                   with the binary PostScript header, 1501 for the others.\n"
    "  --max-pixels N   refuse sections of more than N pixels before decoding\n"
    "                   them (default 1000000000; 0 for no limit).\n"
    "  --strict         a section with damaged rows, or rows held back, fails\n"
    "                   (no PNG) instead of being shown with a warning.\n"
    "  --square         stretch pages whose resolution differs across and down\n"
    "                   (a 204x98 dpi fax) to square pixels (render).\n"
    "  -j, --jobs N     work on N inputs at once (default 1).\n"
    "  --json           one JSON object per section (info).\n"
    "  --filter PATH    load the filter library from PATH instead of the one\n"
    "                   next to this program.\n"
    "  -q, --quiet      no warnings and no progress line.\n"
    "  -v, --verbose    also say which PNG each section went to.\n"
    "  --               the arguments after it are inputs.\n"
    "  -h, --help       this text.\n"
    "  --version        the version of the command and of the filter.\n"
    "\n"
    "Options take their value as the next argument or after '=' (--jobs=4).\n"
    "Exit status: 0 all sections done, 1 some input failed, 2 usage error.\n";

// Only prints. The caller still has to return kExitUsage itself, and the hint line follows each
// message so that the texts passed in need no newline or pointer to the help.
void Usage(const std::string &msg) {
    std::fprintf(stderr, "fltiff: %s\n", msg.c_str());
    std::fprintf(stderr, "Try 'fltiff --help'.\n");
}

// ---- options ---------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> inputs;
    std::string filter;
    std::string pattern;
    bool havePattern = false;
    int16_t fileId = 0;       // 0: by the file's first bytes
    bool json = false;
    bool strict = false;
    bool square = false;
    bool quiet = false;
    bool verbose = false;
    int jobs = 1;
    uint64_t maxPixels = kDefaultMaxPixels;
    std::vector<std::pair<int, int>> sections;   // inclusive ranges; empty = all
};

// Accepts plain decimal digits only, so a sign, a space or an empty string fails. Nineteen digits
// at most keep strtoull from overflowing: 9999999999999999999 still fits in 64 bits, and a longer
// number is refused even when it is padded with zeros. *out is written only on success.
bool ParseNumber(const std::string &s, uint64_t min, uint64_t max, uint64_t *out) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// Stands for the missing end of a range such as 3-. Being INT_MAX, it passes the n <= b test in
// Wanted for any section number. No typed number can be mistaken for it, because ParseSections
// stops at 1000000; HighestAsked relies on that to tell open ranges apart.
constexpr int kOpenEnd = INT_MAX;

bool ParseSections(const std::string &list, std::vector<std::pair<int, int>> *out) {
    size_t start = 0;
    // The comparison is <= so that a trailing comma is noticed: for "2," the second turn starts at
    // the end of the string, gets an empty item, and ParseNumber refuses it. An empty list fails
    // the same way. "2,4-6,3-" gives {2,2}, {4,6} and {3,kOpenEnd}; ranges may overlap and come in
    // any order.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        uint64_t a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseNumber(item, 1, 1000000, &a)) return false;
            b = a;
        } else if (!ParseNumber(item.substr(0, dash), 1, 1000000, &a)) {
            return false;
        } else if (dash + 1 == item.size()) {
            b = kOpenEnd;
        } else if (!ParseNumber(item.substr(dash + 1), 1, 1000000, &b) || b < a) {
            return false;
        }
        // Ranges read before a bad item stay in *out when the function returns false, so the
        // result may be used only after a true return. ParseArgs ends the run in that case. A
        // second --sections option adds its ranges to those of the first.
        out->push_back({static_cast<int>(a), static_cast<int>(b)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out->empty();
}

// A PATTERN in pieces: literal text, the input's base name (%s) and the
// section number (%d, with printf-style zero padding and width).
struct Pattern {
    struct Piece {
        enum Kind { Text, Base, Number } kind;
        std::string text;
        bool zero = false;
        int width = 0;
    };
    std::vector<Piece> pieces;
    // The three flags sum up the pieces for checks made elsewhere: without hasNumber RenderVisitor
    // takes one section only, without hasBase Main refuses several inputs, and with toStdout there
    // are no pieces and Name is not asked.
    bool hasNumber = false;
    bool hasBase = false;
    bool toStdout = false;

    // Width only pads and does not cut: %03d turns 7 into 007 and leaves 1234 as it is, and %3d
    // pads with spaces. The literal text and the base name go in unchanged, so a percent sign in
    // an input's name is not read as a placeholder.
    std::string Name(const std::string &base, int n) const {
        std::string out;
        for (const Piece &p : pieces) {
            if (p.kind == Piece::Text) {
                out += p.text;
            } else if (p.kind == Piece::Base) {
                out += base;
            } else {
                std::string d = std::to_string(n);
                if (static_cast<int>(d.size()) < p.width) d.insert(0, static_cast<size_t>(p.width) - d.size(), p.zero ? '0' : ' ');
                out += d;
            }
        }
        return out;
    }
};

bool ParsePattern(const std::string &p, Pattern *out, std::string *why) {
    // The pattern is built in a local copy and handed over only when the whole string has parsed,
    // so *out keeps its old value on failure and *why says what was wrong.
    Pattern r;
    if (p == "-") {
        r.toStdout = true;
        *out = r;
        return true;
    }
    // Joins neighbouring characters into one Text piece, starting a new piece only after a
    // placeholder. The default "%s-%d.png" becomes Base, "-", Number and ".png". An escaped
    // percent sign goes through here too and merges with the text around it.
    auto text = [&](char c) {
        if (r.pieces.empty() || r.pieces.back().kind != Pattern::Piece::Text) r.pieces.push_back({Pattern::Piece::Text, ""});
        r.pieces.back().text += c;
    };
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            text(p[i]);
            continue;
        }
        size_t j = i + 1;
        if (j < p.size() && p[j] == '%') {
            text('%');
            i = j;
            continue;
        }
        // The piece starts out as a number, since zero padding and width are read before the
        // letter that decides its kind. The digit loop below stops once the width reaches 100,
        // which keeps it from overflowing; the test for at most 20 then refuses it, so %100d ends
        // in the error message.
        Pattern::Piece piece{Pattern::Piece::Number, ""};
        if (j < p.size() && p[j] == '0') {
            piece.zero = true;
            ++j;
        }
        while (j < p.size() && p[j] >= '0' && p[j] <= '9' && piece.width < 100) piece.width = piece.width * 10 + (p[j++] - '0');
        // A base name takes neither padding nor width, so %5s falls through to the error below, as
        // does a lone percent sign at the end of the string, where j is already past the last
        // character.
        if (j < p.size() && p[j] == 's' && !piece.zero && piece.width == 0) {
            piece.kind = Pattern::Piece::Base;
            r.hasBase = true;
        } else if (j < p.size() && p[j] == 'd' && piece.width <= 20) {
            if (r.hasNumber) {
                *why = "PATTERN holds %d more than once";
                return false;
            }
            r.hasNumber = true;
        } else {
            *why = "PATTERN may hold only %s, %d (as in %03d) and %%";
            return false;
        }
        r.pieces.push_back(piece);
        // Leaves i on the placeholder's letter; the loop's own ++i then steps to the character
        // after it.
        i = j;
    }
    *out = r;
    return true;
}

std::string BaseName(const std::string &input) {
    // Examples: "scans/a.tar.gz" gives "a.tar", since only the last extension goes; ".fax" stays
    // ".fax", because a leading dot starts no extension; ".." loses its last dot, becomes "." and
    // ends as "section", as does "/". The result therefore holds no slash and is not empty, so %s
    // adds no folder to the PNG's name.
    std::string base = input == "-" ? "stdin" : input;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    if (base.empty() || base == "." || base == ".." || base == "/") base = "section";
    return base;
}

// Returns kExitOk to go on, or the exit status.
int ParseArgs(int argc, char **argv, Options *o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // A single "-" is an input and not an option, and an empty argument is also taken as
        // positional, which keeps a[0] below from being read on an empty string. Options and
        // positional arguments may be mixed freely until "--".
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string inlineValue;
        bool hasInline = false;
        // Only long options are split at '='. With "--jobs=4", a becomes "--jobs" and inlineValue
        // "4", so the comparisons below see the bare name. "-j=4" is left whole and ends as an
        // unknown option.
        if (a.rfind("--", 0) == 0) {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a.erase(eq);
                hasInline = true;
            }
        }
        // Fetches the value from after '=' or from the next argument. In the second case it
        // advances the loop's own i, so that argument is not looked at again as an option; this is
        // why "-o -" and values that start with a dash work. An inline value may be empty.
        auto value = [&](std::string *v) {
            if (hasInline) {
                *v = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                Usage(a + " needs a value");
                return false;
            }
            *v = args[++i];
            return true;
        };
        // Refuses a value given to a switch, so --json=no is a usage error and does not turn JSON
        // on.
        auto flag = [&]() {
            if (hasInline) Usage(a + " takes no value");
            return !hasInline;
        };
        std::string v;
        uint64_t n = 0;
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
                Usage("--sections takes numbers and ranges from 1, as in 2,4-6 or 3-");
                return kExitUsage;
            }
        } else if (a == "--max-pixels") {
            if (!value(&v)) return kExitUsage;
            if (!ParseNumber(v, 0, UINT64_MAX / 2, &n)) {
                Usage("--max-pixels takes a number of pixels, 0 for no limit");
                return kExitUsage;
            }
            o->maxPixels = n;
        } else if (a == "-j" || a == "--jobs") {
            if (!value(&v)) return kExitUsage;
            if (!ParseNumber(v, 1, kMaxJobs, &n)) {
                Usage("--jobs takes a number from 1 to " + std::to_string(kMaxJobs));
                return kExitUsage;
            }
            o->jobs = static_cast<int>(n);
        } else if (a == "--filter") {
            if (!value(&o->filter)) return kExitUsage;
        } else if (a == "--json") {
            if (!flag()) return kExitUsage;
            o->json = true;
        } else if (a == "--strict") {
            if (!flag()) return kExitUsage;
            o->strict = true;
        } else if (a == "--square") {
            if (!flag()) return kExitUsage;
            o->square = true;
        } else if (a == "-q" || a == "--quiet") {
            if (!flag()) return kExitUsage;
            o->quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            if (!flag()) return kExitUsage;
            o->verbose = true;
        } else {
            Usage("unknown option " + a);
            return kExitUsage;
        }
    }
    if (positional.empty()) {
        Usage("no command given");
        return kExitUsage;
    }
    // The first positional argument is the command wherever it stands, so "-q info a.tif" and
    // "info a.tif -q" mean the same. The checks that tie an option to a command wait until here
    // because the option may have come before the command.
    o->command = positional[0];
    if (o->command != "render" && o->command != "info" && o->command != "check") {
        Usage("unknown command " + o->command);
        return kExitUsage;
    }
    if (positional.size() < 2) {
        Usage("no INPUT given");
        return kExitUsage;
    }
    o->inputs.assign(positional.begin() + 1, positional.end());
    // A second "-" would find standard input already read to its end, so the list is checked
    // before any input is opened.
    if (std::count(o->inputs.begin(), o->inputs.end(), "-") > 1) {
        Usage("standard input ('-') can be read once only");
        return kExitUsage;
    }
    if (o->command != "render" && (o->havePattern || o->square)) {
        Usage("-o and --square go with render");
        return kExitUsage;
    }
    if (o->command != "info" && o->json) {
        Usage("--json goes with info");
        return kExitUsage;
    }
    if (o->quiet && o->verbose) {
        Usage("-q and -v exclude each other");
        return kExitUsage;
    }
    return kExitOk;
}

// ---- what one input reports ------------------------------------------------

// Each input's lines are collected and printed whole, in the order of the
// inputs, so that inputs worked on at once do not mix their lines.
struct Report {
    // Lines for standard output and for standard error are kept apart and written by Print once
    // the input is finished. Within an input the order inside each stream is kept, but not the
    // order between the two.
    std::string out, err;
    void Err(const std::string &line) { err += line + "\n"; }
    void Out(const std::string &line) { out += line + "\n"; }
};

// The progress line on a terminal.
struct Progress {
    bool on = false;
    std::string name;
    std::chrono::steady_clock::time_point last{};
    bool shown = false;

    void Show(int section, uint32_t row, uint32_t rows) {
        if (!on) return;
        auto now = std::chrono::steady_clock::now();
        // Redraws at most every 200 ms, however often the walk calls. The first call after Clear
        // is drawn at once because shown is false again. The escape sequence goes back to the
        // start of the line and erases it, so a shorter text leaves no remains of a longer one.
        if (shown && now - last < std::chrono::milliseconds(200)) return;
        last = now;
        shown = true;
        std::fprintf(stderr, "\r\033[K%s: section %d, row %u of %u", name.c_str(), section, row, rows);
        std::fflush(stderr);
    }
    // Has to run before other text goes to the terminal, or that text would be appended to the
    // progress line. It prints nothing when no line is up, so calling it again does no harm.
    void Clear() {
        if (!shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
    }
};

// ---- walking the sections --------------------------------------------------

// Hooks of one pass over the file's sections (the kit's section loop,
// hostkit::Walk, runs the pass).
class Visitor : public Sink {
public:
    // Before the walk starts section n (n > 1): may do work between sections.
    virtual void BeforeSection(Stream &, int /*n*/) {}
    // After the section's header: may refuse the section by setting failure.
    virtual void Begun(Stream &, int /*n*/) {}
    // After a read call that ended on the host's answer to a scan-line break.
    virtual void BetweenReads(Stream &, int /*n*/) {}
    virtual void Ended(Stream &, const SectionEnd &) {}
    // Whether the visitor reports failed sections itself (not on stderr).
    virtual bool ReportsFailures() const { return false; }
    // Read calls end every few hundred rows, for the progress line.
    uint16_t ScanLineBreak() override { return ++rowsSinceBreak_ % 512 == 0 ? 1 : 0; }
    // Pass copies this text into its own failure after Begun, BetweenReads and Row, and empties it
    // before the next section. A hook therefore reports an error by setting it and returning; it
    // does not throw through the filter's routines.
    std::string failure;    // set by a hook to end the section as failed

private:
    // Counts breaks across sections and is not reset, so the first read call of a section may end
    // before 512 rows. Wrapping round does not disturb the rhythm, as 2^32 is a multiple of 512.
    uint32_t rowsSinceBreak_ = 0;
};

struct WalkResult {
    bool opened = false;
    int sections = 0;       // sections met (failed and passed-over ones included)
    int failed = 0;
    int warned = 0;
    bool loop = false;
};

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// dwSize is set after the memset, which would otherwise wipe it, and tells the filter how large a
// record the host has. The record counts only when the call returns a positive value; otherwise
// the caller has to go without it.
bool ReadRecord(Stream &s, FLSECTIONINFO *si) {
    std::memset(si, 0, sizeof *si);
    si->dwSize = sizeof *si;
    return s.Rtns().GetInfo(si, VWINFO_SECTION, s.Proc()) > 0;
}

// first and last are counted from 0 and printed from 1. With first 4, last 4 and count 1 it gives
// "row 5"; with 4, 6 and 3 "rows 5-7"; with 4, 9 and 3 "3 rows from 5 to 10", since the three rows
// do not fill the range.
std::string RowRange(uint32_t first, uint32_t last, uint32_t count) {
    if (count <= 1) return "row " + std::to_string(first + 1);
    if (last - first + 1 == count) return "rows " + std::to_string(first + 1) + "-" + std::to_string(last + 1);
    return std::to_string(count) + " rows from " + std::to_string(first + 1) + " to " + std::to_string(last + 1);
}

// Holds references only, so the options, name, report and progress line must outlive each visitor
// built on it. RunInput keeps the name and progress in its own frame and gets the other two from
// its caller.
struct WalkContext {
    const Options &o;
    const std::string &name;
    Report &rep;
    Progress &progress;
};

bool Wanted(const Options &o, int n) {
    if (o.sections.empty()) return true;
    for (auto [a, b] : o.sections)
        if (n >= a && n <= b) return true;
    return false;
}

// The command's part of the kit's walk: --sections, --max-pixels, reasons
// and warnings from the filter's section record, --strict, the progress
// line and the messages, around one of the visitors below.
using CommandVisitor = Visitor;
// Sits between two visitor types: the kit calls this class, and it forwards to the command's
// visitor v_, adding the option checks on the way. A hook that may set v_.failure is followed by a
// copy into failure, the member this class has from the kit. Leaving out the copy in a new hook
// would hide the error.
class Pass : public hostkit::Visitor {
public:
    Pass(WalkContext &c, CommandVisitor &v) : c_(c), v_(v) {}
    int warned = 0;

    bool Wanted(int n) override {
        // The command's visitor lives for the whole walk, so the failure of one section is cleared
        // here before the next is considered. The leading :: in the call below reaches the free
        // function, which this member's name would otherwise hide.
        v_.failure.clear();
        return ::Wanted(c_.o, n);
    }
    void BeforeSection(Stream &s, int n) override { v_.BeforeSection(s, n); }
    std::string Refuse(Stream &s, int) override {
        const tagSOBITMAPHEADER &h = s.header;
        // One factor is widened first so that the product is worked out in 64 bits. An empty
        // string lets the section go on. From 100 million pixels up the message uses gigapixels:
        // 50000x40000 reads "2.0 gigapixels", while a smaller section is given in plain pixels.
        const uint64_t pixels = static_cast<uint64_t>(h.wImageWidth) * h.wImageLength;
        if (c_.o.maxPixels == 0 || pixels <= c_.o.maxPixels) return "";
        char b[64];
        std::snprintf(b, sizeof b, "%.1f", static_cast<double>(pixels) / 1e9);
        return std::to_string(h.wImageWidth) + "x" + std::to_string(h.wImageLength) + " is " +
               (pixels >= 100000000 ? std::string(b) + " gigapixels" : std::to_string(pixels) + " pixels") +
               ", more than --max-pixels " + std::to_string(c_.o.maxPixels) + "; not decoded";
    }
    void Begun(Stream &s, int n) override {
        v_.Begun(s, n);
        failure = v_.failure;
        c_.progress.Show(n, 0, s.header.wImageLength);
    }
    void BetweenReads(Stream &s, int n) override {
        c_.progress.Show(n, s.rows, s.header.wImageLength);
        v_.BetweenReads(s, n);
        failure = v_.failure;
    }
    std::string Reason(const hostkit::SectionEnd &end, uint32_t atRow) override {
        return end.haveRecord ? FailureText(end.record, atRow) : "";
    }
    // What the record says of the rows delivered.
    void Inspect(Stream &, hostkit::SectionEnd &end) override {
        const FLSECTIONINFO &si = end.record;
        const std::string at = c_.name + ": section " + std::to_string(end.number) + ": ";
        // A section that already has a reason has failed, and its damage counts would only add
        // noise. The rest applies to sections whose rows were delivered, where damage is a warning
        // or, with --strict, becomes the reason itself.
        if (end.reason.empty() && end.haveRecord) {
            // {what, how it is shown}
            std::vector<std::pair<std::string, std::string>> faults;
            if (si.dwRowsDamaged != 0)
                faults.push_back({RowRange(si.dwFirstDamagedRow, si.dwLastDamagedRow, si.dwRowsDamaged) + " damaged (" +
                                      DamageName(si.wDamage) + ")",
                                  "shown as decoded"});
            if (si.dwRowsHeldBack != 0)
                faults.push_back({std::to_string(si.dwRowsHeldBack) + " rows after row " + std::to_string(kRowsDelivered) +
                                      " held back (ImageLength " + std::to_string(si.dwImageLength) + ")",
                                  "not shown"});
            for (const auto &[what, shown] : faults) {
                // Writing end.reason turns the section into a failed one, which is what keeps
                // RenderVisitor from finishing its PNG. The first fault is enough, so the loop
                // stops there. Without --strict both faults may be reported, and warned goes up
                // even when -q holds the line back.
                if (c_.o.strict) {
                    end.reason = what + " (--strict)";
                    break;
                }
                warned++;
                if (!c_.o.quiet) c_.rep.Err(at + what + ", " + shown);
            }
        }
        if (end.haveRecord && si.dwDirsDropped != 0 && !c_.o.quiet) {
            warned++;
            c_.rep.Err(at + std::to_string(si.dwDirsDropped) + " director" + (si.dwDirsDropped == 1 ? "y" : "ies") +
                       " it names dropped (the filter queues at most 19)");
        }
    }
    void Ended(Stream &s, const hostkit::SectionEnd &end) override { v_.Ended(s, end); }
    void Say(const std::string &line) override { c_.rep.Err(line); }
    bool ReportsFailures() const override { return v_.ReportsFailures(); }

    void Header(const tagSOBITMAPHEADER &h) override { v_.Header(h); }
    void Row(const uint8_t *row, size_t bytes) override {
        v_.Row(row, bytes);
        failure = v_.failure;
    }
    uint16_t ScanLineBreak() override { return v_.ScanLineBreak(); }

private:
    WalkContext &c_;
    CommandVisitor &v_;
};

// Runs the kit's walk with a Pass around v and turns its result into the command's own type,
// adding the warnings counted by Pass. Pass lives only as long as this call. The progress line is
// cleared before returning so that the report can be printed on a clean line.
WalkResult Walk(Stream &s, WalkContext &c, int16_t fileId, Visitor &v) {
    Pass pass(c, v);
    hostkit::WalkOptions wo;
    wo.name = c.name;
    const hostkit::WalkResult k = hostkit::Walk(s, fileId, pass, wo);
    c.progress.Clear();
    WalkResult r;
    r.opened = k.opened;
    r.sections = k.sections;
    r.failed = k.failed;
    r.warned = pass.warned;
    r.loop = k.loop;
    return r;
}

// ---- render ----------------------------------------------------------------

// The pHYs chunk of a section: pixels per metre when the unit is the inch or
// the centimetre, the bare ratio when the file gives no unit.
void Physical(const FLSECTIONINFO &si, double *x, double *y) {
    *x = *y = 0;
    // A zero numerator or denominator in either direction leaves both results at 0, which callers
    // read as an unknown resolution. This also keeps the divisions below from dividing by zero.
    // Half a resolution is of no use, since both the ratio and the stretch need the pair.
    if (si.dwXResNum == 0 || si.dwXResDen == 0 || si.dwYResNum == 0 || si.dwYResDen == 0) return;
    *x = static_cast<double>(si.dwXResNum) / si.dwXResDen;
    *y = static_cast<double>(si.dwYResNum) / si.dwYResDen;
}

void SetPhys(PngLayout *l, const FLSECTIONINFO &si, double x, double y) {
    if (x <= 0 || y <= 0) return;
    // The larger value is scaled to 1000 and the other in proportion, rounded to whole numbers of
    // at least 1. For a plain ratio of 204 to 98 this gives 1000 and 480.
    if (si.wResolutionUnit == 1) {
        // No unit: only the ratio, in whole numbers.
        double scale = 1000.0 / std::max(x, y);
        l->physX = static_cast<uint32_t>(std::max(1.0, x * scale + 0.5));
        l->physY = static_cast<uint32_t>(std::max(1.0, y * scale + 0.5));
        l->physUnit = 0;
        return;
    }
    // Unit 3 counts per centimetre; any other value that gets here is taken as per inch. 300 per
    // inch becomes 300 / 0.0254 = 11811.02, stored as 11811.
    const double perMetre = si.wResolutionUnit == 3 ? 100.0 : 1 / 0.0254;
    double px = x * perMetre + 0.5, py = y * perMetre + 0.5;
    // Checked while still a double, because converting a value that does not fit the integer is
    // undefined. A resolution this large is dropped and the layout keeps what it had; the picture
    // itself is still written.
    if (px >= 2147483647.0 || py >= 2147483647.0) return;
    l->physX = static_cast<uint32_t>(px);
    l->physY = static_cast<uint32_t>(py);
    l->physUnit = 1;
}

// Copies pixel sx of bits bits in src to pixel dx in dst.
void CopyPixel(const uint8_t *src, uint8_t *dst, uint64_t sx, uint64_t dx, int bits) {
    // Pixels of whole bytes are copied in one go. Smaller ones go bit by bit, since source and
    // target may start at different places within a byte.
    if (bits % 8 == 0) {
        std::memcpy(dst + dx * static_cast<uint64_t>(bits / 8), src + sx * static_cast<uint64_t>(bits / 8),
                    static_cast<size_t>(bits / 8));
        return;
    }
    for (int k = 0; k < bits; ++k) {
        uint64_t sb = sx * static_cast<uint64_t>(bits) + static_cast<uint64_t>(k);
        uint64_t db = dx * static_cast<uint64_t>(bits) + static_cast<uint64_t>(k);
        // Bits are numbered from the top of each byte. For 4-bit pixels, pixel 3 starts at bit 12,
        // which is byte 1 with a shift of 3, so it fills the low half of that byte. The target bit
        // is set or cleared explicitly and does not depend on what was there.
        int bit = (src[sb >> 3] >> (7 - (sb & 7))) & 1;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (db & 7));
        if (bit)
            dst[db >> 3] = static_cast<uint8_t>(dst[db >> 3] | mask);
        else
            dst[db >> 3] = static_cast<uint8_t>(dst[db >> 3] & ~mask);
    }
}

// Gives the size of a pixel after ConvertRow, not as the filter delivered it: a PaletteToRgb row
// is already 24 bits per pixel. Row uses it to size and fill the stretched line, so a new kind of
// layout needs its case here as well.
int PixelBits(const PngLayout &l) {
    switch (l.kind) {
    case PngLayout::Bilevel: return 1;
    case PngLayout::Grey: return 8;
    case PngLayout::GreyAlpha: return 16;
    case PngLayout::Palette: return l.pngDepth;
    case PngLayout::PaletteToRgb:
    case PngLayout::Colour: return 24;
    case PngLayout::ColourAlpha: return 32;
    }
    return 8;
}

class RenderVisitor : public Visitor {
public:
    RenderVisitor(WalkContext &c, const Pattern &p, std::string base)
        : c_(c), pattern_(p), base_(std::move(base)) {}

    void Begun(Stream &s, int n) override {
        // Exceptions are turned into a failure text here and in Row, so that one section fails
        // with a message and the walk can go on to the next.
        try {
            std::string why;
            FLSECTIONINFO si;
            const bool haveRecord = ReadRecord(s, &si);
            const bool alpha = haveRecord && (si.dwFlags & FLSECT_ALPHA) != 0;
            if (!ChooseLayout(s.header, s.palette, &layout_, &why, alpha)) {
                failure = "cannot be shown: " + why;
                return;
            }
            // Without %d a second section would get the same name as the first, or a second PNG
            // would follow on standard output. begun_ goes up only after the layout has been
            // chosen, so a section that cannot be shown at all does not use up the single place.
            if (!pattern_.hasNumber && begun_ > 0) {
                failure = "not written: " + std::string(pattern_.toStdout ? "-o -" : "a PATTERN without %d") +
                          " takes one section only";
                return;
            }
            begun_++;
            width_ = s.header.wImageWidth;
            height_ = s.header.wImageLength;
            outWidth_ = width_;
            outHeight_ = height_;
            double x = 0, y = 0;
            if (haveRecord) Physical(si, &x, &y);
            // Only the direction with the lower resolution grows. A page of 1728x1100 at 204x98
            // keeps its width, and its height becomes 1100 * 204 / 98 = 2289.8, rounded to 2290.
            // Neither side shrinks, which the row loop in Row depends on.
            if (c_.o.square && x > 0 && y > 0 && x != y) {
                // The lower resolution is brought up to the higher one.
                double hi = std::max(x, y);
                outWidth_ = static_cast<uint64_t>(static_cast<double>(width_) * hi / x + 0.5);
                outHeight_ = static_cast<uint64_t>(static_cast<double>(height_) * hi / y + 0.5);
                // The limit is tested again because the earlier test saw only the header's size,
                // and stretching can multiply it.
                if (c_.o.maxPixels != 0 && outWidth_ * outHeight_ > c_.o.maxPixels) {
                    failure = "stretched to square pixels, " + std::to_string(outWidth_) + "x" + std::to_string(outHeight_) +
                              " is more than --max-pixels " + std::to_string(c_.o.maxPixels);
                    return;
                }
                // Also guards the casts to 32 bits in the call to Begin below.
                if (outWidth_ > 0x7FFFFFFF || outHeight_ > 0x7FFFFFFF) {
                    failure = "stretched to square pixels, the image is too large for a PNG";
                    return;
                }
                // The picture now has square pixels, so the resolution stored with it must be
                // equal both ways. Leaving the old pair would make a viewer stretch the page a
                // second time.
                x = y = hi;
            }
            SetPhys(&layout_, si, x, y);
            nextOut_ = 0;
            path_ = pattern_.toStdout ? "-" : pattern_.Name(base_, n);
            if (!png_.Begin(path_, static_cast<uint32_t>(outWidth_), static_cast<uint32_t>(outHeight_), layout_, &why))
                failure = why;
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }

    void Row(const uint8_t *row, size_t bytes) override {
        // Rows are ignored when no PNG was begun for the section and after the first error, so a
        // failed write is not tried again and the first message is kept.
        if (!png_.Active() || !failure.empty()) return;
        try {
            ConvertRow(layout_, row, bytes, width_, &out_);
            const uint8_t *line = out_.data();
            if (outWidth_ != width_) {
                int bits = PixelBits(layout_);
                // The line is sized in whole bytes, rounded up: 1729 one-bit pixels take 217
                // bytes. Filling it with zeros also sets the unused bits at the end of the last
                // byte. Each output pixel takes the source pixel nearest its centre: going from 2
                // to 4 pixels, outputs 0 and 1 show source 0, outputs 2 and 3 show source 1.
                stretched_.assign(static_cast<size_t>((outWidth_ * static_cast<uint64_t>(bits) + 7) / 8), 0);
                for (uint64_t dx = 0; dx < outWidth_; ++dx)
                    CopyPixel(out_.data(), stretched_.data(), std::min<uint64_t>(width_ - 1, (2 * dx + 1) * width_ / (2 * outWidth_)),
                              dx, bits);
                line = stretched_.data();
            }
            // Output row j shows source row (2j + 1) h / (2 H), the one
            // nearest its centre.
            const uint64_t src = rowsIn_++;
            // One source row may be written several times: from 2 rows to 4, row 0 fills outputs 0
            // and 1, row 1 outputs 2 and 3. The test is for equality, so it works only while
            // outHeight_ is at least height_. If a source row could be skipped, nextOut_ would
            // wait for a row that has already gone by and nothing more would be written.
            while (nextOut_ < outHeight_ && std::min<uint64_t>(height_ - 1, (2 * nextOut_ + 1) * height_ / (2 * outHeight_)) == src) {
                if (!png_.WriteRow(line)) {
                    failure = "cannot write " + path_;
                    return;
                }
                nextOut_++;
            }
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }

    void Ended(Stream &, const SectionEnd &e) override {
        // Reset before the early return, so that the next section counts its rows from 0 whatever
        // became of this one. nextOut_ is reset in Begun instead.
        rowsIn_ = 0;
        if (!png_.Active()) return;
        // A failed section leaves no finished PNG: the rows written so far are given up. This
        // includes sections that --strict failed after their last row.
        if (!e.ok) {
            png_.Abandon();
            return;
        }
        std::string why;
        if (png_.Finish(&why)) {
            written++;
            if (c_.o.verbose)
                c_.rep.Err(c_.name + ": section " + std::to_string(e.number) + ": wrote " +
                           (path_ == "-" ? std::string("standard output") : path_) + " (" + std::to_string(outWidth_) + "x" +
                           std::to_string(outHeight_) + ")");
        } else {
            c_.rep.Err(c_.name + ": section " + std::to_string(e.number) + ": " + why);
            // The walk has already judged the section when Finish runs, so its failed count does
            // not include this error. RunInput reads the flag separately to get the exit status
            // right.
            writeFailed = true;
        }
    }

    int written = 0;
    bool writeFailed = false;

private:
    WalkContext &c_;
    const Pattern &pattern_;
    std::string base_;
    std::string path_;
    PngLayout layout_;
    PngFile png_;
    uint32_t width_ = 0, height_ = 0;
    uint64_t outWidth_ = 0, outHeight_ = 0;
    uint64_t rowsIn_ = 0, nextOut_ = 0;
    int begun_ = 0;
    std::vector<uint8_t> out_, stretched_;
};

// ---- info ------------------------------------------------------------------

std::string FlagNames(uint16_t f, const char *sep) {
    // The separator goes between names only, so the JSON caller can pass quote, comma, quote and
    // put the outer quotes around the result: bilevel and white-is-zero come out as two array
    // entries. With none of the known bits set the result is "other", so it is not empty.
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

bool StripsGiveRowsPerStrip(uint16_t compression) {
    // The header's tile length is RowsPerStrip except for these, which are
    // delivered a row at a time (uncompressed and fax).
    return compression != 1 && compression != 2 && compression != 3 && compression != 4;
}

class InfoVisitor : public Visitor {
public:
    InfoVisitor(WalkContext &c, bool several) : c_(c), prefix_(several ? c.name + ": " : "") {}

    // The reason for a failure is part of the section's own line or object on standard output, so
    // the walk need not say it again on standard error.
    bool ReportsFailures() const override { return true; }

    void Ended(Stream &s, const SectionEnd &e) override {
        if (e.skipped) return;
        const tagSOBITMAPHEADER &h = s.header;
        const FLSECTIONINFO &si = e.record;
        const bool known = e.haveRecord;
        const bool isPalette = (h.wImageFlags & SO_COLORPALETTE) != 0;
        std::string status = e.ok ? "ok" : "failed: " + e.reason;
        if (c_.o.json) {
            std::string j = "{";
            if (!prefix_.empty()) j += "\"file\":" + JsonString(c_.name) + ",";
            j += "\"section\":" + std::to_string(e.number) + ",\"directory\":" + std::to_string(e.ifd);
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
            if (known) {
                j += ",\"compression\":" + std::to_string(si.wCompression) +
                     ",\"photometric\":" + std::to_string(si.wPhotometric) +
                     ",\"bitsPerSample\":" + std::to_string(si.wBitsPerSample) +
                     ",\"samplesPerPixel\":" + std::to_string(si.wSamplesPerPixel);
                // Left out altogether when a denominator is zero, so a reader of the JSON has to
                // expect objects without these two keys.
                if (si.dwXResDen != 0 && si.dwYResDen != 0)
                    j += ",\"xResolution\":" + std::to_string(static_cast<double>(si.dwXResNum) / si.dwXResDen) +
                         ",\"yResolution\":" + std::to_string(static_cast<double>(si.dwYResNum) / si.dwYResDen);
                j += ",\"resolutionUnit\":" + std::to_string(si.wResolutionUnit) +
                     ",\"rowsDamaged\":" + std::to_string(si.dwRowsDamaged) +
                     ",\"rowsHeldBack\":" + std::to_string(si.dwRowsHeldBack) +
                     ",\"directoriesDropped\":" + std::to_string(si.dwDirsDropped);
            }
            j += std::string(",\"decoded\":") + (e.ok ? "true" : "false");
            j += ",\"error\":" + (e.ok ? std::string("null") : JsonString(e.reason)) + "}";
            c_.rep.Out(j);
            return;
        }
        std::string line = prefix_ + std::to_string(e.number) + ": ";
        if (s.haveHeader) {
            line += std::to_string(h.wImageWidth) + "x" + std::to_string(h.wImageLength) + ", " +
                    std::to_string(h.wBitsPerPixel) + (h.wBitsPerPixel == 1 ? " bit" : " bits") + " per pixel, " +
                    FlagNames(h.wImageFlags, " ") + " (" + Hex(h.wImageFlags) + ")";
        }
        if (known && (s.haveHeader || si.wCompression != 0)) {
            // The line ends in a space only when nothing has been added after the section number,
            // so this keeps a comma from following the colon directly. The same test stands before
            // the status below, where a section without header or record reads "3: failed: ...".
            if (!line.empty() && line.back() != ' ') line += ", ";
            line += Named("Compression", si.wCompression, CompressionName(si.wCompression)) + ", " +
                    Named("PhotometricInterpretation", si.wPhotometric, PhotometricName(si.wPhotometric));
            // Tiles come first, then the record's own rows per strip, read only when dwSize says
            // that the record reaches that field. Otherwise the header's tile length serves, for
            // the compressions where it means the same.
            if (si.dwTileWidth != 0)
                line += ", tiles " + std::to_string(si.dwTileWidth) + "x" + std::to_string(si.dwTileLength);
            else if (si.dwSize >= offsetof(FLSECTIONINFO, dwRowsPerStrip) + sizeof si.dwRowsPerStrip &&
                     si.dwRowsPerStrip != 0)
                line += ", rows per strip " + std::to_string(si.dwRowsPerStrip);
            else if (s.haveHeader && StripsGiveRowsPerStrip(si.wCompression))
                line += ", rows per strip " + std::to_string(h.wTileLength);
            std::string res = ResolutionText(si);
            if (!res.empty()) line += ", " + res;
        } else if (s.haveHeader) {
            line += ", tile length " + std::to_string(h.wTileLength);
        }
        if (isPalette && s.havePalette) line += ", " + std::to_string(s.palette.size()) + " palette entries";
        if (line.back() != ' ') line += ", ";
        c_.rep.Out(line + status);
    }

private:
    WalkContext &c_;
    std::string prefix_;
};

// ---- check -----------------------------------------------------------------

uint64_t HashRow(const uint8_t *p, size_t n) {
    // Rows are kept as 64-bit hashes, so a row costs 8 bytes in a trace whatever its width. Each
    // byte is mixed in before the multiplication, which makes the result depend on the order of
    // the bytes and not just on their values.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct SectionTrace {
    bool setUp = false;        // VwStreamSection sent its header
    tagSOBITMAPHEADER header{};
    std::vector<Rgb> palette;
    std::vector<uint64_t> rows;
    bool ok = false;
    uint16_t closing = 0;     // closing break of a section that ended well
};

struct SavePoint {
    int section;
    // The number of rows delivered before the position was saved, hence also the index in
    // SectionTrace::rows of the first row expected after a restore. Messages add 1 to it.
    uint32_t row;
    tiff_save_data pos;
    bool before = false;   // saved after the previous section's last row
};

class CompareSink : public Sink {
public:
    void Row(const uint8_t *row, size_t bytes) override { got.push_back(HashRow(row, bytes)); }
    // Ends the read call at each break, so that Compare gets control back often and can stop close
    // to the row where the next position begins.
    uint16_t ScanLineBreak() override { return 1; }
    std::vector<uint64_t> got;
};

// Keeps at most a few dozen positions of each section (one every
// length / 48 rows) and a bounded batch of sections: when the batch is
// full, its positions are restored and compared before the walk goes on,
// so a file of many pages is checked in bounded memory.
class TraceVisitor : public Visitor {
public:
    // Reaching either limit ends the batch. They are tested only between sections, so a single
    // long section is held whole even beyond kRowsHeld. A full batch of 2^20 row hashes takes 8
    // MiB.
    static constexpr size_t kSectionsHeld = 16;
    static constexpr size_t kRowsHeld = 1 << 20;

    TraceVisitor(WalkContext &c) : c_(c) {}

    void Header(const tagSOBITMAPHEADER &h) override {
        uint32_t len = h.wImageLength;
        // Rounds length / 48 up, with a floor of 3. A section of 2200 rows is saved every 46 rows,
        // one of 100 rows every 3. The result is at least 3 even for a length of 0, so the
        // remainder in ScanLineBreak does not divide by zero.
        every_ = std::max<uint32_t>(3, (len + 47) / 48);
    }
    void Begun(Stream &s, int n) override {
        try {
            traces_[n].header = s.header;
            // Position 0 of the section, taken after its header and before its first row. Later
            // positions are appended in row order, and Compare uses the entry that follows a
            // position to know where its stretch ends.
            points_.push_back({n, 0, s.Save()});
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }
    void Row(const uint8_t *row, size_t bytes) override {
        try {
            current_.push_back(HashRow(row, bytes));
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }
    uint16_t ScanLineBreak() override { return current_.size() % every_ == 0 ? 1 : 0; }
    void BetweenReads(Stream &s, int n) override {
        try {
            points_.push_back({n, s.rows, s.Save()});
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }
    void Ended(Stream &s, const SectionEnd &e) override {
        if (e.skipped) {
            current_.clear();
            return;
        }
        sections++;
        // Creates the entry if Begun did not run, as for a section that failed on its header. Such
        // an entry has setUp false, and Compare then expects the restored section to fail too.
        SectionTrace &t = traces_[e.number];
        t.rows = std::move(current_);
        // A vector that has been moved from is valid but its contents are unspecified, so it is
        // emptied before the next section adds rows to it.
        current_.clear();
        rows += t.rows.size();
        rowsHeld_ += t.rows.size();
        t.setUp = s.haveHeader;
        t.header = s.header;
        t.palette = s.palette;
        t.ok = e.ok;
        t.closing = e.ok ? s.closingBreak : 0;
        // The place between this section and the next: restored, it is
        // followed by VwStreamSection.
        if (e.ok && s.closingBreak == SO_BREAK_SECTION && Wanted(c_.o, e.number + 1))
            points_.push_back({e.number + 1, 0, s.Save(), true});
    }
    void BeforeSection(Stream &s, int) override {
        // The batch goes on growing while both counts are below their limits. What is still held
        // when the walk ends is compared by the call in Check.
        if (traces_.size() < kSectionsHeld && rowsHeld_ < kRowsHeld) return;
        // Compare the batch, then stand again where the walk stood.
        tiff_save_data here = s.Save();
        Compare(s);
        s.SetSink(this);
        s.ResetSection();
        s.Restore(here);
    }

    // Restores every held position in an order that jumps between sections
    // and rows, and reads up to the next position of the same section (or
    // to the section's end).
    void Compare(Stream &s);

    int differences = 0;
    uint64_t restored = 0, rowsCompared = 0, rows = 0;
    int sections = 0;

private:
    void Differ(const SavePoint &p, const std::string &what) {
        // Counts every difference for the verdict but prints only the first 20, so a badly
        // differing file does not flood the report.
        if (++differences > 20) return;
        if (p.before)
            c_.rep.Err(c_.name + ": section " + std::to_string(p.section) + ": position before its first row: " + what);
        else
            c_.rep.Err(c_.name + ": section " + std::to_string(p.section) + ": position at row " + std::to_string(p.row + 1) +
                       ": " + what);
    }

    WalkContext &c_;
    std::map<int, SectionTrace> traces_;   // the batch, by section number
    std::vector<SavePoint> points_;
    size_t rowsHeld_ = 0;
    uint32_t every_ = 3;
    std::vector<uint64_t> current_;
};

void TraceVisitor::Compare(Stream &s) {
    std::vector<size_t> order(points_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A fixed seed makes the order the same from run to run, so a difference that depends on the
    // order can be seen again. Indexes are shuffled and points_ stays in saving order, which the
    // look at points_[idx + 1] below needs.
    std::mt19937 rng(20250101u);
    std::shuffle(order.begin(), order.end(), rng);
    CompareSink cmp;
    s.SetSink(&cmp);
    std::vector<SavePoint> later;   // positions of sections not in the batch yet
    for (size_t idx : order) {
        const SavePoint &p = points_[idx];
        auto found = traces_.find(p.section);
        if (found == traces_.end()) {
            later.push_back(p);   // its section comes later, or never (a loop)
            continue;
        }
        const SectionTrace &t = found->second;
        restored++;
        // Works out where this position's stretch ends. With positions saved at rows 0, 46 and 92,
        // the one at 46 reads rows 46 to 91 and the last one reads to the end, so together they
        // cover the section once. A position from before the section reads 8 rows at most, enough
        // to show that it started properly.
        uint32_t end = static_cast<uint32_t>(t.rows.size());
        if (p.before)
            end = std::min<uint32_t>(end, 8);
        else if (idx + 1 < points_.size() && points_[idx + 1].section == p.section && !points_[idx + 1].before)
            end = points_[idx + 1].row;
        bool toSectionEnd = end == t.rows.size();
        s.ResetSection();
        s.Restore(p.pos);
        if (p.before && !t.setUp) {
            // The restore loads the next directory already, and fails as
            // the section did, or the section fails.
            if (!s.bailedOut) s.Section();
            if (!s.bailedOut) Differ(p, "the section was set up after the restore but not before");
            continue;
        }
        if (s.bailedOut) {
            Differ(p, "the restore failed");
            continue;
        }
        if (p.before) {
            // Between two sections: the next one starts as it did.
            s.Section();
            if (s.bailedOut || !s.haveHeader) {
                Differ(p, "the section cannot be set up after the restore");
                continue;
            }
            if (std::memcmp(&s.header, &t.header, sizeof t.header) != 0) Differ(p, "the bitmap header differs");
            if (s.palette != t.palette) Differ(p, "the palette differs");
            // Rows of this length cannot be taken, so the comparison ends with header and palette.
            if (s.rowsTooLong) continue;
        } else {
            // A restore sends no header: the rows are as the section's header said.
            s.haveHeader = true;
            s.header = t.header;
            s.rowBytes = static_cast<size_t>(RowBytesOf(t.header));
            // Read counts on from here, so rows has to start at the saved row for the loop's
            // comparison with end to be in the section's own numbering.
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
            // A read call that brings no row and no closing break would be repeated for ever; the
            // shortfall is reported below instead.
            if (s.rows == had) break;
        }
        rowsCompared += cmp.got.size();
        // Entry i of the new rows belongs to row p.row + i of the section. Both bounds are needed,
        // as the read calls may run past end or bring more rows than the first pass did. Only the
        // first differing row is reported for each position.
        for (size_t i = 0; i < cmp.got.size() && p.row + i < t.rows.size(); ++i) {
            if (cmp.got[i] != t.rows[p.row + i]) {
                Differ(p, "row " + std::to_string(p.row + i + 1) + " differs");
                break;
            }
        }
        if (p.row + cmp.got.size() < end)
            Differ(p, bailed          ? "row " + std::to_string(p.row + cmp.got.size() + 1) + " cannot be decoded after the restore"
                      : cmp.got.empty() ? std::string("no row came after the restore")
                                        : "rows stopped after row " + std::to_string(p.row + cmp.got.size()));
        else if (toSectionEnd && t.ok && s.closingBreak != t.closing)
            Differ(p, "the section's closing break differs");
        // A section that failed on a row is compared up to that row: the
        // filter reports a strip's decoding fault when it loads the strip,
        // and serves the strip as it holds it after a restore.
    }
    // The batch is dropped, but positions whose section has not been walked yet move on to the
    // next one. Typically that is the position saved between the last section of this batch and
    // the section about to start. The copies in later are made before points_ is replaced.
    traces_.clear();
    points_ = std::move(later);
    rowsHeld_ = 0;
}

int Check(Stream &s, WalkContext &c, int16_t fileId) {
    TraceVisitor trace(c);
    WalkResult w = Walk(s, c, fileId, trace);
    if (!w.opened) return kExitFailed;
    // Compares the last batch, which BeforeSection had no occasion to handle; for a file with few
    // sections this is the whole comparison. It has to come before the verdict, which reads its
    // counters.
    trace.Compare(s);
    std::string verdict;
    if (trace.differences != 0)
        verdict = std::to_string(trace.differences) + (trace.differences == 1 ? " difference" : " differences");
    else
        verdict = "all matched";
    if (w.failed != 0)
        verdict += ", but " + std::to_string(w.failed) + (w.failed == 1 ? " section" : " sections") + " failed";
    if (w.loop) verdict += (w.failed != 0 ? " and" : ", but") + std::string(" the directory chain loops");
    c.rep.Out(c.name + ": " + std::to_string(trace.sections) + " sections, " + std::to_string(trace.rows) + " rows, " +
              std::to_string(trace.restored) + " positions restored in shuffled order (" +
              std::to_string(trace.rowsCompared) + " rows read again): " + verdict);
    // Failed sections and a looping directory chain fail the check even when everything that could
    // be compared matched.
    return trace.differences == 0 && w.failed == 0 && !w.loop ? kExitOk : kExitFailed;
}

// ---- one input -------------------------------------------------------------

std::string DisplayName(const std::string &input) { return input == "-" ? "(standard input)" : input; }

// Highest section asked for by a closed range.
int HighestAsked(const Options &o) {
    int highest = 0;
    // An open range counts by its start, since 3- asks for section 3 at least. "2,4-6" gives 6,
    // and an empty list gives 0, which is below any count and raises no complaint.
    for (auto [a, b] : o.sections) highest = std::max(highest, b == kOpenEnd ? a : b);
    return highest;
}

int RunInput(const Library &lib, const Options &o, const Pattern &pattern, const std::string &input, Report &rep,
             bool progressOn) {
    const std::string name = DisplayName(input);
    Progress progress;
    progress.on = progressOn;
    progress.name = name;
    WalkContext c{o, name, rep, progress};
    Input in;
    std::string why;
    // Only an explicit --file-id 1504 is passed on here. With no such option the type is settled
    // further down from the first bytes, which OpenInput has left in in.head.
    InputStatus st = OpenInput(input, o.fileId == FI_EPSTIFF, &in, &why);
    if (st != InputStatus::Ok) {
        rep.Err(name + ": " + why);
        return kExitFailed;
    }
    int16_t fileId = o.fileId != 0 ? o.fileId : LooksLikeEps(in.head, in.headBytes) ? FI_EPSTIFF : FI_TIFF;
    int rc = kExitOk;
    {
        // The inner block ends the stream's life before CloseHostFile, because the filter's
        // instance works on in.file until it is freed. Moving the close into the block would take
        // the file away from under it.
        Stream s(lib, in.file);
        if (!s.Ready()) {
            rep.Err(name + ": the filter has no memory for an instance");
            rc = kExitFailed;
        } else if (o.command == "check") {
            rc = Check(s, c, fileId);
        } else {
            WalkResult w;
            bool writeFailed = false;
            if (o.command == "info") {
                InfoVisitor v(c, o.inputs.size() > 1);
                w = Walk(s, c, fileId, v);
            } else {
                RenderVisitor v(c, pattern, BaseName(input));
                w = Walk(s, c, fileId, v);
                writeFailed = v.writeFailed;
            }
            rc = w.opened && w.failed == 0 && !w.loop && !writeFailed ? kExitOk : kExitFailed;
            int highest = HighestAsked(o);
            // Asking for a section the file does not have is an error: --sections 2,9 on a file of
            // 4 gives "has 4 sections, not 9". The count means nothing when the file was not
            // opened or its chain loops, so those cases are left out.
            if (w.opened && !w.loop && highest > w.sections) {
                rep.Err(name + ": has " + std::to_string(w.sections) + " sections, not " + std::to_string(highest));
                rc = kExitFailed;
            }
        }
    }
    CloseHostFile(in.file);
    return rc;
}

// RunInput with every failure caught: each one is a line and status 1.
int RunInputSafely(const Library &lib, const Options &o, const Pattern &pattern, const std::string &input, Report &rep,
                   bool progressOn) {
    // Also runs inside worker threads, where an exception that got out would end the whole
    // program.
    try {
        return RunInput(lib, o, pattern, input, rep, progressOn);
    } catch (const std::bad_alloc &) {
        rep.Err(DisplayName(input) + ": out of memory");
    } catch (const std::exception &e) {
        rep.Err(DisplayName(input) + ": " + e.what());
    } catch (...) {
        rep.Err(DisplayName(input) + ": failed");
    }
    return kExitFailed;
}

void Print(const Report &r) {
    if (!r.out.empty()) {
        std::fwrite(r.out.data(), 1, r.out.size(), stdout);
        // Flushed before standard error is written, so that the results stand before the messages
        // when both go to the same terminal or file.
        std::fflush(stdout);
    }
    if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
}

// Works on the inputs, jobs at a time; prints each input's report in the
// order of the inputs.
int RunAll(const Library &lib, const Options &o, const Pattern &pattern) {
    const size_t count = o.inputs.size();
    const bool terminal = !o.quiet && isatty(STDERR_FILENO);
    int rc = kExitOk;
    // One input at a time runs in this thread, with the per-section progress line and each report
    // printed as soon as it is ready.
    if (o.jobs <= 1 || count <= 1) {
        for (const std::string &input : o.inputs) {
            Report rep;
            rc = std::max(rc, RunInputSafely(lib, o, pattern, input, rep, terminal));
            Print(rep);
        }
        return rc;
    }
    struct Slot {
        Report rep;
        int rc = kExitOk;
        bool done = false;
    };
    std::vector<Slot> slots(count);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // fetch_add hands each index to one worker only, so no input is done twice and none is
        // left out. A worker that draws a number past the end stops.
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            Report rep;
            // The progress line is off here, as several workers would overwrite each other's on
            // the one terminal; the waiting loop below counts finished inputs instead. The report
            // is built locally and needs the lock only when it is moved into its slot.
            int r = RunInputSafely(lib, o, pattern, o.inputs[i], rep, false);
            std::lock_guard<std::mutex> lock(mu);
            slots[i].rep = std::move(rep);
            slots[i].rc = r;
            slots[i].done = true;
            cv.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(static_cast<size_t>(o.jobs), count);
    try {
        for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    } catch (const std::system_error &) {
        // When some threads did start, they share out all the inputs among themselves, so fewer
        // threads only means slower work. Only when none started does this thread do the work
        // itself, before it begins to wait.
        if (threads.empty()) {
            worker();   // no thread to be had: one at a time here
        }
    }
    size_t doneCount = 0;
    for (size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(mu);
        // done is checked again after each wake-up, since notify_all is sent for any slot and the
        // wait also ends by itself after 250 ms. Inputs that finish early wait in their slots
        // until those before them have been printed.
        while (!slots[i].done) {
            cv.wait_for(lock, std::chrono::milliseconds(250));
            if (terminal) {
                size_t d = 0;
                for (const Slot &s : slots) d += s.done;
                if (d != doneCount) {
                    doneCount = d;
                    std::fprintf(stderr, "\r\033[K%zu of %zu inputs done", d, count);
                    std::fflush(stderr);
                }
            }
        }
        // Taken out under the lock and printed after it is released, so a slow output does not
        // hold up workers that want to store their results. Moving it out also frees the slot's
        // text early.
        Report rep = std::move(slots[i].rep);
        rc = std::max(rc, slots[i].rc);
        lock.unlock();
        if (terminal && doneCount != 0) std::fputs("\r\033[K", stderr);
        Print(rep);
    }
    for (std::thread &t : threads) t.join();
    if (terminal && doneCount != 0) std::fputs("\r\033[K", stderr);
    return rc;
}

std::string InfoText(Library &lib, uint16_t id) {
    // An instance without a host file is enough to ask for the filter's texts, so Proc is tested
    // here and not Ready, which would want an open file. The buffer starts as zeros and its last
    // byte is set again, so the result is an empty or properly ended string in either case.
    Stream s(lib, nullptr);
    char buf[64] = {};
    if (s.Proc() != nullptr) lib.Rtns().GetInfo(buf, id, s.Proc());
    buf[sizeof buf - 1] = '\0';
    return buf;
}

int Main(int argc, char **argv) {
    // Looked for before anything is parsed, so help is given even when other arguments are wrong.
    // Arguments after "--" are inputs and are not searched.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    bool version = false;
    std::string filterPath;
    // ParseArgs would refuse "--version" and insist on a command, so the version and the filter's
    // path are picked out here first. When --filter is given more than once the last one counts,
    // as in ParseArgs.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if (a == "--version") version = true;
        if (a == "--filter" && i + 1 < argc) filterPath = argv[i + 1];
        if (a.rfind("--filter=", 0) == 0) filterPath = a.substr(9);
    }
    Library lib;
    if (version) {
        std::string err;
        if (!lib.Load(filterPath, &err)) {
            // The command's own version is printed even if the filter cannot be loaded, but the
            // status is then 1.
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
    Pattern pattern;
    std::string why;
    if (!ParsePattern(o.havePattern ? o.pattern : "%s-%d.png", &pattern, &why)) {
        Usage(why);
        return kExitUsage;
    }
    if (o.command == "render" && pattern.toStdout && isatty(STDOUT_FILENO)) {
        Usage("-o - would write a PNG to the terminal");
        return kExitUsage;
    }
    // Without %s two inputs would write to the same names, section for section. "-" has no base
    // name either and is caught by the same test, with its own message.
    if (o.inputs.size() > 1 && o.command == "render" && !pattern.hasBase) {
        Usage(pattern.toStdout ? "-o - takes one INPUT only" : "with several inputs, PATTERN needs %s");
        return kExitUsage;
    }
    std::string err;
    if (!lib.Load(o.filter, &err)) {
        std::fprintf(stderr, "fltiff: %s\n", err.c_str());
        return kExitFailed;
    }
    // Set up before RunAll starts any thread or PNG, and only for render, the one command that
    // writes files.
    if (o.command == "render") RemoveTemporariesOnSignal();
    return RunAll(lib, o, pattern);
}

}  // namespace

int main(int argc, char **argv) {
    // A full disk or a file size limit shows as a failed write, and a closed
    // standard output as a failed write of the PNG sent there.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Catches what RunInputSafely does not cover, such as running out of memory while the options
    // are read or the reports are printed.
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("fltiff: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fltiff: %s\n", e.what());
    } catch (...) {
        std::fputs("fltiff: failed\n", stderr);
    }
    return kExitFailed;
}
