// Captures started on the device core and run on the virtual instrument, from
// the configuration to the last transition in the stores: ground truth sample
// for sample, the trigger position, the status texts and flags, and every way
// a capture can end short of its depth.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture_setup.h"
#include "engine/engine.h"
#include "features/flexitrig/fxt_step.h"
#include "support/store_history.h"

namespace {

using namespace capture_test;
using orvel::config;
using test_support::history;
using test_support::read_history;
using test_support::truth_history;

constexpr uint32_t s_clk = 100000000;

void start_capture(rig& r, const config& cfg) {
    r.core->set_config(cfg);
    r.statuses.clear();
    r.clear_triggers();
    r.core->start();
}

// Waits until the status reaches `value` (or the capture ended); true when it did.
bool wait_status(rig& r, uint8_t value) {
    return eventually([&] { return r.statuses.saw(value) || !r.core->capture_pending(); }, capture_guard) &&
           r.statuses.saw(value);
}

// Waits until a status text begins with `prefix` (or the capture ended).
bool wait_text(rig& r, const std::string& prefix) {
    auto seen = [&] {
        for (const auto& t : r.statuses.texts())
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    };
    return eventually([&] { return seen() || !r.core->capture_pending(); }, capture_guard) && seen();
}

void set_options(rig& r, const std::function<void(orvel_virtual::capture_options&)>& change) {
    auto o = orvel_virtual::get_capture_options(*r.inst);
    change(o);
    orvel_virtual::set_capture_options(*r.inst, o);
}

// Slow lines: long captures that do not fill the memory of the machine.
sig::signal_set quiet_signals(unsigned channels) {
    sig::signal_set s;
    for (unsigned c = 0; c < channels; ++c) s.channels.push_back(sig::random_edges(c + 1, 2000, 20000));
    s.external = sig::random_edges(77, 2000, 20000);
    return s;
}

// Every channel's store against what the instrument carried over the window
// of the capture, and the trigger where the instrument put it.
void expect_stores_match_truth(rig& r, int64_t pre, int64_t post, std::optional<uint8_t> trigger_level) {
    const auto truth = orvel_virtual::last_run(*r.inst);
    ASSERT_TRUE(truth && truth->trigger);
    const auto positions = r.triggers();
    ASSERT_EQ(positions.size(), 1u);
    const int64_t position = positions.front();
    EXPECT_LE(position, pre);
    EXPECT_GT(position, pre - 200);
    const uint64_t start = *truth->trigger - uint64_t(position);  // instrument sample of capture sample 0
    for (unsigned c = 0; c < channels_of(r.model); ++c)
        ASSERT_EQ(read_history(r.manager, c), truth_history(*truth, c, start, pre + post)) << "channel " << c;
    if (trigger_level) {
        const history h = read_history(r.manager, trigger_channel);
        const auto at =
            std::find_if(h.changes.begin(), h.changes.end(), [&](const auto& ch) { return ch.first == position; });
        ASSERT_NE(at, h.changes.end()) << "no change of the trigger channel at the trigger position " << position;
        if (*trigger_level <= 1) {
            EXPECT_EQ(at->second, *trigger_level);
        }
    }
}

struct kind_case {
    hw::model_t model;
    trigger_kind kind;
};

class CaptureProcedureTrigger : public ::testing::TestWithParam<kind_case> {};

TEST_P(CaptureProcedureTrigger, StoresEqualTheGroundTruthAroundTheTrigger) {
    const kind_case c = GetParam();
    rig r(c.model);
    orvel_virtual::set_signals(*r.inst, busy_signals(channels_of(c.model), unsigned(c.kind) + 3));
    r.core->open(r.serial);
    // Both engines flexible (the default): 5 % of the depth, at most 10000
    // samples, before the trigger.
    start_capture(r, capture_config(r, s_clk, 60000, 60000, c.kind));
    ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();

    auto& proc = r.core->capture_proc();
    EXPECT_TRUE(proc.config_done());
    EXPECT_TRUE(proc.triggered());
    EXPECT_TRUE(proc.capture_done());
    EXPECT_EQ(r.core->progress().get(), 100);
    EXPECT_TRUE(r.core->is_ready());
    const auto sent = r.firmware().settings();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->post_trig_depth, 57000u);
    EXPECT_EQ(sent->groups.back().trig_order, 3);  // the master group, flexible engines
    EXPECT_EQ(r.firmware().run_flags().back(), 0);

