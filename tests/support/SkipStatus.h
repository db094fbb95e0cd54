// The exit status of a test program, telling CTest (SKIP_RETURN_CODE) when
// every test that was to run was skipped, e.g. the Postfix tests where
// Postfix cannot be started: a run that tested nothing must not read as
// passed.
#pragma once

#include <gtest/gtest.h>

constexpr int kAllSkippedStatus = 77;

inline int TestProgramStatus(int status) {
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count())
        return kAllSkippedStatus;
    return status;
}
