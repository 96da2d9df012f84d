// The platform layer's peak of live bytes, which the benchmark reads to
// give each image's working memory.
#include <gtest/gtest.h>

#include "flplat_test.h"

namespace {

TEST(PlatformPeak, KeepsTheMostLiveAtOnceUntilReset) {
    FlPlatResetPeakBytes();
    const uint64_t base = FlPlatLiveBytes();
    EXPECT_EQ(FlPlatPeakBytes(), base) << "a reset starts from the bytes live now";

    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 3000);
    HGLOBAL b = GlobalAlloc(GHND, 500);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    GlobalFree(a);
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 1000);
    ASSERT_NE(c, nullptr);
    // Live now: 1500; the most at once was 3500, before a was freed.
    EXPECT_EQ(FlPlatLiveBytes(), base + 1500);
    EXPECT_EQ(FlPlatPeakBytes(), base + 3500);

    HLOCAL l = LocalAlloc(LHND, 4000);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(FlPlatPeakBytes(), base + 5500) << "the instance's memory counts too";
    LocalFree(l);

    FlPlatResetPeakBytes();
    EXPECT_EQ(FlPlatPeakBytes(), base + 1500);
    GlobalFree(b);
    GlobalFree(c);
    EXPECT_EQ(FlPlatPeakBytes(), base + 1500) << "frees never lower the peak";
}

TEST(PlatformPeak, RefusedAllocationsDoNotCount) {
    FlPlatResetPeakBytes();
    const uint64_t base = FlPlatPeakBytes();
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(FL_IMAGE_MEMORY_LIMIT) + 1), nullptr);
    FlPlatFailAlloc(1);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 100), nullptr);
    FlPlatFailAlloc(0);
    EXPECT_EQ(FlPlatPeakBytes(), base);
}

}  // namespace
