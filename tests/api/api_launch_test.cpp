// Launch checks through the C interface: a refused launch changes nothing
// and starts nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "api_fixture.h"
#include "support/api_settings.h"

namespace {

// The deepest capture the library runs (documented with the launch).
constexpr uint64_t deepest = 9'223'372'036'854'775;

orvelapi_settings_t valid_settings() { return test_support::api_settings(1'000'000, 900'000, 100'000'000); }

template <typename T>
void put_raw(T& field, int64_t value) {
    std::memcpy(&field, &value, sizeof field);  // little-endian: the low bytes
}

struct launch_case {
    const char* name;
    int32_t type;  // raw: values outside the enumeration must not be loaded as it
    int8_t channel;
    std::function<void(orvelapi_settings_t&)> change;
    ihwapi_err_code_t expected;
    int32_t type_b = TRG_NOTRIG;
};

// A description whose type bytes hold `type`, whatever its value.
orvelapi_trigger_description_t description(int32_t type, int8_t channel) {
    orvelapi_trigger_description_t d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(&d.type, &type, sizeof type);
    d.channel = channel;
    return d;
}

TEST(ApiLaunch, RefusedLaunchesChangeNothingAndStartNothing) {
    const auto none = [](orvelapi_settings_t&) {};
    const launch_case cases[] = {
        {"rising on channel 18", TRG_RISING, 18, none, INVALID_ARGUMENT},
        {"falling on channel 40", TRG_FALLING, 40, none, INVALID_ARGUMENT},
        {"level type 2 on channel -1", 2, -1, none, INVALID_ARGUMENT},
        {"change on channel 18", TRG_CHANGE, 18, none, INVALID_ARGUMENT},
        {"change on channel -2", TRG_CHANGE, -2, none, INVALID_ARGUMENT},
        {"unknown type 7", 7, 0, none, INVALID_ARGUMENT},
        {"unknown type 12345", 12345, 0, none, INVALID_ARGUMENT},
        {"sampling clock 0", TRG_RISING, 0, [](auto& s) { s.s_clk = 0; }, INVALID_CONFIG},
        {"depth 0", TRG_RISING, 0, [](auto& s) { s.sampling_depth = 0, s.post_trig_depth = 0; }, INVALID_CONFIG},
        {"post above depth", TRG_RISING, 0, [](auto& s) { s.post_trig_depth = s.sampling_depth + 1; }, INVALID_CONFIG},
        {"depth 2^62", TRG_RISING, 0, [](auto& s) { s.sampling_depth = uint64_t{1} << 62; }, INVALID_CONFIG},
        // Above the deepest capture whose sample arithmetic fits 64 bits:
        // refused here, not later in the background.
        {"depth one above the deepest", TRG_RISING, 0, [](auto& s) { s.sampling_depth = deepest + 1; }, INVALID_CONFIG},
        {"depth 10^16", TRG_RISING, 0, [](auto& s) { s.sampling_depth = 10'000'000'000'000'000; }, INVALID_CONFIG},
        {"depth 2^62 - 1", TRG_RISING, 0, [](auto& s) { s.sampling_depth = (uint64_t{1} << 62) - 1; }, INVALID_CONFIG},
        {"time base 1", TRG_RISING, 0, [](auto& s) { put_raw(s.timebase_src, 1); }, INVALID_CONFIG},
        {"time base 12345", TRG_RISING, 0, [](auto& s) { put_raw(s.timebase_src, 12345); }, INVALID_CONFIG},
        {"pin mode 3", TRG_RISING, 0, [](auto& s) { put_raw(s.io_type[53], 3); }, INVALID_CONFIG},
        {"pull 2", TRG_RISING, 0, [](auto& s) { put_raw(s.io_pull[0], 2); }, INVALID_CONFIG},
        {"supply 20 V", TRG_RISING, 0, [](auto& s) { s.vcc_gen_mv[0] = 20'000; }, INVALID_CONFIG},
        {"supply 1.79 V on the last half", TRG_RISING, 0, [](auto& s) { s.vcc_gen_mv[5] = 1'790; }, INVALID_CONFIG},
        {"supply 3.31 V", TRG_RISING, 0, [](auto& s) { s.vcc_gen_mv[2] = 3'310; }, INVALID_CONFIG},
        {"external with trigger_b", TRG_EXT_RISING, -1, none, INVALID_CONFIG, TRG_RISING},
        {"external against the output polarity", TRG_EXT_FALLING, -1, none, INVALID_CONFIG},
    };
    api_test::handle h(ORVEL_L);
    for (const auto& c : cases) {
        auto s = valid_settings();
        c.change(s);
        EXPECT_EQ(
            orvelapi_launch_new_capture_simple_trigger(h, description(c.type, c.channel), description(c.type_b, 0), s),
            c.expected)
            << c.name;
        bool ready = false, config_done = true;
        EXPECT_EQ(orvelapi_get_ready_flag(h, &ready), OK);
        EXPECT_TRUE(ready) << c.name << ": no capture may start";
        EXPECT_EQ(orvelapi_get_config_done_flag(h, &config_done), OK);
        EXPECT_FALSE(config_done) << c.name;
        EXPECT_EQ(orvelapi_get_last_error(h), OK) << c.name;
    }
    char text[256];
    ASSERT_EQ(orvelapi_get_last_error_text(h, text, sizeof text), OK);
    EXPECT_NE(std::string(text).find("1005 INVALID_CONFIG"), std::string::npos) << text;
}

// Supply entries of halves the model lacks are not applied, and 0 is a
// supply switched off: neither is refused.
TEST(ApiLaunch, SuppliesOfZeroAndOfAbsentHalvesPass) {
    api_test::handle h(ORVEL_S);
    auto s = valid_settings();
    s.vcc_gen_mv[0] = 0;
    s.vcc_gen_mv[1] = 1'800;
    for (std::size_t half = 2; half < 6; ++half) s.vcc_gen_mv[half] = 20'000;
    EXPECT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 3}, {TRG_NOTRIG, -1}, s), OK);
    bool ready = false;
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
    EXPECT_EQ(orvelapi_get_last_error(h), DEVICE_NOT_OPEN) << "refused only for want of an instrument";
}

// The deepest capture passes the launch and the capture's own check: with
// no instrument open it fails for that, not for its depth.
TEST(ApiLaunch, TheDeepestCapturePassesEveryDepthCheck) {
    api_test::handle h(ORVEL_S);
    auto s = valid_settings();
    s.sampling_depth = deepest;
    s.post_trig_depth = deepest / 2;
    EXPECT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 3}, {TRG_NOTRIG, -1}, s), OK);
    bool ready = false;
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
    EXPECT_EQ(orvelapi_get_last_error(h), DEVICE_NOT_OPEN);
}

TEST(ApiLaunch, RawBooleansAndEnumsOfAnyValueAreDefinedBehaviour) {
    api_test::handle h(ORVEL_S);
    auto s = valid_settings();
    put_raw(s.ext_trig_50r, 2);
    put_raw(s.oci_clk_out_enable[0][1], 0xFF);
    put_raw(s.state_clk_mode, 12345);
    // No instrument is open: the launch itself succeeds and the capture
    // thread reports the failure.
    EXPECT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 3}, {TRG_NOTRIG, -1}, s), OK);
    EXPECT_TRUE(api_test::eventually([&] { return orvelapi_get_last_error(h) != OK; }));
    bool ready = false;
    EXPECT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
}

}  // namespace
