// The platform layer: blocks, locks, the instance's memory, failure
// injection and the bounded string copy.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "flplat_test.h"

namespace {

// Leak check shared by the tests: SetUp notes how many blocks are live, and TearDown wants that
// same number back and no block locked, so a test must free each block it makes. Comparing with a
// noted number keeps blocks that were live beforehand out of the result.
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
    // GHND asks for movable, zero-filled memory, which is why all 100 bytes can be expected to be
    // 0 below.
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    auto *p = static_cast<unsigned char *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0) << "zero-filled block";
    EXPECT_EQ(FlPlatLockedBlocks(), 1);
    EXPECT_EQ(GlobalLock(h), p) << "locks nest and give the same pointer";
    EXPECT_EQ(GlobalHandle(p), h);
    // The result tells whether the block is still locked: of the two locks held, the first unlock
    // leaves one (1) and the second leaves none (0).
    EXPECT_EQ(GlobalUnlock(h), 1);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(PlatformTest, NthAllocationAndLockFail) {
    // The failure is numbered from here and happens once: a is call 1 and succeeds, b is call 2
    // and fails, c is call 3 and succeeds.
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
    // One unlock is enough, since the first of the two lock calls failed and took no lock.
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
    // Only the start address leads back to the instance; an address one byte inside it does not.
    EXPECT_EQ(LocalHandle(static_cast<char *>(p) + 1), nullptr);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, 4);
    void *gp = GlobalLock(g);
    EXPECT_EQ(LocalHandle(gp), nullptr) << "a movable block is not an instance";
    GlobalUnlock(g);
    GlobalFree(g);
    LocalUnlock(h);
    EXPECT_EQ(LocalFree(h), nullptr);
    // After the free, p serves only as an address to look up, and must no longer lead to the old
    // handle.
    EXPECT_EQ(LocalHandle(p), nullptr);
}

TEST_F(PlatformTest, BoundedCopy) {
    char buf[5];
    // Filling the buffer leaves no terminator in it, so the comparison holds only if the copy
    // writes its own. The size of 5 includes that terminator, hence four characters of the eight.
    std::memset(buf, 'x', sizeof buf);
    lstrcpynA(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    lstrcpynA(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
}

TEST_F(PlatformTest, ForeignAndStaleHandlesAreRefused) {
    int notABlock[8] = {};
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(GlobalLock(notABlock), nullptr);
    EXPECT_EQ(GlobalUnlock(notABlock), 0);
    EXPECT_EQ(GlobalFree(notABlock), static_cast<HGLOBAL>(notABlock)) << "not a live block: handed back";
    EXPECT_EQ(GlobalSize(notABlock), 0u);

    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalLock(h), nullptr) << "a freed handle is not followed";
    EXPECT_EQ(GlobalFree(h), h) << "a second free is refused";

    // A handle of one kind is no handle of the other.
    HLOCAL l = LocalAlloc(LHND, 16);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(GlobalLock(l), nullptr);
    // A refusal hands the handle back and must leave the block alive, or the LocalFree after it
    // could not succeed.
    EXPECT_EQ(GlobalFree(l), l);
    EXPECT_EQ(LocalFree(l), nullptr);
}

TEST_F(PlatformTest, UnlockBelowZeroStaysAtZero) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_NE(h, nullptr);
    // Unlocking a block that was never locked must not leave a debt: if its count went to -1, the
    // lock below would bring it to 0 and the block would not show as locked.
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    ASSERT_NE(GlobalLock(h), nullptr);
    EXPECT_EQ(FlPlatLockedBlocks(), 1);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    GlobalFree(h);
}

TEST_F(PlatformTest, FreeingALockedBlockClearsItsLock) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_NE(GlobalLock(h), nullptr);
    ASSERT_NE(GlobalLock(h), nullptr);
    // Two locks on one block count as 1, because the figure is of locked blocks and not of locks.
    EXPECT_EQ(FlPlatLockedBlocks(), 1);
    GlobalFree(h);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

