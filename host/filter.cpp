/*
 * Loads the filter library at run time and drives one file through its routine table.
 * Library::Load fills the table; a Stream then makes an instance, raises the local file handle and
 * installs static output routines. Open comes first, then Section for each image and Read for its
 * rows. While those calls run, the filter calls the output routines, which find their Stream
 * through the two user words, record what arrived in its fields and pass headers and rows to the
 * sink.
 */
#include "filter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#ifndef FLTIFF_LIB_DIRS
// A comma-separated list of string literals, expanded inside braces in Load; each is taken
// relative to the executable's directory.
#define FLTIFF_LIB_DIRS ".", ".."
#endif

namespace host {

// ---- library ---------------------------------------------------------------

Library::~Library() {
    if (dl_ != nullptr) dlclose(dl_);
}

namespace {

// readlink writes no terminator, so the string is built from the returned length. "/opt/x/tool"
// gives "/opt/x", "/tool" gives "/", and a failed read gives ".".
std::string ExecutableDir() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

// A given path is the only candidate. Without one, both names are looked for in one directory
// before the next, the versioned name first. err is written without a null check on each failure.
bool Library::Load(const std::string &path, std::string *err) {
    std::vector<std::string> tries;
    if (!path.empty()) {
        // A name without a slash would send dlopen through the system's
        // library search; the user means a file.
        tries.push_back(path.find('/') == std::string::npos ? "./" + path : path);
    } else {
        std::string exe = ExecutableDir();
        for (const char *rel : {FLTIFF_LIB_DIRS}) {
            for (const char *name : {"libfltiff.so." FLTIFF_SOVERSION, "libfltiff.so"}) {
                std::string p = exe + "/" + rel + "/" + name;
                if (access(p.c_str(), F_OK) == 0) tries.push_back(p);
            }
        }
        if (tries.empty()) {
            *err = "libfltiff.so not found next to " + exe + " (use --filter PATH)";
            return false;
        }
    }
    // The first candidate that loads wins; if none does, the error of the last one is reported.
    std::string why;
    for (const std::string &p : tries) {
        // Kept mapped after dlclose: the platform layer beside the filter
        // keeps a registry for the life of the process.
        dl_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (dl_ != nullptr) {
            path_ = p;
            break;
        }
        const char *e = dlerror();
        why = e != nullptr ? e : p + ": cannot be loaded";
    }
    if (dl_ == nullptr) {
        *err = why;
        return false;
    }
    void *sym = dlsym(dl_, "VwGetRtns");
    if (sym == nullptr) {
        *err = path_ + ": no VwGetRtns";
        return false;
    }
    VWGETRTNSPROC getRtns;
    static_assert(sizeof getRtns == sizeof sym);
    std::memcpy(&getRtns, &sym, sizeof getRtns);  // POSIX: symbols convert to code pointers
    getRtns(&rtns_, 19);
    const VWRTNStag &r = rtns_;
    // Every routine Stream calls is in this list, which is why its methods call through the table
    // without testing for null.
    if (!r.StreamOpen || !r.StreamSection || !r.StreamRead || !r.StreamTell || !r.StreamSeek ||
        !r.GetInfo || !r.GetData || !r.SetData || !r.LocalUp || !r.LocalDown || !r.AllocProc ||
        !r.FreeProc || !r.SetUser || !r.SetSoRtn || !r.StreamClose) {
        *err = path_ + ": routine table incomplete";
        return false;
    }
    return true;
}

// ---- stream ----------------------------------------------------------------

uint64_t RowBytesOf(const tagSOBITMAPHEADER &h) {
    // Widened before multiplying, then rounded up to whole bytes: 10 pixels of 1 bit give 17 / 8 =
    // 2.
    return (static_cast<uint64_t>(h.wImageWidth) * h.wBitsPerPixel + 7) / 8;
}

// Either early return leaves a handle null. The destructor copes with that, but Open and the later
// calls use both handles unchecked.
Stream::Stream(const Library &lib, HIOFILE file) : rtns_(lib.Rtns()), host_(file) {
    hProc_ = rtns_.AllocProc();
    if (hProc_ == nullptr) return;
    rtns_.LocalUp(host_, &hFile_, hProc_);
    if (hFile_ == nullptr) return;
    // Installed after VwLocalUp, which resets every slot.
    rtns_.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&Stream::OnBreak), hProc_);
    rtns_.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&Stream::OnSectionType), hProc_);
    rtns_.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&Stream::OnBailOut), hProc_);
    rtns_.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&Stream::OnHeader), hProc_);
    rtns_.SetSoRtn(SO_STARTPALETTE, reinterpret_cast<SOPROC>(&Stream::OnStartPalette), hProc_);
    rtns_.SetSoRtn(SO_PUTPALETTEENTRY, reinterpret_cast<SOPROC>(&Stream::OnPaletteEntry), hProc_);
    rtns_.SetSoRtn(SO_ENDPALETTE, reinterpret_cast<SOPROC>(&Stream::OnEndPalette), hProc_);
    rtns_.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&Stream::OnScanLine), hProc_);
    // The user words carry this object's address, low half first.
    auto addr = reinterpret_cast<uintptr_t>(this);
    // The object must stay at this address while the instance lives. 0x7F0012345678 is sent as
    // 0x12345678 and 0x7F00, and From joins them again.
    rtns_.SetUser(static_cast<uint32_t>(addr), static_cast<uint32_t>(static_cast<uint64_t>(addr) >> 32), hProc_);
}

