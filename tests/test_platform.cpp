// The platform layer: blocks, locks, the instance's memory, failure
// injection and the bounded string copy.
#include <gtest/gtest.h>

#include <cstring>

#include "flplat.h"

namespace {

struct PlatformTest : ::testing::Test {
    long liveBefore = 0;
    void SetUp() override {
        FlPlatResetCounts();
        liveBefore = FlPlatLiveBlocks();
    }
    void TearDown() override {
        FlPlatResetCounts();
        EXPECT_EQ(FlPlatLiveBlocks(), liveBefore);
        EXPECT_EQ(FlPlatLockedBlocks(), 0);
    }
};

TEST_F(PlatformTest, BlockLifecycleAndCounts) {
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    auto *p = static_cast<unsigned char *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0) << "zero-filled block";
    EXPECT_EQ(FlPlatLockedBlocks(), 1);
    EXPECT_EQ(GlobalLock(h), p) << "locks nest and give the same pointer";
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalUnlock(h), 1);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(PlatformTest, NthAllocationAndLockFail) {
    FlPlatFailAlloc(2);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    FlPlatFailLock(1);
    EXPECT_EQ(GlobalLock(a), nullptr);
    EXPECT_NE(GlobalLock(a), nullptr);
    GlobalUnlock(a);
    GlobalFree(a);
    GlobalFree(c);
}

TEST_F(PlatformTest, OversizedBlockIsRefused) {
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, static_cast<size_t>(FL_IMAGE_MEMORY_LIMIT) + 1), nullptr);
}

TEST_F(PlatformTest, LocalHandleKnowsOnlyLiveInstances) {
    HLOCAL h = LocalAlloc(LHND, 64);
    ASSERT_NE(h, nullptr);
    void *p = LocalLock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LocalHandle(p), h);
    int stackValue = 0;
    EXPECT_EQ(LocalHandle(&stackValue), nullptr);
    EXPECT_EQ(LocalHandle(static_cast<char *>(p) + 1), nullptr);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, 4);
    void *gp = GlobalLock(g);
    EXPECT_EQ(LocalHandle(gp), nullptr) << "a movable block is not an instance";
    GlobalUnlock(g);
    GlobalFree(g);
    LocalUnlock(h);
    EXPECT_EQ(LocalFree(h), nullptr);
    EXPECT_EQ(LocalHandle(p), nullptr);
}

TEST_F(PlatformTest, BoundedCopy) {
    char buf[5];
    std::memset(buf, 'x', sizeof buf);
    lstrcpynA(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    lstrcpynA(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
}

}  // namespace
