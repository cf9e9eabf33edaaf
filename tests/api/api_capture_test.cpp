// Captures through the C interface on the virtual instrument: transitions
// read with orvelapi_trs_* equal the ground truth around the trigger, the
// flags come in order, aborts and overflows end with their codes, and a
// handle freed during a capture or two handles capturing at once stay clean.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api_fixture.h"
#include "orvel_virtual/capture.h"
#include "support/api_settings.h"
#include "support/ground_truth.h"

namespace {

namespace ov = orvel_virtual;
using test_support::extent;
using test_support::reading;

// By default a capture is 200000 samples deep with 100000 after the trigger; every test passes the
// same third argument to api_settings.
orvelapi_settings_t settings(uint64_t depth = 200'000, uint64_t post = 100'000) {
    return test_support::api_settings(depth, post, 100'000'000);
}

// Random edges on every channel, so each trigger kind finds one soon.
std::string busy_signals(unsigned channels, unsigned seed) {
    // For 18 channels and seed 5 this builds "0-17=random:5,500,4000"; channels must be at least
    // 1, because an unsigned 0 would wrap channels - 1 to the largest value.
    return "0-" + std::to_string(channels - 1) + "=random:" + std::to_string(seed) + ",500,4000";
}

// Returns true as soon as the last error is not OK, so every caller checks orvelapi_get_last_error
// afterwards; otherwise it needs both the done and the ready flag, and it returns false after 60
// seconds.
bool wait_done(void* h) {
    bool done = false, ready = false;
    return api_test::eventually(
        [&] {
            if (orvelapi_get_last_error(h) != OK) return true;
            return orvelapi_get_capture_done_flag(h, &done) == OK && done && orvelapi_get_ready_flag(h, &ready) == OK &&
                   ready;
        },
        std::chrono::seconds(60));
}

// channel is -1 for the kinds that watch no single channel.
struct trigger_case {
    const char* name;
    orvelapi_trigger_type_t type;
    int8_t channel;
};

struct model_case {
    orvelapi_model_t model;
    unsigned channels;
};

class ApiCapture : public api_test::bench_fixture,
                   public ::testing::WithParamInterface<std::tuple<model_case, trigger_case>> {};

TEST_P(ApiCapture, TransitionsEqualTheGroundTruthAroundTheTrigger) {
    const auto [m, trig] = GetParam();
    // The instrument is attached before the handle is made, so orvelapi_device_open_first finds
    // it.
    auto inst = bench->attach(api_test::serial(m.model, 1));
    ov::set_signals(*inst, busy_signals(m.channels, unsigned(trig.type) + m.channels));
    api_test::handle h(m.model);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);

    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {trig.type, trig.channel}, {TRG_NOTRIG, -1}, settings()),
              OK);
    // Starting at true means the expectation below passes only if the call really writes false.
    bool ready = true;
    EXPECT_EQ(orvelapi_get_ready_flag(h, &ready), OK);
    EXPECT_FALSE(ready) << "ready must be false from the launch until the capture has ended";
    // wait_done also returns on an error, which the next assertion separates from a clean end.
    ASSERT_TRUE(wait_done(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK);
    bool config_done = false, triggered = false;
    EXPECT_EQ(orvelapi_get_config_done_flag(h, &config_done), OK);
    EXPECT_EQ(orvelapi_get_triggered_flag(h, &triggered), OK);
    EXPECT_TRUE(config_done && triggered);

    // The virtual instrument's record of the run is the reference; its trigger must be set for the
    // edge checks below.
    const auto truth = ov::last_run(*inst);
    ASSERT_TRUE(truth && truth->trigger);
    // Read as the C example reads: record after record while one follows.
    const test_support::comparison what{
        extent::whole, {0u, 3u, 17u, m.channels / 2, m.channels - 1}, reading::one_by_one};
    EXPECT_EQ(test_support::compare_capture(h, *truth, settings(), what), "");
    // Only the edge kinds name a channel; TRG_CHANGE and TRG_NOTRIG carry -1.
    if (trig.type == TRG_RISING || trig.type == TRG_FALLING) {
        // The trigger channel has its edge exactly at the trigger position.
        EXPECT_EQ(truth->level_at(unsigned(trig.channel), *truth->trigger), trig.type == TRG_RISING);
        // The sample just before the trigger must hold the opposite level, which proves the edge
        // falls exactly on the trigger position.
        EXPECT_NE(truth->level_at(unsigned(trig.channel), *truth->trigger - 1), trig.type == TRG_RISING);
    }
}

