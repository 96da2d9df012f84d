// Hosts whose file procedures misbehave: whatever the host file does, a
// whole decode ends safely.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flplat_test.h"
#include "mixedfiles.h"
#include "testhost.h"

namespace {

// Call numbers to try for a host that made `total` calls: the first ones
// one by one, then spread out to the last.
std::vector<int> CallsToTry(int total) {
    std::vector<int> out;
    for (int n = 1; n <= total && n <= 40; n++) out.push_back(n);
    for (int k = 1; k <= 40 && total > 40; k++) out.push_back(40 + (total - 40) * k / 40);
    return out;
}

// Whatever the host's reads, seeks and tells do (fail at any call, fail
// from any call on, report more or fewer bytes than they gave, give a
// little at a time, tell positions outside the file), a whole decode ends,
// stays within its buffers (the sanitizer build checks) and leaves no block
// live or locked.
TEST(HostileHosts, DecodeEndsSafelyWhateverTheHostFileDoes) {
    th::Library lib;
    const std::vector<th::Bytes> files = mixed::Files();
    const long live = FlPlatLiveBlocks(), locked = FlPlatLockedBlocks();
    int decodes = 0;
    auto decode = [&](const th::Bytes &f, const std::function<void(th::MemFile &)> &prepare) {
        th::DecodeWith(lib, f, prepare);
        decodes++;
        ASSERT_EQ(FlPlatLiveBlocks(), live);
        ASSERT_EQ(FlPlatLockedBlocks(), locked);
    };
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        const th::Bytes &f = files[i];
        th::MemFile counts;
        th::DecodeWith(lib, f, nullptr, FI_TIFF, nullptr, 64, &counts);
        for (int n : CallsToTry(counts.reads)) {
            SCOPED_TRACE("read " + std::to_string(n));
            decode(f, [n](th::MemFile &m) { m.failReads = {n}; });
            decode(f, [n](th::MemFile &m) {
                m.failReads = {n};
                m.failedReadReports = static_cast<uint32_t>(n) * 4099u;
            });
            decode(f, [n](th::MemFile &m) { m.failReadsFrom = n; });
        }
        for (int n : CallsToTry(counts.seeks)) decode(f, [n](th::MemFile &m) { m.failSeekAt = n; });
        for (int n : CallsToTry(counts.tells)) decode(f, [n](th::MemFile &m) { m.failTellAt = n; });
        for (uint32_t over : {1u, 100u, 70000u}) decode(f, [over](th::MemFile &m) { m.overReport = over; });
        for (uint32_t under : {1u, 2048u, 100000u}) decode(f, [under](th::MemFile &m) { m.underReport = under; });
        for (uint32_t chunk : {1u, 7u, 1000u}) decode(f, [chunk](th::MemFile &m) { m.maxChunk = chunk; });
        for (int64_t bias : {int64_t{1}, int64_t{-1}, int64_t{1} << 31, int64_t{1} << 20})
            decode(f, [bias](th::MemFile &m) { m.tellBias = bias; });
    }
    EXPECT_GT(decodes, 100);
}

}  // namespace
