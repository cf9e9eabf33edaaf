// The host memory budget through the C interface: its exports and their
// errors, and captures of busy signals that reach a small budget: they end
// with their own code and text, trimmed to what the ground truth holds up to
// the cut, and the next capture is clean; two handles share the budget.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "api_fixture.h"
#include "orvel_virtual/capture.h"
#include "support/api_settings.h"
#include "support/ground_truth.h"

namespace {

namespace ov = orvel_virtual;
using test_support::extent;

constexpr uint64_t mib = uint64_t(1) << 20;

// Restores the library's default budget at the end of the scope.
struct budget_guard {
    ~budget_guard() { EXPECT_EQ(orvelapi_set_memory_limit(0), OK); }
};

orvelapi_settings_t settings(uint64_t depth) { return test_support::api_settings(depth, depth / 2, 100'000'000); }

// A change every 1 to 6 samples on every channel: about 3 MiB of stores per
// 200 000 samples of 54 channels.
std::string busy(unsigned channels, unsigned seed) {
    return "0-" + std::to_string(channels - 1) + "=random:" + std::to_string(seed) + ",1,6";
}

bool wait_ended(void* h) {
    bool done = false, ready = false;
    return api_test::eventually(
        [&] {
            return orvelapi_get_ready_flag(h, &ready) == OK && ready &&
                   (orvelapi_get_last_error(h) != OK || (orvelapi_get_capture_done_flag(h, &done) == OK && done));
        },
        std::chrono::seconds(60));
}

std::string last_error_text(void* h) {
    char text[1024] = {};
    EXPECT_EQ(orvelapi_get_last_error_text(h, text, sizeof text), OK);
    return text;
}

// The capture on `h` ended at the budget: its code, its flag, its text (the
// budget and the samples kept), and stores equal to the truth up to the cut.
void expect_budget_ending(void* h, ov::instrument& inst, uint64_t budget, uint64_t depth) {
    EXPECT_EQ(orvelapi_get_last_error(h), MEMORY_BUDGET_REACHED);
    bool done = false;
    EXPECT_EQ(orvelapi_get_capture_done_flag(h, &done), OK);
    EXPECT_TRUE(done) << "the stores hold a trimmed capture";
    uint64_t total = 0, post = 0;
    ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, depth);
    const std::string text = last_error_text(h);
    EXPECT_NE(text.find("1017 MEMORY_BUDGET_REACHED"), std::string::npos) << text;
    EXPECT_NE(text.find("host memory budget of " + std::to_string(budget / mib) + ".0 MiB"), std::string::npos) << text;
    EXPECT_NE(text.find(": " + std::to_string(total) + " samples kept of " + std::to_string(depth)), std::string::npos)
        << text;
    const auto truth = ov::last_run(inst);
    ASSERT_TRUE(truth);
    EXPECT_EQ(
        test_support::compare_capture(h, *truth, settings(depth), {extent::trimmed, test_support::every_channel(54)}),
        "");
}

