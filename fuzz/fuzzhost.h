// A host for the fuzz targets: a file in memory behind the host file block,
// output routines that read every byte the filter hands them, and the
// checks every target makes when an instance is gone (no block live, none
// locked).  Single-threaded, as libFuzzer runs a target.
//
// A target's options come from the trailing bytes of its input (Options),
// so that the rest of the input is the file itself and seeds are plain
// files with a few bytes appended.
#ifndef FUZZHOST_H
#define FUZZHOST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "filter.h"
#include "fltiff.h"
#include "flplat_test.h"
#include "hostfile.h"

namespace fz {

[[noreturn]] inline void Fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

#define FZ_CHECK(cond) ((cond) ? (void)0 : ::fz::Fail(#cond))

// Trailing option bytes and a small generator fed by them.
struct Options {
    static constexpr size_t kBytes = 8;
    uint8_t b[kBytes] = {};
    uint64_t state = 0;

    // Splits data into the file (returned size) and the options.
    size_t Take(const uint8_t *data, size_t size) {
        const size_t n = size < kBytes ? size : kBytes;
        if (n) std::memcpy(b, data + size - n, n);
        uint64_t s = 0x9E3779B97F4A7C15ull;
        for (uint8_t v : b) s = (s ^ v) * 0x100000001B3ull;
        state = s | 1;
        return size - n;
    }
    uint32_t Next() {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
    }
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
};

// ---- the host file --------------------------------------------------------

// The host kit's file over bytes in memory, borrowed from the input:
// virtualSize makes it go on with zero bytes, maxChunk shortens reads,
// failReadAt, failSeekAt and failTellAt fail the Nth call.
using File = hostkit::MemFile;

// ---- output routines ---------------------------------------------------------

// What one host session received.  Rows are folded into a checksum; a
// target that compares rows keeps them (keepRows).
struct Output {
    tagSOBITMAPHEADER header{};
    bool haveHeader = false;
    size_t rowBytes = 0;
    uint64_t sum = 0;
    long rows = 0, rowsThisCall = 0, paletteEntries = 0;
    int bailOuts = 0, sectionBreaks = 0, eofBreaks = 0, sections = 0;
    bool keepRows = false;
    std::vector<std::vector<uint8_t>> kept;
    // Scan-line breaks: the answer comes from answer(); at most
    // rowsPerCall rows go out in one read call.
    long rowsPerCall = 64;
    Options *opt = nullptr;
    uint64_t memoryCeiling = 0;  // bytes live at any output call, at most
    // More bytes allowed for the current section, when set: what it may
    // hold beyond the ceiling by what the filter says of it.
    uint64_t (*allowance)(void *ctx) = nullptr;
    void *allowanceCtx = nullptr;

    mutable uint64_t highestCeiling = 0;  // the most allowed at any check, for the peak

    uint64_t Ceiling() const { return memoryCeiling + (allowance ? allowance(allowanceCtx) : 0); }
    void CheckMemory() const {
        if (!memoryCeiling) return;
        const uint64_t ceiling = Ceiling();
        if (ceiling > highestCeiling) highestCeiling = ceiling;
        FZ_CHECK(FlPlatLiveBytes() <= ceiling);
    }
};

inline Output *gOut = nullptr;

// Blocks locked while no call of the filter runs: the local file handle
// stays locked from VwLocalUp to VwLocalDown, nothing else may.
inline long gLockedBetweenCalls = 0;
// Set by the bail-out routine: after it the filter's call must send
// nothing more.  Cleared between calls (CheckLocks).
inline bool gBailedThisCall = false;
inline void CheckLocks() {
    FZ_CHECK(FlPlatLockedBlocks() == gLockedBetweenCalls);
    gBailedThisCall = false;
}
inline void CheckNotAfterBailOut() { FZ_CHECK(!gBailedThisCall); }

inline uint16_t OnBreak(uint16_t kind, uint32_t, uint32_t, uint32_t) {
    Output &o = *gOut;
    o.CheckMemory();
    CheckNotAfterBailOut();
    FZ_CHECK(kind == SO_BREAK_SCANLINE || kind == SO_BREAK_SECTION || kind == SO_BREAK_EOF);
    if (kind == SO_BREAK_SECTION) o.sectionBreaks++;
    if (kind == SO_BREAK_EOF) o.eofBreaks++;
    if (kind != SO_BREAK_SCANLINE) return 0;
    if (o.rowsThisCall >= o.rowsPerCall) return 1;
    return o.opt && o.opt->Below(8) == 0 ? 1 : 0;
}
inline void OnSectionType(uint16_t type, uint32_t, uint32_t) {
    FZ_CHECK(type == SO_SECTION_BITMAP);
    CheckNotAfterBailOut();
    gOut->sections++;
    gOut->haveHeader = false;
    gOut->rowBytes = 0;
}
inline void OnBailOut(uint16_t code, uint32_t, uint32_t) {
    FZ_CHECK(code == SO_BAILOUT_CODE);
    // A host whose bail-out returns: the filter must not use what it was
    // building.  No block may stay locked across the call.
    FZ_CHECK(FlPlatLockedBlocks() == gLockedBetweenCalls);
    CheckNotAfterBailOut();
    gBailedThisCall = true;
    gOut->bailOuts++;
}
inline void OnHeader(tagSOBITMAPHEADER *h, uint32_t, uint32_t) {
    Output &o = *gOut;
    o.CheckMemory();
    CheckNotAfterBailOut();
    FZ_CHECK(h != nullptr && h->wStructSize == sizeof(tagSOBITMAPHEADER));
    o.header = *h;
    o.haveHeader = true;
    o.rowBytes = (static_cast<size_t>(h->wImageWidth) * h->wBitsPerPixel + 7) / 8;
}
inline void OnStartPalette(uint32_t, uint32_t) { CheckNotAfterBailOut(); }
inline void OnPaletteEntry(uint8_t r, uint8_t g, uint8_t b, uint32_t, uint32_t) {
    CheckNotAfterBailOut();
    gOut->paletteEntries++;
    gOut->sum = gOut->sum * 31 + r + g * 7u + b * 13u;
}
inline void OnEndPalette(uint32_t, uint32_t) { CheckNotAfterBailOut(); }
inline uint16_t OnRow(uint8_t *row, uint32_t, uint32_t) {
    Output &o = *gOut;
    o.CheckMemory();
    CheckNotAfterBailOut();
    FZ_CHECK(o.haveHeader);
    FZ_CHECK(row != nullptr);
    // Every byte the header promises is read, so that a short row buffer
    // shows under the address sanitizer.
    uint64_t s = o.sum;
    size_t i = 0;
    for (; i + 8 <= o.rowBytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, row + i, 8);
        s = (s ^ w) * 0x100000001B3ull;
    }
    for (; i < o.rowBytes; i++) s = (s ^ row[i]) * 0x100000001B3ull;
    o.sum = s;
    if (o.keepRows) o.kept.emplace_back(row, row + o.rowBytes);
    o.rows++;
    o.rowsThisCall++;
    return 0;
}