    std::optional<uint8_t> level;
    if (c.kind == trigger_kind::rising) level = 1;
    if (c.kind == trigger_kind::falling) level = 0;
    if (c.kind == trigger_kind::change) level = 2;  // either level
    expect_stores_match_truth(r, 3000, 57000, level);
}

std::vector<kind_case> kind_cases() {
    std::vector<kind_case> out;
    for (auto m : {hw::model_t::ORVEL_S, hw::model_t::ORVEL_M, hw::model_t::ORVEL_L})
        for (auto k : {trigger_kind::rising, trigger_kind::falling, trigger_kind::change, trigger_kind::ext_rising,
                       trigger_kind::ext_falling})
            out.push_back({m, k});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CaptureProcedureTrigger, ::testing::ValuesIn(kind_cases()),
                         [](const ::testing::TestParamInfo<kind_case>& p) {
                             return std::to_string(channels_of(p.param.model) / 18) + "_groups_" +
                                    name_of(p.param.kind);
                         });

TEST(CaptureProcedure, StatusTextsAndFlagsInOrder) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, busy_signals(54, 11));
    r.core->open(r.serial);
    r.fixed_clock_engines();
    // Depth = post-trigger depth: a tenth goes before the trigger, and the
    // countdown starts at 100000 x 1000 / 100 MHz + 100 = 101 ms.
    start_capture(r, capture_config(r, s_clk, 1000000, 1000000));
    ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();
    const std::vector<std::pair<uint8_t, std::string>> expected{
        {2, "Preparing"},
        {2, "Pre-trigger buffering (0.1s)"},
        {2, "Pre-trigger buffering (0.0s)"},
        {4, "Waiting trigger"},
        {5, "Trigg'd, collecting samples"},
        {8, "Streaming"},
        {1, ""},
    };
    EXPECT_EQ(r.statuses.entries(), expected);
    EXPECT_EQ(r.firmware().settings()->post_trig_depth, 900000u);
    EXPECT_EQ(r.firmware().settings()->groups.back().trig_order, 0);
    EXPECT_EQ(r.core->progress().get(), 100);
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    EXPECT_GE(r.core->capture_proc().post_trig_samples(), 900000);
    expect_stores_match_truth(r, 100000, 900000, std::nullopt);
}

struct abort_case {
    const char* name;
    const char* at_text;  // abort once a status text begins with this
    bool never_trigger;
    uint64_t depth, post;
    bool capture_done;
};

class CaptureProcedureAbort : public ::testing::TestWithParam<abort_case> {};

TEST_P(CaptureProcedureAbort, EndsWithCodeEightAndFreesTheDevice) {
    const abort_case c = GetParam();
    rig r(hw::model_t::ORVEL_M);
    orvel_virtual::set_signals(*r.inst, quiet_signals(36));
    set_options(r, [&](auto& o) { o.never_trigger = c.never_trigger; });
    r.core->open(r.serial);
    r.fixed_clock_engines();
    start_capture(r, capture_config(r, s_clk, c.depth, c.post));
    ASSERT_TRUE(wait_text(r, c.at_text)) << r.core->status().message();
    r.core->abort();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
    EXPECT_EQ(r.core->capture_proc().capture_done(), c.capture_done);
    EXPECT_EQ(r.core->status().value(), 1);
    EXPECT_TRUE(r.core->is_ready());
    EXPECT_EQ(r.firmware().run_flags().back(), 0);
    // The next capture runs.
    set_options(r, [](auto& o) { o.never_trigger = false; });
    start_capture(r, capture_config(r, s_clk, 20000, 15000));
    EXPECT_EQ(r.wait_capture(), 0);
}

INSTANTIATE_TEST_SUITE_P(Phases, CaptureProcedureAbort,
                         ::testing::Values(
                             // 100 M pre-trigger samples at 100 MHz: a one-second countdown
                             abort_case{"countdown", "Pre-trigger buffering", false, 200000000, 100000000, false},
                             abort_case{"trigger_wait", "Waiting trigger", true, 20000, 10000, false},
                             abort_case{"streaming", "Streaming", false, 2000000000, 2000000000 - 10000, true}),
                         [](const ::testing::TestParamInfo<abort_case>& p) { return std::string(p.param.name); });

