// Fault-injection sweeps through the loaded library.  For files of every
// compression, a host script (open, every section read one row per call,
// a save at each section's start, and at the end a restore into the first
// section) is run once cleanly to count what it makes the filter do, and
// then once for every N up to that count with the Nth allocation, the Nth
// lock, or the Nth host read, seek or tell failing.  Every run must end
// with a clean status or a bail-out; after a bail-out the call must send
// nothing more, and the host, whose bail-out routine returns, goes on
// calling the routines a host may still call; at the end no block may be
// live or locked.
//
// The files are the stream seeds of the fuzz targets (fuzz/seeds/
// fuzz_stream), written by independent encoders; their last 8 bytes are
// the target's options and are cut off here.  One file with a strip of more
// than 65,535 bytes is made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "flplat_test.h"
#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;
using th::Event;

using th::Lib;

Bytes Seed(const std::string &name) {
    Bytes b = th::ReadFileBytes(std::string(FLTIFF_SOURCE_DIR) + "/fuzz/seeds/fuzz_stream/" + name);
    if (b.size() >= 8) b.resize(b.size() - 8);
    return b;
}

enum class Fault { Alloc, Lock, Read, Seek, Tell };

const char *FaultName(Fault f) {
    switch (f) {
        case Fault::Alloc: return "alloc";
        case Fault::Lock: return "lock";
        case Fault::Read: return "read";
        case Fault::Seek: return "seek";
        case Fault::Tell: return "tell";
    }
    return "?";
}

struct RunResult {
    long allocs = 0, locks = 0, reads = 0, seeks = 0, tells = 0;
    int bailOuts = 0;
    size_t rows = 0;
    std::vector<std::string> problems;
};

