// Save and restore: a first pass reads every section one row per read call
// and saves the position at rows the input chooses; a second pass restores
// the saved positions in an order the input chooses and reads on.  Every
// row delivered after a restore must equal the row the first pass
// delivered at that place.
//
// Options (trailing bytes): b[0] bit 0 file id 1504; b[0] bit 1 the host's
// reads deliver at most 1 + b[1] % 16 bytes; b[7] bit 7 the file goes on
// with b[6] KiB of zeros after the input; the rest feed the choices.
#include <vector>

#include "flplat_test.h"
#include "fuzzhost.h"

namespace {

constexpr int kMaxSections = 4;
constexpr long kMaxRowsPerSection = 512;
constexpr size_t kMaxSaves = 12;
constexpr int kRowsAfterRestore = 24;

struct Saved {
    tiff_save_data sd;
    size_t section;  // index into the first pass's sections
    size_t row;      // rows of that section delivered before the save
};

struct Pass1Section {
    std::vector<std::vector<uint8_t>> rows;
    bool rowsFailed = false;  // a read bailed out: rows after it are unknown
    size_t rowBytes = 0;      // from the section's header
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    const uint8_t o = opt.b[0];

    fz::File file(data, n);
    const uint64_t fileBytes = fz::TakeZeroTail(file, opt, n);
    if (o & 0x02) file.maxChunk = 1 + opt.b[1] % 16;

    fz::Output out;
    out.keepRows = true;
    out.rowsPerCall = 1;
    out.memoryCeiling = fz::MemoryCeiling(fileBytes);
    fz::Instance in(file, out);
    const VWRTNStag &r = in.r;
    HPROC p = in.p;
    SOFILE lf = in.lf;

    SOFILTERINFOtag info{};
    std::vector<Pass1Section> pass1;
    std::vector<Saved> saves;
    if (r.StreamOpen(lf, (o & 1) ? FI_EPSTIFF : FI_TIFF, "fuzz.tif", &info, p) == 0) {
        // First pass.
        for (int s = 0; s < kMaxSections; s++) {
            const int bail = out.bailOuts;
            r.StreamSection(lf, p);
            fz::CheckLocks();
            if (out.bailOuts != bail) break;
            Pass1Section sec;
            sec.rowBytes = out.rowBytes;
            const int sb = out.sectionBreaks, eb = out.eofBreaks;
            for (long row = 0; row < kMaxRowsPerSection; row++) {
                if (saves.size() < kMaxSaves && opt.Below(6) == 0) {
                    Saved sv;
                    r.StreamTell(lf, p);
                    r.GetData(&sv.sd, p);
                    sv.section = pass1.size();
                    sv.row = sec.rows.size();
                    saves.push_back(sv);
                }
                out.kept.clear();
                out.rowsThisCall = 0;
                const int rb = out.bailOuts;
                r.StreamRead(lf, p);
                fz::CheckLocks();
                for (auto &k : out.kept) sec.rows.push_back(std::move(k));
                if (out.bailOuts != rb) {
                    sec.rowsFailed = true;
                    break;
                }
                if (out.kept.empty() || out.sectionBreaks != sb || out.eofBreaks != eb) break;
            }
            const bool more = out.sectionBreaks != sb && !sec.rowsFailed;
            pass1.push_back(std::move(sec));
            if (!more) break;
        }

        // Second pass: every saved position, in the chosen order.
        for (size_t i = saves.size(); i > 1; i--) std::swap(saves[i - 1], saves[opt.Below(static_cast<uint32_t>(i))]);
        for (const Saved &sv : saves) {
            const int bail = out.bailOuts;
            r.SetData(&sv.sd, p);
            r.StreamSeek(lf, p);
            fz::CheckLocks();
            // The directory loaded in the first pass loads again.
            FZ_CHECK(out.bailOuts == bail);
            const Pass1Section &sec = pass1[sv.section];
            // A restore sends no header: the host knows the row size.
            out.rowBytes = sec.rowBytes;
            out.haveHeader = true;
            for (int k = 0; k < kRowsAfterRestore; k++) {
                const size_t at = sv.row + static_cast<size_t>(k);
                if (at >= sec.rows.size()) break;
                out.kept.clear();
                out.rowsThisCall = 0;
                const int rb = out.bailOuts;
                r.StreamRead(lf, p);
                fz::CheckLocks();
                FZ_CHECK(out.bailOuts == rb);
                FZ_CHECK(out.kept.size() == 1);
                if (std::getenv("FUZZ_TRACE") && out.kept[0] != sec.rows[at])
                {
                    std::fprintf(stderr, "restored at section %zu row %zu: row %zu differs\n", sv.section, sv.row, at);
                    for (uint8_t v : sec.rows[at]) std::fprintf(stderr, "%02x", v);
                    std::fprintf(stderr, " first pass\n");
                    for (uint8_t v : out.kept[0]) std::fprintf(stderr, "%02x", v);
                    std::fprintf(stderr, " after the restore\n");
                }
                FZ_CHECK(out.kept[0] == sec.rows[at]);
            }
        }
    }

    in.End(out.memoryCeiling);
    return 0;
}