inline void Install(const VWRTNStag &r, HPROC hProc) {
    r.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&OnBreak), hProc);
    r.SetSoRtn(SO_PUTSECTIONTYPE, reinterpret_cast<SOPROC>(&OnSectionType), hProc);
    r.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&OnBailOut), hProc);
    r.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&OnHeader), hProc);
    r.SetSoRtn(SO_STARTPALETTE, reinterpret_cast<SOPROC>(&OnStartPalette), hProc);
    r.SetSoRtn(SO_PUTPALETTEENTRY, reinterpret_cast<SOPROC>(&OnPaletteEntry), hProc);
    r.SetSoRtn(SO_ENDPALETTE, reinterpret_cast<SOPROC>(&OnEndPalette), hProc);
    r.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&OnRow), hProc);
    r.SetUser(0x55AA0001u, 0x55AA0002u, hProc);
}

// The host's way past a section that bailed out: the kit's.
inline bool SkipFailedSection(const VWRTNStag &r, HPROC hProc) { return hostkit::MovePastFailedSection(r, hProc); }

// Bytes the filter may hold for a file of fileBytes bytes: one image's
// bound, plus tag values, which are read from the file (a value may widen
// to four times its stored size), plus the instance and its file handle.
inline uint64_t MemoryCeiling(size_t fileBytes) {
    return FL_IMAGE_MEMORY_LIMIT + 8 * static_cast<uint64_t>(fileBytes) + (1u << 20);
}

// After an instance is gone nothing of the filter's may remain.
inline void CheckNothingLeft() {
    FZ_CHECK(FlPlatLockedBlocks() == 0);
    FZ_CHECK(FlPlatLiveBlocks() == 0);
}

// The option every stream target shares: b[7] bit 7 makes the file go on
// with b[6] KiB of zeros after the input (strips of more than 65,535
// bytes, read in pieces).  Returns the bytes of the file.
inline uint64_t TakeZeroTail(File &file, const Options &opt, size_t n) {
    if (opt.b[7] & 0x80) file.virtualSize = n + (static_cast<size_t>(opt.b[6]) << 10);
    return std::max<uint64_t>(n, file.virtualSize);
}

// One instance of the filter over `file`, as a host makes it: the routine
// table, an instance, the local file handle up and the output routines
// installed, delivering to `out`; the platform's peak is counted from
// here.  End takes it down again: the stream closed, the local handle down
// (giving back the host's handle), the instance freed, and then nothing of
// the filter's left and the peak within peakCeiling.
struct Instance {
    VWRTNStag r{};
    HPROC p = nullptr;
    SOFILE lf = nullptr;
    HIOFILE hostFile = nullptr;

    Instance(File &file, Output &out) : hostFile(file.handle()) {
        FlPlatResetPeakBytes();
        gOut = &out;
        VwGetRtns(&r, 19);
        p = r.AllocProc();
        FZ_CHECK(p != nullptr);
        r.LocalUp(hostFile, &lf, p);
        FZ_CHECK(lf != nullptr);
        gLockedBetweenCalls = FlPlatLockedBlocks();
        gBailedThisCall = false;
        Install(r, p);
    }
    void End(uint64_t peakCeiling) {
        r.StreamClose(lf, p);
        HIOFILE back = nullptr;
        r.LocalDown(lf, &back, p);
        FZ_CHECK(back == hostFile);
        r.FreeProc(p);
        gOut = nullptr;
        CheckNothingLeft();
        FZ_CHECK(FlPlatPeakBytes() <= peakCeiling);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
};

}  // namespace fz

#endif