TEST(ApiMemory, ExportsRefuseNullOutputsAndKeepTheLimitSet) {
    budget_guard restore;
    struct row {
        const char* name;
        ihwapi_err_code_t got, want;
    };
    const row rows[] = {
        {"get limit, null", orvelapi_get_memory_limit(nullptr), INVALID_ARGUMENT},
        {"get use, null", orvelapi_get_memory_use(nullptr), INVALID_ARGUMENT},
        {"set 0 (default)", orvelapi_set_memory_limit(0), OK},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

    uint64_t by_default = 0;
    ASSERT_EQ(orvelapi_get_memory_limit(&by_default), OK);
    EXPECT_GT(by_default, 64 * mib) << "the default a launch would apply, derived from the machine";
    ASSERT_EQ(orvelapi_set_memory_limit(123 * mib), OK);
    uint64_t limit = 0;
    ASSERT_EQ(orvelapi_get_memory_limit(&limit), OK);
    EXPECT_EQ(limit, 123 * mib);
    ASSERT_EQ(orvelapi_set_memory_limit(0), OK);
    ASSERT_EQ(orvelapi_get_memory_limit(&limit), OK);
    EXPECT_EQ(limit, by_default);

    // Every handle's stores are counted.
    uint64_t before = 0, with_handle = 0;
    ASSERT_EQ(orvelapi_get_memory_use(&before), OK);
    {
        api_test::handle h(ORVEL_L);
        ASSERT_EQ(orvelapi_get_memory_use(&with_handle), OK);
    }
    EXPECT_GT(with_handle, before);
}

class ApiMemoryCapture : public api_test::bench_fixture {};

TEST_F(ApiMemoryCapture, SettingTheLimitDuringACaptureIsBusy) {
    budget_guard restore;
    ASSERT_EQ(orvelapi_set_memory_limit(200 * mib), OK);
    auto inst = bench->attach(api_test::serial(ORVEL_S, 1));
    ov::set_signals(*inst, "0-17=low");  // the trigger never comes: the capture waits
    api_test::handle h(ORVEL_S);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, settings(100'000)), OK);
    bool triggered = true;
    ASSERT_TRUE(api_test::eventually([&] {
        bool armed = false;
        return orvelapi_get_armed_flag(h, &armed) == OK && armed;
    }));
    EXPECT_EQ(orvelapi_set_memory_limit(4 * mib), BUSY);
    uint64_t limit = 0;
    EXPECT_EQ(orvelapi_get_memory_limit(&limit), OK);
    EXPECT_EQ(limit, 200 * mib) << "the limit in force stays";
    EXPECT_EQ(orvelapi_request_abort(h), OK);
    ASSERT_TRUE(wait_ended(h));
    EXPECT_EQ(orvelapi_get_triggered_flag(h, &triggered), OK);
    EXPECT_FALSE(triggered);
    EXPECT_EQ(orvelapi_set_memory_limit(4 * mib), OK) << "between captures";
}

TEST_F(ApiMemoryCapture, BudgetEndsTheCaptureTrimmedToTheTruthAndTheNextOneIsClean) {
    budget_guard restore;
    constexpr uint64_t budget = 4 * mib, depth = 20'000'000;
    ASSERT_EQ(orvelapi_set_memory_limit(budget), OK);
    auto inst = bench->attach(api_test::serial(ORVEL_L, 1));
    ov::set_signals(*inst, busy(54, 3));
    api_test::handle h(ORVEL_L);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 2}, {TRG_NOTRIG, -1}, settings(depth)), OK);
    ASSERT_TRUE(wait_ended(h));
    expect_budget_ending(h, *inst, budget, depth);

    // The next capture, within the budget, is whole and clean.
    ASSERT_EQ(orvelapi_set_memory_limit(0), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 2}, {TRG_NOTRIG, -1}, settings(200'000)), OK);
    ASSERT_TRUE(wait_ended(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK);
    const auto truth = ov::last_run(*inst);
    ASSERT_TRUE(truth);
    EXPECT_EQ(
        test_support::compare_capture(h, *truth, settings(200'000), {extent::whole, test_support::every_channel(54)}),
        "");
}

TEST_F(ApiMemoryCapture, TwoHandlesShareTheBudgetAndBothEndAtIt) {
    budget_guard restore;
    constexpr uint64_t budget = 6 * mib, depth = 20'000'000;
    ASSERT_EQ(orvelapi_set_memory_limit(budget), OK);
    auto a = bench->attach(api_test::serial(ORVEL_L, 1));
    auto b = bench->attach(api_test::serial(ORVEL_L, 2));
    ov::set_signals(*a, busy(54, 5));
    ov::set_signals(*b, busy(54, 6));
    api_test::handle ha(ORVEL_L), hb(ORVEL_L);
    ASSERT_EQ(orvelapi_device_open_first(ha), OK);
    ASSERT_EQ(orvelapi_device_open_first(hb), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(ha, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1}, settings(depth)), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(hb, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1}, settings(depth)), OK);
    ASSERT_TRUE(wait_ended(ha));
    ASSERT_TRUE(wait_ended(hb));
    uint64_t total_a = 0, total_b = 0, post = 0;
    ASSERT_EQ(orvelapi_get_available_samples(ha, &total_a, &post), OK);
    ASSERT_EQ(orvelapi_get_available_samples(hb, &total_b, &post), OK);
    // Each alone would reach the budget: together they hold it once.
    uint64_t held = 0;
    ASSERT_EQ(orvelapi_get_memory_use(&held), OK);
    EXPECT_LT(held, budget + budget / 2) << "samples kept: " << total_a << " and " << total_b;
    for (auto [h, inst, name] : {std::tuple{(void*)ha, a, "a"}, std::tuple{(void*)hb, b, "b"}}) {
        SCOPED_TRACE(std::string("instrument ") + name);
        expect_budget_ending(h, *inst, budget, depth);
    }
}

}  // namespace
