// Load: two handles capture at once from two 54-channel instruments at the
// highest sampling clock, with a busy random signal on every channel, round
// after round with every kind of simple trigger; each capture equals the
// instrument's ground truth on all 54 channels, sample for sample.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/instrument.h"
#include "orvel_virtual/types.h"
#include "support/api_settings.h"
#include "support/eventually.h"
#include "support/ground_truth.h"
#include "support/virtual_checks.h"

namespace {

namespace ov = orvel_virtual;

constexpr unsigned channels = 54;
// The trigger engines' base clock, 250 MHz: the fastest the instrument samples.
constexpr uint32_t full_rate = 250'000'000;
// The core keeps a pre-trigger part of 10 000 samples here (both trigger
// engines are in their default mode); the capture is mostly post-trigger.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs the streams about twenty times slower: a quarter of
// the depth takes the same paths.
constexpr uint64_t depth = 1'000'000;
constexpr uint64_t post = 750'000;
#else
constexpr uint64_t depth = 4'000'000;
constexpr uint64_t post = 3'000'000;
#endif
// A hang guard, not a measure: a capture of this size ends within seconds in
// release builds and within a minute under ThreadSanitizer on a loaded
// machine.
constexpr std::chrono::minutes capture_bound{5};

orvelapi_settings_t full_rate_settings(bool trigger_out_polarity) {
    return test_support::api_settings(depth, post, full_rate, trigger_out_polarity);
}

// Changes every 4 to 100 samples on each channel (about 19 000 per channel
// per million samples), and a slower random signal on the external input.
std::string busy_signals(unsigned seed) {
    return "0-53=random:" + std::to_string(seed) + ",4,100; ext=random:" + std::to_string(seed + 100) + ",50,5000";
}

struct capture_plan {
    orvelapi_trigger_description_t trigger;
    orvelapi_trigger_description_t trigger_b;
    // The trigger output follows the external input's polarity.
    bool trigger_out_polarity = true;
};

std::string describe(const capture_plan& p) {
    return "trigger (" + std::to_string(int(p.trigger.type)) + ", " + std::to_string(int(p.trigger.channel)) +
           "), trigger_b (" + std::to_string(int(p.trigger_b.type)) + ", " + std::to_string(int(p.trigger_b.channel)) +
           ")";
}

// One round: what each of the two handles captures at the same time.
struct round_plan {
    capture_plan a, b;
};

const round_plan rounds[] = {
    {{{TRG_RISING, 3}, {TRG_NOTRIG, -1}}, {{TRG_FALLING, 11}, {TRG_NOTRIG, -1}}},
    {{{TRG_CHANGE, -1}, {TRG_NOTRIG, -1}}, {{TRG_RISING, 0}, {TRG_FALLING, 17}}},
    {{{TRG_EXT_RISING, -1}, {TRG_NOTRIG, -1}, true}, {{TRG_NOTRIG, -1}, {TRG_NOTRIG, -1}}},
    {{{TRG_FALLING, 17}, {TRG_CHANGE, 9}}, {{TRG_EXT_FALLING, -1}, {TRG_NOTRIG, -1}, false}},
};

// One handle on one instrument, freed at the end of the scope. Stations are
// opened in bus order: every instrument's USB3 bridges carry the same serial
// numbers, and an instrument gets its own only while those listed before it
// are held (docs/soak.md, "Several instruments").
struct station {
    const std::string serial;
    ov::instrument_ptr inst;
    void* h = nullptr;

    station(ov::bench& bench, unsigned n) : serial(ov::make_serial(ov::model_l, n)), inst(bench.attach(serial)) {
        EXPECT_EQ(orvelapi_create_new_handle(&h, ORVEL_L), OK);
        std::vector<char> serial_text(serial.c_str(), serial.c_str() + serial.size() + 1);
        char product[] = "ORVEL-L";
        EXPECT_EQ(orvelapi_device_open(h, orvelapi_descriptor_t{serial_text.data(), product}), OK) << serial;
    }
    ~station() { orvelapi_free(h); }
    station(const station&) = delete;
    station& operator=(const station&) = delete;
};

// Waits for the end of the capture; "" when it ended normally.
std::string wait_capture(void* h) {
    bool done = false, ready = false;
    const bool ended = test_support::eventually(
        [&] {
            if (orvelapi_get_last_error(h) != OK) return true;
            return orvelapi_get_capture_done_flag(h, &done) == OK && done && orvelapi_get_ready_flag(h, &ready) == OK &&
                   ready;
        },
        capture_bound);
    if (!ended) return "the capture did not end within the bound";
    if (const auto e = orvelapi_get_last_error(h); e != OK) {
        char text[512] = {};
        orvelapi_get_last_error_text(h, text, sizeof text);
        return "the capture failed with " + std::to_string(int(e)) + ": " + text;
    }
    return {};
}

// Waits for the capture of `s`, made with `settings`, and compares every
// channel with the ground truth; the failure, if any, goes to `error`.
void finish(station& s, const orvelapi_settings_t& settings, std::string& error, uint64_t& changes) {
    error = wait_capture(s.h);
    if (!error.empty()) return;
    const auto truth = ov::last_run(*s.inst);
    if (!truth) {
        error = "the instrument has no run";
        return;
    }
    error = test_support::compare_capture(
        s.h, *truth, settings, {test_support::extent::whole, test_support::every_channel(channels)}, &changes);
}

class Load : public ::testing::Test {
protected:
    test_support::checked_bench bench;
};

TEST_F(Load, TwoInstrumentsAtFullRateEqualTheGroundTruthRoundAfterRound) {
    {
        station a(*bench, 1), b(*bench, 2);
        ASSERT_FALSE(HasFailure());
        unsigned seed = 1;
        for (const auto& round : rounds) {
            SCOPED_TRACE("a: " + describe(round.a) + "; b: " + describe(round.b));
            ov::set_signals(*a.inst, busy_signals(seed++));
            ov::set_signals(*b.inst, busy_signals(seed++));
            const orvelapi_settings_t settings_a = full_rate_settings(round.a.trigger_out_polarity);
            const orvelapi_settings_t settings_b = full_rate_settings(round.b.trigger_out_polarity);
            ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(a.h, round.a.trigger, round.a.trigger_b, settings_a),
                      OK);
            ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(b.h, round.b.trigger, round.b.trigger_b, settings_b),
                      OK);
            // Each capture is awaited and checked on its own thread, so one
            // handle's transitions are read while the other may still stream.
            std::string error_a, error_b;
            uint64_t changes_a = 0, changes_b = 0;
            std::thread check_a([&] { finish(a, settings_a, error_a, changes_a); });
            finish(b, settings_b, error_b, changes_b);
            check_a.join();
            EXPECT_EQ(error_a, "") << "instrument a";
            EXPECT_EQ(error_b, "") << "instrument b";
            // The signals are busy: each capture holds a real load of changes.
            EXPECT_GT(changes_a, channels * depth / 100);
            EXPECT_GT(changes_b, channels * depth / 100);
            if (HasFailure()) break;
        }
    }
    // Both handles are freed: nothing is left open in the USB stand-ins.
    EXPECT_EQ(bench->resources().usb_handles, 0u);
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

}  // namespace
