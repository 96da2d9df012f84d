// The main of every GoogleTest program of the tests: runs the tests and,
// when none failed but some were skipped (the corpus or a tool missing),
// exits with 77, which CTest counts as a skip rather than a pass.  A
// failure still fails the program, whatever was skipped beside it.
#include <gtest/gtest.h>

constexpr int kSkipped = 77;  // SKIP_RETURN_CODE of every GoogleTest program

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkipped;
    return rc;
}