// Every channel ends as a capture of the common length ends: the ground
// truth up to the cut, no change at or after it, the level of the last
// sample kept.
TEST(CaptureProcedure, OverflowTrimsTheStoresToOneLength) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, busy_signals(54, 5));
    set_options(r, [](auto& o) { o.overflow = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 400000, 400000));
    EXPECT_EQ(r.wait_capture(), hw::error_code::no_data);
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    EXPECT_TRUE(r.core->capture_proc().overrun());
    const auto texts = r.statuses.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "memory overflow occured. Cleaning up invalid data...");
    EXPECT_EQ(texts.back(), "");
    const int64_t length = read_history(r.manager, 0).length;
    EXPECT_GT(length, 0);
    EXPECT_LT(length, 400000);
    EXPECT_EQ(r.manager.available_samples_count(), length);
    const auto truth = orvel_virtual::last_run(*r.inst);
    ASSERT_TRUE(truth && truth->trigger);
    const auto positions = r.triggers();
    ASSERT_EQ(positions.size(), 1u);
    const uint64_t start = *truth->trigger - uint64_t(positions.front());
    for (unsigned c = 0; c < 54; ++c)
        ASSERT_EQ(read_history(r.manager, c), truth_history(*truth, c, start, length)) << "channel " << c;
    EXPECT_TRUE(r.core->is_ready());
}

// With both engines flexible a depth of 1 keeps nothing after the trigger
// and a depth of 2 one sample: both still read the stream until every group
// holds the trigger sample, and end with their samples.
TEST(CaptureProcedure, DepthsOfOneAndTwoEndWithTheirSamples) {
    for (const uint64_t depth : {1u, 2u}) {
        SCOPED_TRACE(depth);
        rig r(hw::model_t::ORVEL_M);
        orvel_virtual::set_signals(*r.inst, busy_signals(36, 8));
        r.core->open(r.serial);
        start_capture(r, capture_config(r, s_clk, depth, depth));
        ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();
        EXPECT_TRUE(r.core->capture_proc().capture_done());
        EXPECT_EQ(r.core->progress().get(), 100);
        EXPECT_EQ(r.firmware().settings()->post_trig_depth, depth - 1);
        EXPECT_EQ(r.manager.available_samples_count(), int64_t(depth));
        expect_stores_match_truth(r, 1, int64_t(depth) - 1, std::nullopt);
    }
}

// The text of an hw::exception; empty for anything else.
std::string message_of(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const hw::exception& e) {
        return e.message();
    } catch (...) {
        return "";
    }
}

// A slow capture: the first bridge delivers nothing for its first five reads
// (half a second), with less than a block waiting, while the capture lasts
// 3 s at its clock of 10 kHz. Silence within the capture's duration is no
// fault, even past the margin of 200 ms: the capture ends complete.
TEST(CaptureProcedure, SilenceWithinTheCapturesDurationIsNoFault) {
    orvel::core_timing timing = quick_timing();
    timing.capture.no_data = 200ms;
    rig r(hw::model_t::ORVEL_M, 0, timing);
    orvel_virtual::set_signals(*r.inst, quiet_signals(36));
    orvel_virtual::bridge_faults quiet;
    quiet.timeout_reads = 5;
    r.inst->bridge(0).set_faults(quiet);
    r.core->open(r.serial);
    r.fixed_clock_engines();
    start_capture(r, capture_config(r, 10000, 30000, 20000));
    ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();
    EXPECT_EQ(r.inst->bridge(0).counters().read_timeouts, 5u);
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    expect_stores_match_truth(r, 10000, 20000, std::nullopt);
}

// A bridge silent from the trigger on, on a small sparse capture whose memory
// never holds a block: once the capture's duration and the margin have
// passed, the capture ends with no data, on a one-group instrument as on two
// groups (where the other group waits at the trigger for it), trimmed and
// with the instrument stopped.
class CaptureProcedureSilentBridge : public ::testing::TestWithParam<hw::model_t> {};

