// Real files from public test suites (../shared/corpus), through the routine
// table: every file opens or is refused cleanly, every section ends with a
// closing break or a bail-out, no block outlives the session, and positions
// saved in the first pass restore to what the first pass delivered.
// Skipped when the corpus is absent.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "flplat_test.h"
#include "streamfix.h"

namespace {

using namespace sx;

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    std::ifstream manifest(th::CorpusPath("MANIFEST.tsv"));
    std::string line;
    std::getline(manifest, line);  // column names
    while (std::getline(manifest, line)) {
        std::istringstream cols(line);
        std::string name;
        if (std::getline(cols, name, '\t') && !name.empty()) files.push_back(name);
    }
    return files;
}

// Events from a restore compared with the first pass, as far as both go.
void ExpectPrefixMatches(const std::vector<Event> &first, size_t from, const std::vector<Event> &again,
                         const std::string &what) {
    const size_t n = std::min(again.size(), first.size() - from);
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(SameEvent(first[from + i], again[i]))
            << what << ": event " << i << " first " << th::EventText(first[from + i]) << " again "
            << th::EventText(again[i]);
}

TEST(StreamCorpus, EveryFileIsSafeAndRestoresAgree) {
    if (!th::CorpusAvailable()) GTEST_SKIP() << "no corpus";
    const std::vector<std::string> files = CorpusFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        const Bytes bytes = th::ReadFileBytes(th::CorpusPath(name));
        if (bytes.empty()) continue;
        const long live = FlPlatLiveBlocks();
        {
            th::Session s(Lib(), bytes);
            s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
            if (s.open() != 0) continue;
            // The first pass, with a save before every call; at most 40
            // sections (some files loop in their chain) and 3000 calls.
            std::vector<Saved> points;
            Driver d{s};
            int sections = 0;
            for (int n = 0; n < 3000 && sections < 40; n++) {
                points.push_back({s.save(), s.rec.events.size(), d.needSection, s.rec.rowBytes});
                if (d.needSection) sections++;
                if (!d.step()) {
                    // A failed section: move on through the position record.
                    if (!HasBailOut(s.rec.events) || d.done || !MovePastFailedSection(s)) break;
                    d.needSection = true;
                }
            }
            const std::vector<Event> first = s.rec.events;
            std::mt19937 rng(static_cast<unsigned>(bytes.size()));
            for (int k = 0; k < 12 && points.size() > 1; k++) {
                const Saved &p = points[rng() % points.size()];
                s.rec.clear();
                s.rec.rowBytes = p.rowBytes;
                s.restore(p.sd);
                // A position saved before a section names a directory the
                // restore loads: when it cannot, the restore bails out, and
                // the section that follows fails as it did the first time.
                if (p.needSection && HasBailOut(s.rec.events)) s.rec.clear();
                Driver again{s};
                again.needSection = p.needSection;
                for (int n = 0; n < 40 && again.step(); n++) {
                }
                ExpectPrefixMatches(first, p.eventIndex, s.rec.events, "restore");
            }
        }
        EXPECT_EQ(FlPlatLiveBlocks(), live) << "blocks left after the session";
    }
}

}  // namespace