// The host script.  `prepare` sets up the injected failure once the file
// and the counters are ready.
RunResult Script(const Bytes &bytes, int16_t fileId, const std::function<void(th::MemFile &)> &prepare) {
    const VWRTNStag &r = Lib().rtns;
    RunResult out;
    th::MemFile file(bytes);
    th::Recorder rec;
    rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    // Counted from here, so that one case's leak does not hide the next.
    const long liveBefore = FlPlatLiveBlocks();
    FlPlatResetCounts();
    prepare(file);

    auto problem = [&](const std::string &what) { out.problems.push_back(what); };
    // One call of the filter: nothing locked after it but the local file
    // handle, and nothing sent after a bail-out within it.
    long lockedBetween = 0;
    auto call = [&](const char *name, const std::function<void()> &fn) {
        const size_t from = rec.events.size();
        fn();
        bool bailed = false;
        for (size_t i = from; i < rec.events.size(); i++) {
            if (bailed) {
                problem(std::string(name) + ": " + th::EventText(rec.events[i]) + " after a bail-out");
                break;
            }
            if (rec.events[i].kind == Event::BailOut) {
                bailed = true;
                out.bailOuts++;
            }
        }
        if (FlPlatLockedBlocks() != lockedBetween)
            problem(std::string(name) + ": " + std::to_string(FlPlatLockedBlocks()) + " blocks locked after it");
        return bailed;
    };
    auto bailedIn = [&](const char *name, const std::function<void()> &fn) {
        const int before = out.bailOuts;
        call(name, fn);
        return out.bailOuts != before;
    };

    HPROC p = r.AllocProc();
    if (p != nullptr) {
        SOFILE lf = nullptr;
        r.LocalUp(file.handle(), &lf, p);
        lockedBetween = FlPlatLockedBlocks();
        th::InstallRecorder(r, p, rec);
        if (lf != nullptr) {
            SOFILTERINFOtag info{};
            int16_t st = 0;
            call("open", [&] { st = r.StreamOpen(lf, fileId, "sweep.tif", &info, p); });
            if (st != 0 && st != -1) problem("open returned " + std::to_string(st));
            tiff_save_data first{};
            bool haveFirst = false;
            size_t firstRowBytes = 0;  // a restore sends no header
            for (int section = 0; st == 0 && section < 8; section++) {
                if (bailedIn("section", [&] { r.StreamSection(lf, p); })) {
                    // What a host may still do after a bail-out it returned
                    // from: none of it may deliver a row of the failed image.
                    const size_t rowsBefore = rec.count(Event::Row);
                    tiff_save_data sd{};
                    call("read after bail-out", [&] { r.StreamRead(lf, p); });
                    call("tell after bail-out", [&] {
                        r.StreamTell(lf, p);
                        r.GetData(&sd, p);
                    });
                    call("seek after bail-out", [&] {
                        r.SetData(&sd, p);
                        r.StreamSeek(lf, p);
                    });
                    if (static_cast<size_t>(rec.count(Event::Row)) != rowsBefore)
                        problem("rows delivered after a section's bail-out");
                    break;
                }
                if (!haveFirst) {
                    call("tell", [&] {
                        r.StreamTell(lf, p);
                        r.GetData(&first, p);
                    });
                    haveFirst = true;
                    firstRowBytes = rec.rowBytes;
                }
                bool more = false, done = false;
                for (int reads = 0; reads < 400 && !done; reads++) {
                    const size_t from = rec.events.size();
                    const bool bailed = bailedIn("read", [&] { r.StreamRead(lf, p); });
                    bool any = false;
                    for (size_t i = from; i < rec.events.size(); i++) {
                        const Event &e = rec.events[i];
                        any |= e.kind == Event::Row;
                        if (e.kind == Event::Break && e.value == SO_BREAK_SECTION) more = done = true;
                        if (e.kind == Event::Break && e.value == SO_BREAK_EOF) done = true;
                    }
                    if (bailed) {
                        // The host goes on after a failed row: the read
                        // may be tried again, the position saved.
                        tiff_save_data sd{};
                        call("read after bail-out", [&] { r.StreamRead(lf, p); });
                        call("tell after bail-out", [&] {
                            r.StreamTell(lf, p);
                            r.GetData(&sd, p);
                        });
                        done = true;
                        more = false;
                    }
                    if (!any) done = true;
                }
                if (!more) break;
            }
            if (haveFirst) {
                // Back to the first section's start, in another directory
                // or the same one, and a few rows from there.
                rec.rowBytes = firstRowBytes;
                const bool seekFailed = bailedIn("seek", [&] {
                    r.SetData(&first, p);
                    r.StreamSeek(lf, p);
                });
                const size_t rowsBefore = static_cast<size_t>(rec.count(Event::Row));
                for (int i = 0; i < 3; i++)
                    if (bailedIn("read after restore", [&] { r.StreamRead(lf, p); })) break;
                // A restore that bailed out left no image to read from.
                if (seekFailed && static_cast<size_t>(rec.count(Event::Row)) != rowsBefore)
                    problem("rows delivered after a restore's bail-out");
            }
            call("close", [&] { r.StreamClose(lf, p); });
            call("close again", [&] { r.StreamClose(lf, p); });
        }
        HIOFILE back = nullptr;
        r.LocalDown(lf, &back, p);
        if (lf != nullptr && back != file.handle()) problem("the host handle did not come back");
        r.FreeProc(p);
    }
    if (FlPlatLiveBlocks() != liveBefore)
        problem(std::to_string(FlPlatLiveBlocks() - liveBefore) + " blocks left live at the end");
    if (FlPlatLockedBlocks() != 0) problem(std::to_string(FlPlatLockedBlocks()) + " blocks locked at the end");

    out.allocs = FlPlatAllocCalls();
    out.locks = FlPlatLockCalls();
    out.reads = file.reads;
    out.seeks = file.seeks;
    out.tells = file.tells;
    out.rows = static_cast<size_t>(rec.count(Event::Row));
    FlPlatFailAlloc(0);
    FlPlatFailLock(0);
    return out;
}

struct SweepCase {
    const char *file;
    int16_t fileId;
};

// A PackBits image whose one strip holds more than 65,535 compressed bytes,
// so that it is read through the staging block in pieces: two rows of
// 40,000 bytes as literal runs.  Made here: no seed is that large.
Bytes BigStrip() {
    const uint32_t width = 40000, length = 2;
    Bytes strip;
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t at = 0; at < width; at += 128) {
            const uint32_t n = std::min<uint32_t>(128, width - at);
            strip.push_back(static_cast<uint8_t>(n - 1));
            for (uint32_t i = 0; i < n; i++) strip.push_back(static_cast<uint8_t>((at + i) * 7 + y));
        }
    return th::Build1(th::Image(width, length, 8, 1, 1, 32773, length, {strip}));
}

Bytes FileOf(const SweepCase &c) { return std::string(c.file) == "big-strip" ? BigStrip() : Seed(c.file); }