TEST_P(CaptureProcedureSilentBridge, EndsWithNoDataOnceTheCaptureHadItsTime) {
    orvel::core_timing timing = quick_timing();
    timing.capture.no_data = 300ms;
    rig r(GetParam(), 0, timing);
    orvel_virtual::set_signals(*r.inst, quiet_signals(channels_of(r.model)));
    orvel_virtual::bridge_faults silent;
    silent.timeout_reads = orvel_virtual::always;
    r.inst->bridge(0).set_faults(silent);
    r.core->open(r.serial);
    r.fixed_clock_engines();
    start_capture(r, capture_config(r, s_clk, 30000, 20000));
    // Far below the guard of a hang, far above the rule's 0.3 s.
    ASSERT_EQ(r.wait_capture(20s), hw::error_code::no_data) << r.core->status().message();
    EXPECT_GT(r.inst->bridge(0).counters().read_timeouts, 0u);
    const std::string text = message_of(r.core->thread_error().get());
    EXPECT_NE(text.find("group 0 delivered nothing"), std::string::npos) << text;
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    EXPECT_EQ(r.firmware().run_flags().back(), 0);
    EXPECT_TRUE(r.core->is_ready());
}

INSTANTIATE_TEST_SUITE_P(Models, CaptureProcedureSilentBridge,
                         ::testing::Values(hw::model_t::ORVEL_S, hw::model_t::ORVEL_M),
                         [](const ::testing::TestParamInfo<hw::model_t>& p) {
                             return p.param == hw::model_t::ORVEL_S ? std::string("one_group")
                                                                    : std::string("two_groups");
                         });

// The bytes of group g's stream that the capture window up to instrument
// sample `end` takes: the stream encoded again from the run's signals, up to
// the packet that holds sample end - 1.
uint64_t bytes_for_window(const orvel_virtual::run_truth& truth, unsigned groups, unsigned g, uint64_t end) {
    sig::scene s;
    s.groups = groups;
    s.channels = truth.signals.channels;
    s.external = truth.signals.external;
    s.skew.assign(truth.group_start.begin(), truth.group_start.end());
    sig::group_stream stream(s, g);
    stream.set_trigger(*truth.trigger);
    std::vector<uint8_t> packet(16);
    while (uint64_t(stream.start() + stream.samples_encoded()) < end && !stream.ended()) stream.read(packet);
    return stream.bytes_delivered();
}

// Each bridge is read for what the window needs and a margin: neither the
// whole of a doubling read nor a read issued while the last block is parsed
// goes far past the depth. The stores still hold the whole window.
TEST(CaptureProcedureReads, EachGroupReadsWhatItsWindowNeeds) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, busy_signals(54, 11));
    r.core->open(r.serial);
    r.fixed_clock_engines();
    const int64_t depth = 1500000, post = 1200000;
    start_capture(r, capture_config(r, s_clk, uint64_t(depth), uint64_t(post)));
    ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();
    expect_stores_match_truth(r, depth - post, post, std::nullopt);

    const auto truth = orvel_virtual::last_run(*r.inst);
    ASSERT_TRUE(truth && truth->trigger);
    const uint64_t end = *truth->trigger - uint64_t(r.triggers().front()) + uint64_t(depth);
    for (unsigned g = 0; g < 3; ++g) {
        const uint64_t needed = bytes_for_window(*truth, 3, g, end);
        const uint64_t read = r.inst->bridge(g).counters().bytes_read;
        EXPECT_GE(read, needed) << "group " << g;
        EXPECT_LE(read, needed + needed / 4 + 64 * 1024) << "group " << g << " needed " << needed;
    }
}

// Signals that turn busy late in the window: the bytes each group reads per
// sample at first promise far fewer bytes than the window takes. The short
// estimates only cost more reads: the stores hold the whole window.
TEST(CaptureProcedureReads, SignalsBusierLateInTheWindowAreReadToTheEnd) {
    rig r(hw::model_t::ORVEL_L);
    sig::signal_set s;
    // Per group a slow clock throughout and a channel busy from late on: a
    // samples packet costs as many bytes however many of its channels change.
    for (unsigned c = 0; c < 54; ++c) {
        if (c % 18 == 0)
            s.channels.push_back(sig::pwm(4 + c % 5, {2}, 700000 + 1000 * c));
        else if (c % 18 == 1)
            s.channels.push_back(sig::clock(200, 100, c));
        else
            s.channels.push_back(sig::constant(false));
    }
    s.channels[trigger_channel] = sig::clock(5000, 2500);
    s.external = sig::constant(false);
    orvel_virtual::set_signals(*r.inst, s);
    r.core->open(r.serial);
    r.fixed_clock_engines();
    const int64_t depth = 1200000, post = 1000000;
    start_capture(r, capture_config(r, s_clk, uint64_t(depth), uint64_t(post)));
    ASSERT_EQ(r.wait_capture(), 0) << r.core->status().message();
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    expect_stores_match_truth(r, depth - post, post, std::nullopt);
}