// Three models times four kinds give twelve tests.
INSTANTIATE_TEST_SUITE_P(
    ModelsAndKinds, ApiCapture,
    ::testing::Combine(::testing::Values(model_case{ORVEL_S, 18}, model_case{ORVEL_M, 36}, model_case{ORVEL_L, 54}),
                       ::testing::Values(trigger_case{"rising", TRG_RISING, 3}, trigger_case{"falling", TRG_FALLING, 5},
                                         trigger_case{"change", TRG_CHANGE, -1}, trigger_case{"none", TRG_NOTRIG, -1})),
    [](const auto& param_info) {
        // Names such as "36ch_rising" come from the channel count and the kind's name.
        return std::to_string(int(std::get<0>(param_info.param).channels)) + "ch_" + std::get<1>(param_info.param).name;
    });

struct samples_case {
    const char* name;
    orvelapi_model_t model;
    unsigned channels;
    uint64_t depth, post;
    orvelapi_trigger_description_t trigger;
};

class ApiAvailableSamples : public api_test::bench_fixture, public ::testing::WithParamInterface<samples_case> {};

// The post-trigger count is what the stores hold from the trigger position
// on, while the capture streams and once it is done: never the groups' own
// counts, which run ahead by whole records and by records not yet stored.
TEST_P(ApiAvailableSamples, PostTriggerCountIsWhatTheStoresHold) {
    const samples_case c = GetParam();
    auto inst = bench->attach(api_test::serial(c.model, 1));
    ov::set_signals(*inst, busy_signals(c.channels, 11));
    api_test::handle h(c.model);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, c.trigger, {TRG_NOTRIG, -1}, settings(c.depth, c.post)),
              OK);
    uint64_t total = 0, post = 0;
    bool done = false;
    ASSERT_TRUE(api_test::eventually(
        [&] {
            // Polled while the capture streams, so the post-trigger count is checked against the
            // total at every step, not only at the end.
            EXPECT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
            EXPECT_LE(post, total);
            // Stops on either an error or the done flag; the assertion after the loop tells the
            // two apart.
            return orvelapi_get_last_error(h) != OK || (orvelapi_get_capture_done_flag(h, &done) == OK && done);
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(orvelapi_get_last_error(h), OK);
    int64_t position = -1;
    ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
    ASSERT_EQ(orvelapi_get_trigger_position(h, &position), OK);
    // Once done, the total is exactly the requested depth.
    EXPECT_EQ(total, c.depth);
    // With a depth of 1000000 and the trigger at 100000, post must be 900000.
    EXPECT_EQ(post, total - uint64_t(position)) << "position " << position;
}

// The cases span a depth of only 10 samples without a trigger, a deep capture on a rising edge,
// and a middle one on any change.
INSTANTIATE_TEST_SUITE_P(
    Depths, ApiAvailableSamples,
    ::testing::Values(samples_case{"depth_10", ORVEL_S, 18, 10, 5, {TRG_NOTRIG, -1}},
                      samples_case{"depth_1M_rising", ORVEL_L, 54, 1'000'000, 900'000, {TRG_RISING, 3}},
                      samples_case{"depth_200k_change", ORVEL_M, 36, 200'000, 100'000, {TRG_CHANGE, -1}}),
    [](const auto& p) { return std::string(p.param.name); });

class ApiCaptureFaults : public api_test::bench_fixture {};

TEST_F(ApiCaptureFaults, AbortWhileWaitingForTheTriggerEndsWith1008) {
    auto inst = bench->attach(api_test::serial(ORVEL_M, 1));
    auto options = ov::get_capture_options(*inst);
    // The instrument never triggers, so the capture stays waiting until it is aborted.
    options.never_trigger = true;
    ov::set_capture_options(*inst, options);
    api_test::handle h(ORVEL_M);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 0}, {TRG_NOTRIG, -1}, settings()), OK);
    // Still untriggered after 300 ms, which shows the capture is waiting when the second launch
    // and the abort arrive.
    ASSERT_TRUE(ov::wait_triggered(*inst, std::chrono::milliseconds(300)) == false);
    // A second launch while this one runs is refused and leaves it alone.
    EXPECT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 0}, {TRG_NOTRIG, -1}, settings()), BUSY);
    ASSERT_EQ(orvelapi_request_abort(h), OK);
    bool ready = false;
    // Ready comes back only once the aborted capture has wound down.
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
    EXPECT_EQ(orvelapi_get_last_error(h), ABORTED);
    // A second read returns the same code, so reading does not clear the error.
    EXPECT_EQ(orvelapi_get_last_error(h), ABORTED) << "reading keeps the error";
}

