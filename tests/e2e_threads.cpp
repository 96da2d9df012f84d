// Instances on several threads at once: separate instances share nothing
// that changes.  (The thread sanitizer stage of CI runs this program.)
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "flplat_test.h"
#include "mixedfiles.h"
#include "testhost.h"

namespace {

// A decode as text, for comparing whole results.
std::string Describe(const std::vector<th::Section> &sections, int16_t openStatus) {
    std::string out = "open " + std::to_string(openStatus) + "\n";
    for (const th::Section &s : sections) {
        const tagSOBITMAPHEADER &h = s.header;
        out += "section " + std::to_string(h.wImageFlags) + " " + std::to_string(h.wImageWidth) + "x" +
               std::to_string(h.wImageLength) + "x" + std::to_string(h.wBitsPerPixel) + " palette " +
               std::to_string(s.palette.size()) + " rows " + std::to_string(s.rows.size()) + " break " +
               std::to_string(s.closingBreak) + (s.bailedOut ? " bailed" : "") + "\n";
        for (const auto &c : s.palette) out += std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + " ";
        uint64_t sum = 1469598103934665603ull;  // FNV-1a over every row
        for (const th::Bytes &r : s.rows)
            for (uint8_t b : r) sum = (sum ^ b) * 1099511628211ull;
        out += "rows " + std::to_string(sum) + "\n";
    }
    return out;
}

// Separate instances share nothing that changes: decoding different files
// on several threads at once gives what one thread gives.
TEST(Threads, InstancesOnSeveralThreadsDecodeAsOneThreadDoes) {
    th::Library lib;
    const std::vector<th::Bytes> files = mixed::Files();
    std::vector<std::string> expected;
    for (const th::Bytes &f : files) {
        int16_t st = 0;
        auto sections = th::DecodeAll(lib, f, FI_TIFF, &st);
        expected.push_back(Describe(sections, st));
    }
    ASSERT_GE(expected.size(), 5u);
    EXPECT_NE(expected[0].find("rows 50"), std::string::npos) << expected[0];

    long live = FlPlatLiveBlocks();
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++)
                for (size_t k = 0; k < files.size(); k++) {
                    size_t i = (k + static_cast<size_t>(t)) % files.size();  // a different file on each thread
                    int16_t st = 0;
                    auto sections = th::DecodeAll(lib, files[i], FI_TIFF, &st);
                    got[static_cast<size_t>(t)].push_back(std::to_string(i) + ":" + Describe(sections, st));
                }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(got[static_cast<size_t>(t)].size(), kRounds * files.size());
        for (size_t n = 0; n < got[static_cast<size_t>(t)].size(); n++) {
            size_t i = (n % files.size() + static_cast<size_t>(t)) % files.size();
            EXPECT_EQ(got[static_cast<size_t>(t)][n], std::to_string(i) + ":" + expected[i]) << "thread " << t;
        }
    }
    EXPECT_EQ(FlPlatLiveBlocks(), live);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

}  // namespace