// The handle's trigger callback fails inside the parse job of the last group
// to report: the other groups wait for an instant that never comes until the
// capture releases them.
TEST(CaptureProcedure, ParseFailureFailsTheCapture) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, busy_signals(54, 9));
    r.core->open(r.serial);
    r.refuse_next_trigger = true;
    start_capture(r, capture_config(r, s_clk, 40000, 40000));
    EXPECT_EQ(r.wait_capture(), hw::error_code::unknown);
    try {
        r.core->thread_error().rethrow_if_any();
    } catch (const hw::exception& e) {
        EXPECT_NE(e.message().find("trigger position refused"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("parsing the stream of group"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    EXPECT_EQ(r.core->status().value(), 1);
    EXPECT_TRUE(r.core->is_ready());
    EXPECT_EQ(r.firmware().run_flags().back(), 0);
}

// The status record still holds the last report of the previous run. While
// the instrument's reports are lost, the next run must neither trigger nor
// overflow on it.
TEST(CaptureProcedure, RunAfterATriggeredRunWaitsForItsOwnTrigger) {
    rig r(hw::model_t::ORVEL_M);
    orvel_virtual::set_signals(*r.inst, busy_signals(36, 2));
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 30000, 30000));
    ASSERT_EQ(r.wait_capture(), 0);
    ASSERT_TRUE(r.core->dev_status().groups[0].trig_seen);

    orvel_virtual::link_faults lost;
    lost.drop_frames = orvel_virtual::always;
    lost.only_endpoint = 7;
    r.inst->set_faults(lost);
    start_capture(r, capture_config(r, s_clk, 30000, 30000));
    ASSERT_TRUE(wait_status(r, 4));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(r.core->capture_proc().triggered());
    EXPECT_EQ(r.core->status().value(), 4);
    r.core->abort();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
}

TEST(CaptureProcedure, RunAfterAnOverflowedRunStartsClean) {
    rig r(hw::model_t::ORVEL_M);
    orvel_virtual::set_signals(*r.inst, busy_signals(36, 4));
    set_options(r, [](auto& o) { o.overflow = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 400000, 400000));
    ASSERT_EQ(r.wait_capture(), hw::error_code::no_data);
    // The fault strikes each group where the host's reads stand; the capture
    // ends at the first group that overflows, so the others may not have.
    const auto groups = r.core->dev_status().groups;
    ASSERT_TRUE(std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.mem_overflow; }));

    set_options(r, [](auto& o) { o.overflow = false; });
    orvel_virtual::link_faults lost;
    lost.drop_frames = orvel_virtual::always;
    lost.only_endpoint = 7;
    r.inst->set_faults(lost);
    start_capture(r, capture_config(r, s_clk, 30000, 30000));
    ASSERT_TRUE(wait_status(r, 4));
    std::this_thread::sleep_for(300ms);
    r.inst->set_faults({});
    EXPECT_EQ(r.wait_capture(), 0);
    EXPECT_FALSE(r.core->capture_proc().overrun());
    expect_stores_match_truth(r, 1500, 28500, std::nullopt);
}

TEST(CaptureProcedure, StartWhilePendingIsRefusedAndLeavesTheCapture) {
    rig r(hw::model_t::ORVEL_S);
    set_options(r, [](auto& o) { o.never_trigger = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 20000, 20000));
    EXPECT_EQ(code_of_call([&] { r.core->start(); }), hw::error_code::busy);
    EXPECT_FALSE(r.core->is_ready());
    ASSERT_TRUE(wait_status(r, 4));
    // An open cannot take the device from the capture either.
    EXPECT_EQ(code_of_call([&] { r.core->open(r.serial); }), hw::error_code::busy);
    EXPECT_EQ(r.core->status().get(), (std::pair<uint8_t, std::string>{1, ""}));
    EXPECT_TRUE(r.core->capture_pending());
    r.core->abort();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
}