TEST_F(ApiCaptureFaults, OverflowEndsWith1013WithTheCaptureDoneAndItsData) {
    auto inst = bench->attach(api_test::serial(ORVEL_L, 1));
    ov::set_signals(*inst, busy_signals(54, 3));
    auto options = ov::get_capture_options(*inst);
    // The instrument reports an overflow during the run.
    options.overflow = true;
    ov::set_capture_options(*inst, options);
    api_test::handle h(ORVEL_L);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1},
                                                         settings(4'000'000, 3'000'000)),
              OK);
    bool ready = false;
    // Waits on the ready flag, not on wait_done, so the end is observed whatever the error.
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; },
                                     std::chrono::seconds(60)));
    // The overflow shows up as NO_DATA in the last error.
    EXPECT_EQ(orvelapi_get_last_error(h), NO_DATA);
    bool done = false;
    EXPECT_EQ(orvelapi_get_capture_done_flag(h, &done), OK);
    // The capture still counts as done despite the error.
    EXPECT_TRUE(done);
    // The data received before the overflow stays readable.
    uint64_t total = 0, post = 0;
    ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
    EXPECT_GT(total, 0u);
}

TEST_F(ApiCaptureFaults, FreeDuringACaptureJoinsEverything) {
    auto inst = bench->attach(api_test::serial(ORVEL_L, 1));
    ov::set_signals(*inst, busy_signals(54, 8));
    // A raw handle is used because the test frees it itself while the capture runs.
    void* h = nullptr;
    ASSERT_EQ(orvelapi_create_new_handle(&h, ORVEL_L), OK);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1},
                                                         settings(20'000'000, 18'000'000)),
              OK);
    // Waiting for the trigger makes sure data is streaming when the handle is freed.
    ASSERT_TRUE(ov::wait_triggered(*inst, std::chrono::seconds(20)));
    EXPECT_EQ(orvelapi_free(h), OK);
    // After the free, no USB or bridge handle may remain open.
    EXPECT_EQ(bench->resources().usb_handles, 0u);
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