TEST_F(PlatformTest, FixedBlocksAreNotCountedAsLocked) {
    // GPTR gives a fixed block. Locking it still yields a usable pointer, but the figure of locked
    // blocks stays at 0.
    HGLOBAL h = GlobalAlloc(GPTR, 32);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<unsigned char *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[31], 0) << "GPTR is zero-filled";
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
    EXPECT_EQ(GlobalHandle(p), h);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST_F(PlatformTest, InjectionCountsFromTheCallAndCoversLocalBlocks) {
    // Made before the injection is set, so it is not counted: a is allocation 1 and b is
    // allocation 2.
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, 4);
    FlPlatFailAlloc(2);
    HLOCAL a = LocalAlloc(LHND, 4);
    HLOCAL b = LocalAlloc(LHND, 4);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr) << "the second allocation after the call fails, Local as well";
    // The failed call is counted too, and the count started over when the injection was set, or g
    // would make it 3.
    EXPECT_EQ(FlPlatAllocCalls(), 2);

    FlPlatFailLock(2);
    EXPECT_NE(LocalLock(a), nullptr);
    EXPECT_EQ(GlobalLock(g), nullptr) << "Local and Global locks share one count";
    EXPECT_EQ(FlPlatLockCalls(), 2);
    EXPECT_EQ(FlPlatLockedBlocks(), 0) << "a failed lock holds nothing";

    FlPlatFailAlloc(0);
    FlPlatFailLock(0);
    for (int i = 0; i < 3; i++) {
        HGLOBAL t = GlobalAlloc(GMEM_MOVEABLE, 1);
        EXPECT_NE(t, nullptr) << "injection off";
        EXPECT_NE(GlobalLock(t), nullptr);
        GlobalUnlock(t);
        GlobalFree(t);
    }
    LocalUnlock(a);
    LocalFree(a);
    GlobalFree(g);
}

TEST_F(PlatformTest, LiveBytesFollowAllocations) {
    uint64_t before = FlPlatLiveBytes();
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 1000);
    HGLOBAL z = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr) << "a block of 0 bytes is a block";
    EXPECT_NE(GlobalLock(z), nullptr);
    GlobalUnlock(z);
    // The block of 0 bytes adds nothing, and no overhead or rounding is included: exactly 1000
    // more.
    EXPECT_EQ(FlPlatLiveBytes(), before + 1000);
    GlobalFree(a);
    GlobalFree(z);
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// Instances on different threads use the layer at once; the counts come
// out exact.
TEST_F(PlatformTest, ThreadsShareTheBookkeepingSafely) {
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Each thread keeps one instance locked for all its rounds, so the lookup of ip has to
            // stay right while other threads make and free blocks.
            HLOCAL inst = LocalAlloc(LHND, 64);
            void *ip = LocalLock(inst);
            for (int i = 0; i < kRounds; i++) {
                // Sizes run from 1 to 97, never 0, so writing p[0] is within the block; odd rounds
                // ask for zero-filled memory.
                HGLOBAL h = GlobalAlloc((i & 1) ? GHND : GMEM_MOVEABLE, static_cast<size_t>(1 + (i % 97)));
                if (h == nullptr) continue;
                auto *p = static_cast<unsigned char *>(GlobalLock(h));
                if (p != nullptr) {
                    p[0] = static_cast<unsigned char>(t);
                    if (GlobalHandle(p) != h) std::abort();
                    GlobalUnlock(h);
                }
                GlobalFree(h);
                if (LocalHandle(ip) != inst) std::abort();
            }
            LocalUnlock(inst);
            LocalFree(inst);
        });
    }
    // The count is read only after every thread has ended; before that, locks still held would
    // make it vary.
    for (auto &th : threads) th.join();
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

TEST_F(PlatformTest, BoundedCopyEdges) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    lstrcpynA(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'x') << "no room: nothing written";
    // A size of 1 has room for the terminator alone, so buf[1] keeps its 'x'.
    lstrcpynA(buf, "abc", 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    lstrcpynA(buf, nullptr, 4);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(lstrcpynA(buf, "abc", 4), buf);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