TEST(CaptureProcedure, CloseAbortsTheCaptureAndWaitsForIt) {
    rig r(hw::model_t::ORVEL_M);
    set_options(r, [](auto& o) { o.never_trigger = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 20000, 20000));
    ASSERT_TRUE(wait_status(r, 4));
    r.core->close();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
    ASSERT_TRUE(eventually([&] { return !r.inst->is_open() && r.core->is_ready(); }, capture_guard));
    EXPECT_EQ(r.firmware().run_flags().back(), 0);  // stopped before the link went
}

struct refusal_case {
    const char* name;
    std::function<void(config&)> change;
    uint8_t mode;
    int32_t code;
};

class CaptureProcedureRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CaptureProcedureRefusal, NothingIsSent) {
    const refusal_case c = GetParam();
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    r.fixed_clock_engines();
    config cfg = capture_config(r, s_clk, 20000, 10000);
    c.change(cfg);
    r.trigger_mode = hw::trigger_mode_t(c.mode);
    start_capture(r, cfg);
    EXPECT_EQ(r.wait_capture(), c.code);
    EXPECT_FALSE(r.firmware().settings());
    EXPECT_TRUE(r.firmware().run_flags().empty());
    EXPECT_FALSE(r.core->capture_proc().capture_done());
    EXPECT_EQ(r.core->status().get(), (std::pair<uint8_t, std::string>{1, ""}));
    EXPECT_TRUE(r.core->is_ready());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureProcedureRefusal,
    ::testing::Values(
        refusal_case{"no_clock", [](config& c) { c.s_clk = 0; }, 0, hw::error_code::invalid_config},
        refusal_case{"no_depth", [](config& c) { c.sampling_depth = 0; }, 0, hw::error_code::invalid_config},
        refusal_case{"post_above_depth", [](config& c) { c.post_trig_depth = 20001; }, 0,
                     hw::error_code::invalid_config},
        refusal_case{"countdown_overflows", [](config& c) { c.sampling_depth = c.post_trig_depth = uint64_t(1) << 62; },
                     0, hw::error_code::invalid_config},
        refusal_case{"unknown_mode", [](config&) {}, 2, hw::error_code::invalid_argument}),
    [](const ::testing::TestParamInfo<refusal_case>& p) { return std::string(p.param.name); });

fxt::step_t step_on(unsigned channel) {
    fxt::step_t s;
    s.conditions[channel] = fxt::event_t::high;
    return s;
}

TEST(CaptureProcedureTables, FlexibleTableWithTheSimpleTriggerIsRefused) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    r.core->trigger_engine(0).get_steps().append(step_on(3));
    start_capture(r, capture_config(r, s_clk, 20000, 10000));  // select_fast[0] on the master group
    EXPECT_EQ(r.wait_capture(), hw::error_code::invalid_config);
    EXPECT_FALSE(r.firmware().settings());
}

// A run that fails before it has begun (its trigger tables refused) leaves
// empty stores, not the last capture's under the new run's flags.
TEST(CaptureProcedureTables, ARunRefusedBeforeItBeginsLeavesNothingOfTheLastOne) {
    rig r(hw::model_t::ORVEL_M);
    orvel_virtual::set_signals(*r.inst, busy_signals(36, 12));
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 20000, 10000));
    ASSERT_EQ(r.wait_capture(), 0);
    ASSERT_GT(r.manager.available_samples_count(), 0);
    r.core->trigger_engine(0).get_steps().append(step_on(3));
    start_capture(r, capture_config(r, s_clk, 20000, 10000));
    EXPECT_EQ(r.wait_capture(), hw::error_code::invalid_config);
    EXPECT_EQ(r.manager.available_samples_count(), 0);
    for (unsigned c = 0; c < 36; ++c) EXPECT_EQ(read_history(r.manager, c).length, 0) << "channel " << c;
    EXPECT_EQ(r.groups.captured_post_trig_depth(), 0);
}