// Takes down in reverse order: stream, local handle, instance. The host's file handle comes back
// in a local and is not closed here.
Stream::~Stream() {
    if (hProc_ == nullptr) return;
    if (hFile_ != nullptr) {
        if (opened_) rtns_.StreamClose(hFile_, hProc_);
        HIOFILE back = nullptr;
        rtns_.LocalDown(hFile_, &back, hProc_);
    }
    rtns_.FreeProc(hProc_);
}

Stream *Stream::From(uint32_t u1, uint32_t u2) {
    uint64_t addr = (static_cast<uint64_t>(u2) << 32) | u1;
    return reinterpret_cast<Stream *>(static_cast<uintptr_t>(addr));
}

void Stream::ResetSection() {
    bailedOut = false;
    bailCode = 0;
    haveHeader = false;
    header = {};
    havePalette = false;
    palette.clear();
    rows = 0;
    closingBreak = 0;
    rowBytes = 0;
    rowsTooLong = false;
}

bool Stream::Open(int16_t fileId) {
    SOFILTERINFOtag info{};
    // Set before the call, so the destructor closes the stream even after a failed open.
    opened_ = true;
    return rtns_.StreamOpen(hFile_, fileId, "", &info, hProc_) == 0;
}

void Stream::Section() {
    // Must come before StreamSection, whose callbacks fill these same fields.
    ResetSection();
    rtns_.StreamSection(hFile_, hProc_);
}

// Rows arrive through OnScanLine during the call. A section or file end shows in closingBreak,
// which keeps its value until the next Section.
int16_t Stream::Read() { return rtns_.StreamRead(hFile_, hProc_); }

tiff_save_data Stream::Save() {
    tiff_save_data s{};
    rtns_.StreamTell(hFile_, hProc_);
    rtns_.GetData(&s, hProc_);
    return s;
}

// The header, row size and row count stay as they are; only the filter's position changes.
void Stream::Restore(const tiff_save_data &pos) {
    rtns_.SetData(&pos, hProc_);
    rtns_.StreamSeek(hFile_, hProc_);
}

// Moves the filter's record to the directory on top of the stack: with a count of 2 and offsets
// 100, 200, it takes 200 and leaves a count of 1. The row fields are zeroed because they belong to
// the old directory. Unlike Restore, it makes no StreamSeek. False means the record was not
// replaced.
bool Stream::PopNext() {
    tiff_save_data s = Save();
    if (s.IfdStackCount == 0 || s.IfdStackCount > 20) return false;
    s.IfdStackCount--;
    s.CurIfdOffset = s.IfdStack[s.IfdStackCount];
    s.CurRow = 0;
    s.dwCmOffset = 0;
    s.wCmBitOffset = 0;
    s.bEndOfData = 0;
    rtns_.SetData(&s, hProc_);
    return true;
}

// ---- output routines ---------------------------------------------------------

uint16_t Stream::OnBreak(uint16_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    if (kind == SO_BREAK_SECTION || kind == SO_BREAK_EOF) {
        s->closingBreak = kind;
        return 0;
    }
    // The sink's answer goes back to the filter; without a sink it is 0.
    if (kind == SO_BREAK_SCANLINE && s->sink_ != nullptr) return s->sink_->ScanLineBreak();
    return 0;
}

void Stream::OnSectionType(uint16_t, uint32_t, uint32_t) {}

void Stream::OnBailOut(uint16_t code, uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    // Only recorded: control returns to the filter, and the caller finds the flag once its own
    // call is back.
    s->bailedOut = true;
    s->bailCode = code;
}

void Stream::OnHeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    if (h == nullptr) return;
    s->haveHeader = true;
    s->header = *h;
    uint64_t bytes = RowBytesOf(*h);
    // An overlong row still has its header delivered and its rows counted, but no row reaches the
    // sink.
    s->rowsTooLong = bytes > kMaxRowBytes;
    s->rowBytes = s->rowsTooLong ? 0 : static_cast<size_t>(bytes);
    if (s->sink_ != nullptr) s->sink_->Header(*h);
}

void Stream::OnStartPalette(uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    s->havePalette = true;
    s->palette.clear();
}

void Stream::OnPaletteEntry(uint8_t r, uint8_t g, uint8_t b, uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    // Entries past 65536 are dropped, which bounds the palette whatever the filter sends.
    if (s->palette.size() < 65536) s->palette.push_back({r, g, b});
}

void Stream::OnEndPalette(uint32_t, uint32_t) {}

uint16_t Stream::OnScanLine(uint8_t *row, uint32_t u1, uint32_t u2) {
    Stream *s = From(u1, u2);
    // Without a header the row's size is unknown, so the row is neither counted nor passed on.
    if (!s->haveHeader || row == nullptr) return 0;
    if (s->rows >= s->header.wImageLength) return 0;  // more rows than the header holds
    s->rows++;
    if (s->sink_ != nullptr && !s->rowsTooLong) s->sink_->Row(row, s->rowBytes);
    return 0;
}

}  // namespace host
