// The whole stream as a host drives it: the input is a file of id 1501 or
// 1504, opened through the routine table; sections, reads with break
// answers, saves and restores (of true or damaged position records) follow
// in an order the input chooses; then close, local handle down, instance
// freed.  After every call no block may be locked, at every output call the
// filter's memory stays within its bound, and at the end nothing may be
// left.
//
// Options (trailing bytes, see fuzzhost.h):
//   b[0] bit 0  file id 1504 instead of 1501
//        bit 1  restored records are damaged
//        bit 2  the host's reads deliver at most 1 + b[1] % 16 bytes
//        bit 3  the Nth host read fails (N = 1 + b[1])
//        bit 4  the Nth host seek fails (N = 1 + b[2])
//        bit 5  the Nth host tell fails (N = 1 + b[2])
//        bit 6  drive the stream even when the open failed
//        bit 7  stay in a section that bailed out instead of moving on
//   b[7] bit 7  the file goes on with b[6] KiB of zeros after the input
//   b[1..7]     feed the choice of calls and break answers
#include "flplat_test.h"
#include "fuzzhost.h"

namespace {

constexpr int kMaxCalls = 96;
constexpr int kMaxSections = 8;
constexpr long kMaxRows = 2048;
constexpr int kSlots = 3;

struct Driver {
    VWRTNStag r{};
    HPROC p = nullptr;
    SOFILE lf = nullptr;
    fz::Options *opt = nullptr;
    fz::Output *out = nullptr;
    bool damage = false;
    tiff_save_data slot[kSlots]{};
    bool have[kSlots]{};
    size_t slotRowBytes[kSlots]{};  // the host knows the rows of what it saved
    bool needSection = true;

    bool trace = std::getenv("FUZZ_TRACE") != nullptr;  // the calls, for triage

    void Note(const char *what, int arg = -1) {
        if (trace) std::fprintf(stderr, "%s %d (rows %ld, bail-outs %d)\n", what, arg, out->rows, out->bailOuts);
    }
    void Checked() { fz::CheckLocks(); }

    void Save(int k) {
        Note("save", k);
        r.StreamTell(lf, p);
        r.GetData(&slot[k], p);
        have[k] = true;
        // Saved at a section's end, the record names the next directory,
        // whose rows the host has not seen.
        slotRowBytes[k] = out->haveHeader && !needSection ? out->rowBytes : 0;
        Checked();
    }

    void Damage(tiff_save_data &sd) {
        switch (opt->Below(8)) {
            case 0: sd.CurRow ^= 1u << opt->Below(32); break;
            case 1: sd.dwCmOffset = opt->Next() >> opt->Below(32); break;
            case 2: sd.wCmBitOffset = static_cast<uint16_t>(opt->Next()); break;
            case 3: sd.bEndOfData = static_cast<uint16_t>(opt->Below(3)); break;
            case 4: sd.IfdStackCount = static_cast<uint16_t>(opt->Below(40)); break;
            case 5: sd.CurIfdOffset ^= 1u << opt->Below(12); break;
            case 6: sd.IfdStack[opt->Below(20)] = opt->Next() & 0xFFF; break;
            default: sd.szRef[opt->Below(sizeof sd.szRef)] ^= static_cast<uint8_t>(opt->Next()); break;
        }
    }

    void Restore(int k) {
        Note(damage ? "restore damaged" : "restore", k);
        tiff_save_data sd = slot[k];
        // A restore sends no header.  Rows of a damaged record may belong
        // to any directory: their size is unknown and they are not read.
        out->haveHeader = true;
        out->rowBytes = slotRowBytes[k];
        if (damage) {
            Damage(sd);
            out->rowBytes = 0;
        }
        r.SetData(&sd, p);
        r.StreamSeek(lf, p);
        Checked();
    }