TEST(CaptureProcedureTables, MoreWordsThanTheCountByteHoldsIsRefused) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    std::vector<fxt::step_t> steps(256, step_on(3));
    r.core->trigger_engine(1).get_steps().load(steps);
    config cfg = capture_config(r, s_clk, 20000, 10000);
    start_capture(r, cfg);
    EXPECT_EQ(r.wait_capture(), hw::error_code::invalid_config);
    EXPECT_TRUE(r.firmware().trigger_table(1, 1).empty());
}

TEST(CaptureProcedureTables, CompiledTablesReachTheInstrument) {
    rig r(hw::model_t::ORVEL_M);
    set_options(r, [](auto& o) { o.never_trigger = true; });
    r.core->open(r.serial);
    r.core->trigger_engine(1).get_steps().append(step_on(20));  // natural group 1, bit 2
    config cfg = capture_config(r, s_clk, 20000, 10000);
    start_capture(r, cfg);
    ASSERT_TRUE(wait_status(r, 4));
    r.core->abort();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
    const auto group1 = r.firmware().trigger_table(0, 1);  // vector position 0: natural group 1
    ASSERT_EQ(group1.size(), 1u);
    EXPECT_NE(group1[0] & (uint64_t(1) << 29), 0u);
    EXPECT_EQ(r.firmware().trigger_table(1, 1).size(), 1u);
    EXPECT_EQ(r.firmware().settings()->groups[0].flex[1].words, 1);
}

struct override_case {
    uint64_t depth, post;
};

class CaptureProcedureDepth : public ::testing::TestWithParam<override_case> {};

TEST_P(CaptureProcedureDepth, BothFlexibleEnginesKeepFivePercentBeforeTheTrigger) {
    const override_case c = GetParam();
    rig r(hw::model_t::ORVEL_S);
    set_options(r, [](auto& o) { o.never_trigger = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, 250000000, c.depth, c.depth / 2));
    ASSERT_TRUE(wait_status(r, 4));
    r.core->abort();
    EXPECT_EQ(r.wait_capture(), hw::error_code::aborted);
    EXPECT_EQ(r.firmware().settings()->post_trig_depth, c.post);
}

INSTANTIATE_TEST_SUITE_P(Depths, CaptureProcedureDepth,
                         ::testing::Values(override_case{20000000, 19990000}, override_case{100000, 95000},
                                           override_case{150000, 142500}, override_case{200000, 190000},
                                           // 0.95 of 1 truncates to 0; 1 - 10000 is below 0
                                           override_case{1, 0}));

TEST(CaptureProcedureUnplug, WhileStreamingFailsAndReopensAfterReplug) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, busy_signals(54, 6));
    set_options(r, [](auto& o) { o.unplug_streaming = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 2000000, 2000000));
    const int32_t code = r.wait_capture(20s);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -2) << "the capture did not end after the unplug";
    EXPECT_TRUE(r.core->capture_proc().capture_done());
    EXPECT_TRUE(r.core->is_ready());

    set_options(r, [](auto& o) { o.unplug_streaming = false; });
    r.inst->replug();
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 30000, 30000));
    EXPECT_EQ(r.wait_capture(), 0);
    expect_stores_match_truth(r, 1500, 28500, std::nullopt);
}

// However a capture ends, its counts are what the stores hold once they are
// trimmed: every held channel covers the samples available and no more, a
// channel of a group that never aligned holds none, and the post-trigger count
// is what lies from the trigger position on. The groups' own counts are not:
// they include a last record past the depth and lag what the parse jobs
// forwarded after the last pass of an ending cut short.
struct ending_case {
    const char* name;
    hw::model_t model;
    bool quiet;  // quiet_signals (long records) rather than busy_signals
    bool unplug, overflow;
    uint64_t depth, post;
    bool whole;  // the capture ends with its depth
};

class CaptureProcedureEnding : public ::testing::TestWithParam<ending_case> {};