// orvelapi_trs_get_block returns what as many orvelapi_trs_get_next calls
// would: right after a rewind that starts with the record at the start.
TEST_F(ApiCaptureFaults, ABlockAfterARewindStartsWithTheRecordAtTheStart) {
    auto inst = bench->attach(api_test::serial(ORVEL_S, 1));
    ov::set_signals(*inst, busy_signals(18, 5));
    api_test::handle h(ORVEL_S);
    std::vector<orvelapi_trs_t> block(4);
    // The start value 99 shows that the call really wrote zero.
    uint32_t written = 99;
    // Reset and block read run before any device is opened, on an empty store.
    ASSERT_EQ(orvelapi_trs_reset(h, 0), OK);
    ASSERT_EQ(orvelapi_trs_get_block(h, 0, block.data(), uint32_t(block.size()), &written), OK);
    EXPECT_EQ(written, 0u) << "an empty store gives nothing";
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1}, settings()), OK);
    ASSERT_TRUE(wait_done(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK);

    std::vector<orvelapi_trs_t> per_call;
    // The record-by-record reading is the reference that the block readings must match.
    ASSERT_EQ(test_support::read_channel(h, 0, per_call, reading::one_by_one), "");
    ASSERT_GT(per_call.size(), 10u);
    // The first record sits at sample 0, so a rewind starts at the start.
    ASSERT_EQ(uint64_t{per_call[0].sample_index}, 0u);
    // The records are packed: their fields are compared as copies.
    for (const uint32_t capacity : {1u, 7u, 100000u}) {
        SCOPED_TRACE("blocks of " + std::to_string(capacity));
        block.assign(capacity, orvelapi_trs_t{});
        std::vector<orvelapi_trs_t> in_blocks;
        ASSERT_EQ(orvelapi_trs_reset(h, 0), OK);
        do {
            ASSERT_EQ(orvelapi_trs_get_block(h, 0, block.data(), capacity, &written), OK);
            // Only the first written records of the block are new; the rest hold older values.
            in_blocks.insert(in_blocks.end(), block.begin(), block.begin() + written);
        } while (written == capacity);
        ASSERT_EQ(in_blocks.size(), per_call.size());
        for (std::size_t i = 0; i < per_call.size(); ++i) {
            EXPECT_EQ(uint64_t{in_blocks[i].sample_index}, uint64_t{per_call[i].sample_index}) << i;
            EXPECT_EQ(uint8_t{in_blocks[i].value}, uint8_t{per_call[i].value}) << i;
        }
    }
    // From a target sample on: the first record at or after it, as
    // orvelapi_trs_get_next finds it.
    const uint64_t target = per_call[5].sample_index;
    orvelapi_trs_t next{};
    ASSERT_EQ(orvelapi_trs_before(h, 0, target), OK);
    ASSERT_EQ(orvelapi_trs_get_next(h, 0, &next), OK);
    // Positioned again before the block read, since the orvelapi_trs_get_next call above moved
    // past the target.
    ASSERT_EQ(orvelapi_trs_before(h, 0, target), OK);
    ASSERT_EQ(orvelapi_trs_get_block(h, 0, block.data(), 1, &written), OK);
    ASSERT_EQ(written, 1u);
    EXPECT_EQ(uint64_t{block[0].sample_index}, uint64_t{next.sample_index});
    EXPECT_EQ(uint8_t{block[0].value}, uint8_t{next.value});
}

TEST_F(ApiCaptureFaults, TwoHandlesOnTwoInstrumentsCaptureAtOnce) {
    // Two serials make two separate instruments, and the different seeds below give them different
    // signals.
    auto a = bench->attach(api_test::serial(ORVEL_L, 1));
    auto b = bench->attach(api_test::serial(ORVEL_L, 2));
    ov::set_signals(*a, busy_signals(54, 21));
    ov::set_signals(*b, busy_signals(54, 22));
    api_test::handle ha(ORVEL_L), hb(ORVEL_L);
    ASSERT_EQ(orvelapi_device_open_first(ha), OK);
    ASSERT_EQ(orvelapi_device_open_first(hb), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(ha, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, settings()), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(hb, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, settings()), OK);
    ASSERT_TRUE(wait_done(ha));
    ASSERT_TRUE(wait_done(hb));
    ASSERT_EQ(orvelapi_get_last_error(ha), OK);
    ASSERT_EQ(orvelapi_get_last_error(hb), OK);
    // Each handle is checked against its own instrument's record, on channels 1 and 40.
    for (auto [h, inst, name] : {std::tuple{(void*)ha, a, "a"}, std::tuple{(void*)hb, b, "b"}}) {
        SCOPED_TRACE(std::string("instrument ") + name);
        const auto truth = ov::last_run(*inst);
        ASSERT_TRUE(truth);
        EXPECT_EQ(test_support::compare_capture(h, *truth, settings(), {extent::whole, {1u, 40u}}), "");
    }
}

}  // namespace