    void Run(bool stayAfterBailOut) {
        for (int calls = 0, sections = 0; calls < kMaxCalls && out->rows < kMaxRows; calls++) {
            if (needSection) {
                if (sections++ == kMaxSections) break;
                const int before = out->bailOuts;
                Note("section");
                r.StreamSection(lf, p);
                Checked();
                needSection = false;
                if (out->bailOuts != before && !stayAfterBailOut) {
                    if (!fz::SkipFailedSection(r, p)) break;
                    needSection = true;
                }
                continue;
            }
            const uint32_t a = opt->Below(16);
            if (a == 0) {
                Save(static_cast<int>(opt->Below(kSlots)));
            } else if (a == 1) {
                const int k = static_cast<int>(opt->Below(kSlots));
                if (have[k]) Restore(k);
            } else if (a == 2) {
                // Calls out of the usual order.
                const uint32_t which = opt->Below(7);
                Note("stray call", static_cast<int>(which));
                switch (which) {
                    case 0: r.StreamSection(lf, p); break;
                    case 1: r.StreamClose(lf, p); break;
                    case 2: r.StreamTell(lf, p); break;
                    case 3: {
                        // Information items, into a buffer large enough
                        // for any of them.
                        uint8_t info[64];
                        const int32_t got = r.GetInfo(info, static_cast<uint16_t>(opt->Below(16)), p);
                        FZ_CHECK(got == 0 || got == 1);
                        break;
                    }
                    case 4: {
                        // A routine taken away (its slot does nothing from
                        // now on), or a number that names no routine.  The
                        // break routine, which bounds the rows of a call,
                        // and the header routine, which sizes the rows,
                        // stay.
                        const int16_t number = static_cast<int16_t>(static_cast<int>(opt->Below(70)) - 3);
                        if (number != SO_PUTBREAK && number != SO_PUTBITMAPHEADER) r.SetSoRtn(number, nullptr, p);
                        break;
                    }
                    case 5:
                        r.StreamReadRecord(lf, opt->Next(), p);
                        r.DoSpecial(lf, opt->Next(), opt->Next(), 0, 0, 0, p);
                        break;
                    default:
                        // A seek to the record as it stands: the host does
                        // not know what its rows hold.
                        out->haveHeader = true;
                        out->rowBytes = 0;
                        r.StreamSeek(lf, p);
                        break;
                }
                Checked();
            } else {
                const int sectionsBefore = out->sectionBreaks, eofBefore = out->eofBreaks;
                out->rowsThisCall = 0;
                Note("read");
                const int16_t st = r.StreamRead(lf, p);
                Checked();
                (void)st;
                if (out->sectionBreaks != sectionsBefore) needSection = true;
                if (out->eofBreaks != eofBefore && opt->Below(4) != 0) break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    const uint8_t o = opt.b[0];

    fz::File file(data, n);
    const uint64_t fileBytes = fz::TakeZeroTail(file, opt, n);
    if (o & 0x04) file.maxChunk = 1 + opt.b[1] % 16;
    if (o & 0x08) file.failReadAt = 1 + opt.b[1];
    if (o & 0x10) file.failSeekAt = 1 + opt.b[2];
    if (o & 0x20) file.failTellAt = 1 + opt.b[2];

    fz::Output out;
    out.opt = &opt;
    out.memoryCeiling = fz::MemoryCeiling(fileBytes);
    fz::Instance in(file, out);

    Driver d;
    d.opt = &opt;
    d.out = &out;
    d.damage = (o & 0x02) != 0;
    d.r = in.r;
    d.p = in.p;
    d.lf = in.lf;

    SOFILTERINFOtag info{};
    const int16_t st = d.r.StreamOpen(d.lf, (o & 1) ? FI_EPSTIFF : FI_TIFF, "fuzz.tif", &info, d.p);
    FZ_CHECK(st == 0 || st == -1);
    FZ_CHECK(info.wFilterType == 4);
    d.Checked();
    if (st == 0 || (o & 0x40)) d.Run((o & 0x80) != 0);

    in.End(out.memoryCeiling);
    return 0;
}