TEST_P(CaptureProcedureEnding, CountsAreWhatTheTrimmedStoresHold) {
    const ending_case c = GetParam();
    rig r(c.model);
    const unsigned channels = channels_of(r.model);
    orvel_virtual::set_signals(*r.inst, c.quiet ? quiet_signals(channels) : busy_signals(channels, 6));
    set_options(r, [&](auto& o) {
        o.unplug_streaming = c.unplug;
        o.overflow = c.overflow;
    });
    r.core->open(r.serial);
    r.fixed_clock_engines();
    start_capture(r, capture_config(r, s_clk, c.depth, c.post));
    const int32_t code = r.wait_capture(30s);
    ASSERT_NE(code, -2) << "the capture did not end";
    EXPECT_EQ(code == 0, c.whole) << r.core->status().message();
    ASSERT_TRUE(r.core->capture_proc().capture_done());

    const int64_t available = r.manager.available_samples_count();
    const auto positions = r.triggers();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(r.core->capture_proc().post_trig_samples(), std::max<int64_t>(0, available - positions.front()));
    if (c.whole) {
        EXPECT_EQ(available, int64_t(c.depth));
    } else {
        EXPECT_LT(available, int64_t(c.depth));
    }
    unsigned held = 0;
    for (unsigned ch = 0; ch < channels; ++ch) {
        const history h = read_history(r.manager, ch);
        if (r.manager.is_channel_uncaptured(ch)) {
            EXPECT_EQ(h.length, 0) << "channel " << ch << " of a group that never aligned";
            EXPECT_TRUE(h.changes.empty()) << "channel " << ch;
            continue;
        }
        ++held;
        EXPECT_EQ(h.length, available) << "channel " << ch;
        if (!h.changes.empty()) {
            EXPECT_LT(h.changes.back().first, available) << "channel " << ch;
        }
    }
    EXPECT_GT(held, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CaptureProcedureEnding,
    ::testing::Values(ending_case{"complete", hw::model_t::ORVEL_M, true, false, false, 300000, 200000, true},
                      ending_case{"unplug_streaming", hw::model_t::ORVEL_L, false, true, false, 2000000, 1900000,
                                  false},
                      ending_case{"overflow", hw::model_t::ORVEL_L, false, false, true, 400000, 380000, false}),
    [](const ::testing::TestParamInfo<ending_case>& p) { return std::string(p.param.name); });

// The link is gone: the capture ends once the link has been down for
// link_dead, without a stop sent over it (its two sends would cost a second).
TEST(CaptureProcedureUnplug, WhileWaitingForTheTriggerEndsWithNotResponding) {
    orvel::core_timing timing = quick_timing();
    timing.capture.link_dead = 50ms;
    rig r(hw::model_t::ORVEL_M, 0, timing);
    set_options(r, [](auto& o) { o.never_trigger = true; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 20000, 20000));
    ASSERT_TRUE(wait_status(r, 4));
    r.inst->unplug();
    const auto unplugged = std::chrono::steady_clock::now();
    EXPECT_EQ(r.wait_capture(20s), hw::error_code::not_responding);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - unplugged);
    // The rule: 50 ms down and one step; a stop would add 1000 ms.
    EXPECT_LT(took.count(), 900) << "ms from the unplug to the end";
    EXPECT_FALSE(r.core->capture_proc().capture_done());
    EXPECT_TRUE(r.core->is_ready());
}

struct destroy_case {
    const char* name;
    uint8_t at_status;
    bool never_trigger;
};

class CaptureProcedureLifetime : public ::testing::TestWithParam<destroy_case> {};

TEST_P(CaptureProcedureLifetime, DestroyingTheCoreStopsTheCapture) {
    const destroy_case c = GetParam();
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::set_signals(*r.inst, quiet_signals(54));
    set_options(r, [&](auto& o) { o.never_trigger = c.never_trigger; });
    r.core->open(r.serial);
    start_capture(r, capture_config(r, s_clk, 2000000000, 2000000000));
    ASSERT_TRUE(wait_status(r, c.at_status));
    r.core.reset();
    // The instrument was stopped, unless the capture had not armed it yet.
    const auto flags = r.firmware().run_flags();
    EXPECT_TRUE(flags.empty() || flags.back() == 0);
    if (c.at_status != 2) {
        EXPECT_FALSE(flags.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, CaptureProcedureLifetime,
                         ::testing::Values(destroy_case{"preparing", 2, false}, destroy_case{"trigger_wait", 4, true},
                                           destroy_case{"streaming", 8, false}),
                         [](const ::testing::TestParamInfo<destroy_case>& p) { return std::string(p.param.name); });

}  // namespace
