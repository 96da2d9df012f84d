// The ZSTD library's memory is the filter's: its context, and the window a
// stream decoded in turns is read through, come from the platform layer
// and show in its peak.  A frame may claim a window up to the library's
// limit of 2^27 bytes (as libtiff's decoder allows) whatever the strip
// holds, and is read; a frame that claims more is refused as damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecwrite.h"
#include "flplat_test.h"
#include "streamfix.h"
#include "sweepcases.h"

namespace {

using namespace sx;

constexpr uint16_t kZstd = 50000;

#if FLTIFF_WITH_ZSTD

uint8_t Level(uint32_t r) { return static_cast<uint8_t>((r / 5) * 37 + 3); }

constexpr int kLevel = 1;

// Rows of one level each, five by five, in one frame written as a stream
// with the window given (the content size is not in the frame).
Bytes Frame(uint32_t width, uint32_t length, int windowLog) {
    return enc::ZstdRows(width, length, kLevel, windowLog, [&](uint32_t r, uint8_t *row) {
        std::memset(row, Level(r), width);
        row[r % width] ^= 0x55;
    });
}

struct LevelSink : hostkit::Sink {
    uint32_t next = 0, bad = 0;
    size_t width = 0;
    void Row(const uint8_t *row, size_t bytes) override {
        sx::Bytes want(width, Level(next));
        want[next % width] ^= 0x55;
        if (bytes != width || std::memcmp(row, want.data(), width) != 0) bad++;
        next++;
    }
};

// A 20 MB strip (decoded in turns) whose frame asks for the largest window
// the library takes: read whole, the window in the peak.
TEST(ZstdWindow, LargestWindowIsReadAndCounted) {
    const uint32_t w = 10000, h = 2000;
    const Bytes file = th::Build1(th::Image(w, h, 8, 1, 1, kZstd, h, {Frame(w, h, 27)}));
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    {
        th::Session s(Lib(), file);
        LevelSink sink;
        sink.width = w;
        s.rec.keepEvents = false;
        s.rec.sink = &sink;
        ASSERT_EQ(s.open(), 0);
        s.section();
        while (sink.next < h && s.read() == 0 && !s.rec.bailedOut && s.rec.closingBreak == 0) {
        }
        EXPECT_EQ(sink.next, h);
        EXPECT_EQ(sink.bad, 0u);
        int32_t got = 0;
        EXPECT_EQ(s.sectionRecord(&got).dwRowsDamaged, 0u);
    }
    const uint64_t peak = FlPlatPeakBytes() - before;
    EXPECT_GE(peak, uint64_t{1} << 27) << "the library's window is not counted";
    EXPECT_LE(peak, (uint64_t{1} << 27) + (uint64_t{32} << 20));
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// Frames that claim windows of 2^27 and 2^28 bytes for a raw block of
// 1000 bytes: the first is read (its block, then rows the data do not
// give); the second is beyond the library's limit, refused, every row
// damaged; either way the memory is the window at most.
TEST(ZstdWindow, ClaimedWindowsWithinAndBeyondTheLimit) {
    for (uint32_t windowLog : {27u, 28u}) {
        SCOPED_TRACE("window 2^" + std::to_string(windowLog));
        const uint32_t w = 20000, h = 20000;
        const Bytes file = th::Build1(th::Image(w, h, 8, 1, 1, kZstd, h, {sweep::ZstdRawFrame(windowLog, 1000)}));
        const uint64_t before = FlPlatLiveBytes();
        FlPlatResetPeakBytes();
        {
            th::Session s(Lib(), file);
            ASSERT_EQ(s.open(), 0);
            s.section();
            s.rec.breakAnswer = [&](uint16_t) -> uint16_t { return s.rec.rows >= 3 ? 1 : 0; };
            s.read();
            const std::vector<Bytes> rows = s.rec.recordedRows();
            ASSERT_GE(rows.size(), 1u);
            Bytes first(w, 0);
            if (windowLog == 27) std::memset(first.data(), 0x11, 1000);
            EXPECT_EQ(rows[0], first);
            int32_t got = 0;
            const FLSECTIONINFO info = s.sectionRecord(&got);
            EXPECT_EQ(info.wDamage, FLDAMAGE_ZSTD);
            EXPECT_EQ(info.dwFirstDamagedRow, 0u);
        }
        const uint64_t peak = FlPlatPeakBytes() - before;
        if (windowLog == 27) {
            EXPECT_GE(peak, uint64_t{1} << 27) << "the window claimed is not counted";
        }
        EXPECT_LE(peak, (uint64_t{1} << 27) + (uint64_t{8} << 20));
        EXPECT_EQ(FlPlatLiveBytes(), before);
    }
}

#else

TEST(ZstdWindow, BuiltWithoutZstd) { GTEST_SKIP() << "built without ZSTD"; }

#endif

}  // namespace
