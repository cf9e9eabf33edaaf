/*
 * Runs the C suite under a test_support::checked_bench and prints its first failed check.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "support/virtual_checks.h"

extern "C" int orvel_c_suite_run(char* first_failure, std::size_t size);

TEST(ApiFromC, HandlesFlagsAndRefusals) {
    test_support::checked_bench bench;
    char first[256] = "";
    EXPECT_EQ(orvel_c_suite_run(first, sizeof first), 0) << first;
}
