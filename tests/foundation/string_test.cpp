/*
 * Tests the kor::string text conversions: doubles with a fixed number of digits and their special
 * texts, integers in bases up to 16, and booleans.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kor_cpp/utils/contract.h"
#include "kor_cpp/utils/string.h"

using kor::string::to_string_double;
using kor::string::to_string_int;

TEST(TextConversion, Doubles) {
    struct Case {
        double x;
        unsigned digits;
        const char* text;
    };
    // 0.25 is exact in binary, so 0.3 and -0.3 show ties rounding away from zero. NaN, both
    // infinities and values as large as 2.5e9 give fixed texts with no sign.
    const Case cases[] = {
        {2.5e9, 3, "OVF"},
        {-2.5e9, 0, "OVF"},
        {-0.25, 1, "-0.3"},
        {0.25, 1, "0.3"},
        {0.1, 1, "0.1"},
        {1.0, 0, "1"},
        {12.345, 2, "12.35"},
        {-7.0, 2, "-7.00"},
        {0.0, 3, "0.000"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "NAN"},
        {std::numeric_limits<double>::infinity(), 2, "INF"},
        {-std::numeric_limits<double>::infinity(), 2, "INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string_double(c.x, c.digits), c.text) << c.x << " / " << c.digits;
}

TEST(TextConversion, IntegersInBases) {
    EXPECT_EQ(to_string_int(255, 16), "FF");
    EXPECT_EQ(to_string_int(5, 2), "101");
    EXPECT_EQ(to_string_int(0, 10), "0");
    EXPECT_EQ(to_string_int(-42, 10), "-42");
    // The most negative int64 has no positive counterpart, so this checks that conversion does not
    // overflow when negating.
    EXPECT_EQ(to_string_int(std::numeric_limits<int64_t>::min(), 10), "-9223372036854775808");
    EXPECT_THROW(to_string_int(-1, 16), kor::contract_violation);
    EXPECT_THROW(to_string_int(1, 17), kor::contract_violation);
    EXPECT_EQ(kor::string::to_string_bool(true), "true");
    EXPECT_EQ(kor::string::to_string_bool(false), "false");
}
