// The text of a call's own failure: a stored background failure, which
// orvelapi_get_last_error_text gives first, and other threads' failures do
// not hide the text of the failure the calling thread has just seen.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api_fixture.h"
#include "support/api_settings.h"

namespace {

std::string call_error_text(void* h) {
    char text[512] = "unchanged";
    EXPECT_EQ(orvelapi_get_call_error_text(h, text, sizeof text), OK);
    return text;
}

std::string last_error_text(void* h) {
    char text[512] = "unchanged";
    EXPECT_EQ(orvelapi_get_last_error_text(h, text, sizeof text), OK);
    return text;
}

class ApiCallErrorText : public api_test::bench_fixture {};

TEST_F(ApiCallErrorText, IsTheCallingThreadsOwnLastFailure) {
    api_test::handle h(ORVEL_M);
    EXPECT_EQ(call_error_text(h), "") << "no call has failed yet";

    // A capture without an open instrument fails in the background.
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1},
                                                         test_support::api_settings(10'000, 5'000, 100'000'000)),
              OK);
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_last_error(h) != OK; }));
    ASSERT_EQ(orvelapi_get_last_error(h), DEVICE_NOT_OPEN);

    orvelapi_trs_t t{};
    ASSERT_EQ(orvelapi_trs_get_next(h, 36, &t), UNKNOWN_ERROR);
    EXPECT_EQ(last_error_text(h).rfind("1002 DEVICE_NOT_OPEN", 0), 0u) << "the background failure comes first";
    const std::string own = call_error_text(h);
    EXPECT_EQ(own.rfind("orvelapi_trs_get_next: 1999 UNKNOWN_ERROR", 0), 0u) << own;

    // Another thread's failure is that thread's; this one keeps its own.
    std::string other;
    std::thread([&] {
        EXPECT_EQ(orvelapi_trs_before(h, 200, 0), UNKNOWN_ERROR);
        other = call_error_text(h);
    }).join();
    EXPECT_EQ(other.rfind("orvelapi_trs_before: 1999", 0), 0u) << other;
    EXPECT_EQ(call_error_text(h), own) << "reading it, or another thread failing, keeps it";

    char small[5] = "xxxx";
    EXPECT_EQ(orvelapi_get_call_error_text(h, small, sizeof small), OK);
    EXPECT_EQ(std::string(small), own.substr(0, 4));
    EXPECT_EQ(orvelapi_get_call_error_text(h, small, 0), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_get_call_error_text(h, nullptr, 8), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_get_call_error_text(nullptr, small, sizeof small), INVALID_ARGUMENT);
}

}  // namespace
