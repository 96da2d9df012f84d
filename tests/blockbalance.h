// A test fixture that fails a test which leaves a block of the platform
// layer live or locked.  The platform's failure injection and counters are
// reset before the test and again before the check.
#ifndef BLOCKBALANCE_H
#define BLOCKBALANCE_H

#include <gtest/gtest.h>

#include "flplat_test.h"

struct BlockBalanceTest : ::testing::Test {
    long live0 = 0, locked0 = 0;
    void SetUp() override {
        FlPlatResetCounts();
        live0 = FlPlatLiveBlocks();
        locked0 = FlPlatLockedBlocks();
    }
    void TearDown() override {
        FlPlatResetCounts();
        EXPECT_EQ(FlPlatLiveBlocks(), live0) << "a block was left live";
        EXPECT_EQ(FlPlatLockedBlocks(), locked0) << "a block was left locked";
    }
};

#endif
