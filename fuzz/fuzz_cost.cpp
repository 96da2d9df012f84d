// Cost bound: the input is a file of id 1501 or 1504, read as a host reads
// it, every section straight through (a failed one passed over as the
// host's recipe says).  The filter's work beyond delivering the rows (the
// steps its decoders count: codes and runs decoded, words of bits and of
// rows scanned, 64-byte units moved; see tiff/flwork.h) must stay within
//
//   kPerByte x (bytes of the input + bytes the filter read from the host)
//   + kPerRowUnit x (for each row delivered, its bytes / 8 + 1)
//   + kPerSection x sections + kFixed,
//
// and its memory at any output call (the platform layer's live bytes, the
// memory libjpeg and libzstd take included) within kMemPerByte x the file's
// bytes, plus a few rows and a fixed part (and a ZSTD frame's window).  Any input that costs more, whatever
// the rows it delivers, is a finding: some part of the filter does work, or
// holds memory, that its input's bytes do not pay for.
//
// The constants: an LZW code of 9 bits can produce up to 4096 bytes (64
// units of 64 bytes), a PackBits byte up to 128; a fax row of b bytes (8b
// pixels) has at most 8b + 1 changing elements, each a code with a scan or
// two of the reference row, and the row decoders let at most b + 64 codes
// more pass without moving on.
//
// Options (trailing bytes, see fuzzhost.h):
//   b[0] bit 0  file id 1504 instead of 1501
//   b[7] bit 7  the file goes on with b[6] KiB of zeros after the input
#include <algorithm>

#include "flwork.h"
#include "fuzzhost.h"

namespace {

constexpr uint64_t kPerByte = 96;
constexpr uint64_t kPerRowUnit = 160;
constexpr uint64_t kPerSection = 1 << 14;
constexpr uint64_t kFixed = 1 << 16;
constexpr uint64_t kMemPerByte = 4200;
constexpr int kMaxSections = 8;
constexpr long kMaxRows = 70000;
constexpr uint64_t kMaxRowBytes = 48ull << 20;  // the harness stops after this many bytes of rows

// A ZSTD frame may claim a window of up to 2^27 bytes (the library's limit,
// libtiff's too) whatever it holds, and the library holds it (counted, as
// all the libraries' memory is): allowed beyond the ceiling, with a block
// of input and output each.
constexpr uint16_t kZstd = 50000;
constexpr uint64_t kZstdWindow = (uint64_t{1} << 27) + (256u << 10);

// The rows the filter holds are the file's rows, which may be far wider
// than the delivered ones: an image whose extra samples are dropped (256
// samples a pixel delivered as grey + alpha) holds one stored row to
// convert and one in its strip block.  Two stored rows of the section (as
// its record gives the stored facts) are allowed beyond the ceiling.
struct Session {
    const VWRTNStag *r;
    HPROC p;
};

uint64_t StoredRowsAllowance(void *ctx) {
    const Session &s = *static_cast<const Session *>(ctx);
    FLSECTIONINFO info{};
    info.dwSize = sizeof info;
    if (s.r->GetInfo(&info, VWINFO_SECTION, s.p) <= 0) return 0;
    const uint64_t rowBits = static_cast<uint64_t>(info.dwImageWidth) * info.wSamplesPerPixel * info.wBitsPerSample;
    return 2 * ((rowBits + 7) / 8) + (info.wCompression == kZstd ? kZstdWindow : 0);
}

uint64_t BytesAsked(const fz::File &f) {
    uint64_t n = 0;
    for (uint32_t s : f.readSizes) n += s;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    fz::File file(data, n);
    const uint64_t fileBytes = fz::TakeZeroTail(file, opt, n);

    fz::Output out;
    out.rowsPerCall = 256;  // the row limits below are checked between calls
    out.memoryCeiling = kMemPerByte * fileBytes + 16ull * 65536 + (4u << 20);
    fz::Instance in(file, out);
    const VWRTNStag &r = in.r;
    HPROC p = in.p;
    SOFILE lf = in.lf;
    Session session = {&r, p};
    out.allowance = StoredRowsAllowance;
    out.allowanceCtx = &session;

    g_FlWorkSteps = 0;
    uint64_t rowUnits = 0, rowBytes = 0;
    int sections = 0;
    SOFILTERINFOtag info{};
    if (r.StreamOpen(lf, (opt.b[0] & 1) ? FI_EPSTIFF : FI_TIFF, "fuzz.tif", &info, p) == 0) {
        bool more = true;
        while (more && sections < kMaxSections) {
            sections++;
            const int bailed = out.bailOuts;
            r.StreamSection(lf, p);
            fz::CheckLocks();
            if (out.bailOuts != bailed) {
                more = fz::SkipFailedSection(r, p);
                continue;
            }
            // Rows until the section's closing break, a failed row, or the
            // harness's own limits.
            for (;;) {
                const int sb = out.sectionBreaks, eb = out.eofBreaks, bo = out.bailOuts;
                const long before = out.rows;
                out.rowsThisCall = 0;
                r.StreamRead(lf, p);
                fz::CheckLocks();
                const uint64_t got = static_cast<uint64_t>(out.rows - before);
                rowUnits += got * (out.rowBytes / 8 + 1);
                rowBytes += got * out.rowBytes;
                if (out.eofBreaks != eb || out.bailOuts != bo || got == 0) {
                    more = false;
                    break;
                }
                if (out.sectionBreaks != sb) break;
                if (out.rows >= kMaxRows || rowBytes >= kMaxRowBytes) {
                    more = false;
                    break;
                }
            }
        }
    }
    const uint64_t work = g_FlWorkSteps;
    const uint64_t bound =
        kPerByte * (fileBytes + BytesAsked(file)) + kPerRowUnit * rowUnits + kPerSection * sections + kFixed;
    if (work > bound) {
        std::fprintf(stderr, "work %llu steps > bound %llu (file %llu bytes, read %llu, rows %ld, row units %llu)\n",
                     static_cast<unsigned long long>(work), static_cast<unsigned long long>(bound),
                     static_cast<unsigned long long>(fileBytes), static_cast<unsigned long long>(BytesAsked(file)),
                     out.rows, static_cast<unsigned long long>(rowUnits));
        FZ_CHECK(work <= bound);
    }

    in.End(std::max(out.memoryCeiling, out.highestCeiling));
    return 0;
}