// Every compression, bit depth and layout the seeds hold.
const SweepCase kFiles[] = {
    {"1-none", FI_TIFF},          {"L-none-mm", FI_TIFF},       {"RGB-none", FI_TIFF},
    {"L-lzw", FI_TIFF},           {"L-lzw-predictor", FI_TIFF}, {"RGB-lzw-predictor", FI_TIFF},
    {"L4-lzw", FI_TIFF},          {"P-lzw-mm", FI_TIFF},        {"P-packbits", FI_TIFF},
    {"L4-packbits", FI_TIFF},     {"1-ccitt-rle", FI_TIFF},     {"1-g3-1d", FI_TIFF},
    {"1-g3-2d", FI_TIFF},         {"1-g3-2d-fill2", FI_TIFF},   {"1-g4", FI_TIFF},
    {"1-g4-strips", FI_TIFF},     {"1-g4-mm", FI_TIFF},         {"two-pages", FI_TIFF},
    {"eps-packbits", FI_EPSTIFF},   {"L6-none", FI_TIFF},         {"L-no-bytecounts", FI_TIFF},
    {"1-none-fill2-mm", FI_TIFF},  {"subifds", FI_TIFF},          {"big-strip", FI_TIFF},
    {"L-packbits-tiles", FI_TIFF}, {"RGB-none-tiles", FI_TIFF},   {"1-packbits-tiles", FI_TIFF},
    {"L-lzw-tiles-big", FI_TIFF},
    {"YCbCr-22", FI_TIFF},         {"Lab-none", FI_TIFF},
    {"1-g4-tiles", FI_TIFF},       {"1-g3-2d-tiles-fill2", FI_TIFF}, {"YCbCr-42-tiles", FI_TIFF},
    {"L12-none", FI_TIFF},         {"L2-none", FI_TIFF},          {"CMYK-lzw-separate", FI_TIFF},
    {"big-L-lzw-predictor", FI_TIFF}, {"big-P-packbits-mm", FI_TIFF}, {"big-RGB-wide-types-mm", FI_TIFF},
    {"big-two-pages", FI_TIFF},    {"big-L-packbits-tiles", FI_TIFF},
#if FLTIFF_WITH_DEFLATE
    {"L-zip-predictor", FI_TIFF},  {"L16-zip-predictor", FI_TIFF}, {"RGB-zip-separate-mm", FI_TIFF},
    {"big-RGB-zip-separate-mm", FI_TIFF},
#endif
#if FLTIFF_WITH_ZSTD
    {"RGB-zstd", FI_TIFF},         {"RGBA-zstd-predictor", FI_TIFF},
#endif
#if FLTIFF_WITH_JPEG
    {"RGB-jpeg", FI_TIFF},         {"RGB-jpeg-tiles", FI_TIFF},
#endif
};

class Sweep : public ::testing::TestWithParam<std::tuple<SweepCase, Fault>> {};

TEST_P(Sweep, EveryFailureEndsCleanly) {
    const SweepCase c = std::get<0>(GetParam());
    const Fault fault = std::get<1>(GetParam());
    const Bytes bytes = FileOf(c);
    ASSERT_FALSE(bytes.empty()) << c.file;

    const RunResult clean = Script(bytes, c.fileId, [](th::MemFile &) {});
    ASSERT_TRUE(clean.problems.empty()) << clean.problems.front();
    ASSERT_EQ(clean.bailOuts, 0) << c.file << " does not decode cleanly";
    ASSERT_GT(clean.rows, 0u);

    long total = 0;
    switch (fault) {
        case Fault::Alloc: total = clean.allocs; break;
        case Fault::Lock: total = clean.locks; break;
        case Fault::Read: total = clean.reads; break;
        case Fault::Seek: total = clean.seeks; break;
        case Fault::Tell: total = clean.tells; break;
    }
    ASSERT_GT(total, 0);
    int withBailOut = 0;
    for (long n = 1; n <= total; n++) {
        const RunResult run = Script(bytes, c.fileId, [&](th::MemFile &f) {
            switch (fault) {
                case Fault::Alloc: FlPlatFailAlloc(n); break;
                case Fault::Lock: FlPlatFailLock(n); break;
                case Fault::Read: f.failReadAt = static_cast<int>(n); break;
                case Fault::Seek: f.failSeekAt = static_cast<int>(n); break;
                case Fault::Tell: f.failTellAt = static_cast<int>(n); break;
            }
        });
        for (const std::string &p : run.problems)
            ADD_FAILURE() << c.file << ", " << FaultName(fault) << " " << n << " of " << total << ": " << p;
        withBailOut += run.bailOuts != 0;
        if (HasFailure()) return;
    }
    // The allocations and locks are not all optional: some failures must
    // have been reported.
    if (fault == Fault::Alloc || fault == Fault::Lock) {
        EXPECT_GT(withBailOut, 0) << c.file;
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<SweepCase, Fault>> &info) {
    std::string s = std::string(std::get<0>(info.param).file) + "_" + FaultName(std::get<1>(info.param));
    for (char &ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Files, Sweep,
                         ::testing::Combine(::testing::ValuesIn(kFiles),
                                            ::testing::Values(Fault::Alloc, Fault::Lock, Fault::Read, Fault::Seek,
                                                              Fault::Tell)),
                         CaseName);

}  // namespace

namespace {

// Every byte of a small file of each compression changed (to 0, to 0xFF,
// one bit flipped), and the file cut at every length: each run of the host
// script ends cleanly, leaking and locking nothing.
class Mutation : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Mutation, EveryChangedOrCutFileEndsCleanly) {
    const SweepCase c = GetParam();
    const Bytes bytes = Seed(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto check = [&](const Bytes &b, const std::string &what) {
        const RunResult run = Script(b, c.fileId, [](th::MemFile &) {});
        for (const std::string &p : run.problems) ADD_FAILURE() << c.file << ", " << what << ": " << p;
    };
    for (size_t i = 0; i < bytes.size() && !HasFailure(); i++) {
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(bytes[i] ^ (1u << (i % 8)))}) {
            if (v == bytes[i]) continue;
            Bytes b = bytes;
            b[i] = v;
            check(b, "byte " + std::to_string(i) + " = " + std::to_string(v));
        }
    }
    for (size_t n = 0; n < bytes.size() && !HasFailure(); n++)
        check(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)), "cut at " + std::to_string(n));
}

const SweepCase kMutated[] = {
    {"1-none", FI_TIFF},      {"L-lzw-predictor", FI_TIFF}, {"P-packbits", FI_TIFF}, {"1-ccitt-rle", FI_TIFF},
    {"1-g3-2d", FI_TIFF},     {"1-g4-strips", FI_TIFF},     {"two-pages", FI_TIFF},  {"subifds", FI_TIFF},
    {"eps-packbits", FI_EPSTIFF}, {"CMYK-lzw-separate", FI_TIFF}, {"L12-none", FI_TIFF},
    {"big-RGB-wide-types-mm", FI_TIFF}, {"big-L-lzw-predictor", FI_TIFF},
#if FLTIFF_WITH_DEFLATE
    {"L16-zip-predictor", FI_TIFF},
#endif
#if FLTIFF_WITH_ZSTD
    {"RGBA-zstd-predictor", FI_TIFF},
#endif
};

INSTANTIATE_TEST_SUITE_P(Files, Mutation, ::testing::ValuesIn(kMutated),
                         [](const ::testing::TestParamInfo<SweepCase> &param) {
                             std::string s = param.param.file;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

}  // namespace

namespace {

// The same sweeps over the small files of the shared corpus of real-world
// TIFF files (skipped where the corpus is absent): files of other writers,
// many of them damaged on purpose.  Files that do not decode cleanly are
// swept all the same: every run must still end cleanly.
TEST(CorpusSweep, EveryFailureEndsCleanly) {
    if (!th::CorpusAvailable()) GTEST_SKIP() << "no corpus at " << FLTIFF_CORPUS_DIR;
    const Bytes manifest = th::ReadFileBytes(th::CorpusPath("MANIFEST.tsv"));
    ASSERT_FALSE(manifest.empty());
    std::vector<std::string> files;
    std::string line;
    for (uint8_t ch : manifest) {
        if (ch != '\n') {
            line.push_back(static_cast<char>(ch));
            continue;
        }
        // The first field that names a .tif or .tiff file is its path.
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find('\t', start);
            if (end == std::string::npos) end = line.size();
            const std::string field = line.substr(start, end - start);
            if (field.size() > 4 && (field.ends_with(".tif") || field.ends_with(".tiff"))) {
                files.push_back(field);
                break;
            }
            start = end + 1;
        }
        line.clear();
    }
    int swept = 0;
    for (const std::string &rel : files) {
        const Bytes bytes = th::ReadFileBytes(th::CorpusPath(rel));
        if (bytes.empty() || bytes.size() > 8192) continue;
        swept++;
        const RunResult clean = Script(bytes, FI_TIFF, [](th::MemFile &) {});
        for (const std::string &p : clean.problems) ADD_FAILURE() << rel << ": " << p;
        for (Fault fault : {Fault::Alloc, Fault::Lock, Fault::Read}) {
            const long total = fault == Fault::Alloc ? clean.allocs : fault == Fault::Lock ? clean.locks : clean.reads;
            for (long n = 1; n <= total && !HasFailure(); n++) {
                const RunResult run = Script(bytes, FI_TIFF, [&](th::MemFile &f) {
                    if (fault == Fault::Alloc) FlPlatFailAlloc(n);
                    if (fault == Fault::Lock) FlPlatFailLock(n);
                    if (fault == Fault::Read) f.failReadAt = static_cast<int>(n);
                });
                for (const std::string &p : run.problems)
                    ADD_FAILURE() << rel << ", " << FaultName(fault) << " " << n << " of " << total << ": " << p;
            }
        }
    }
    EXPECT_GT(swept, 0);
}

}  // namespace
