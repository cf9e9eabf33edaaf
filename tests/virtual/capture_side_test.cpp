// The virtual instrument's capture side, driven through the virtual USB by
// the production link, loaders and status getter: the trigger rules, the
// status reports of a run, the sample memory and its faults, and every
// group's stream against the ground truth, sample for sample.
#include <algorithm>
#include <string>

#include "capture_host.h"
#include "engine/stream.h"

namespace capture_test {
namespace {

using test_support::guard;

// Master-group channels with changes at known samples. With a 2-group
// instrument (skew 0 and 3) and 100 pre-trigger samples the trigger is armed
// at sample 103: channel 0 is high then (a rising trigger must wait for its
// next rise) and channel 1 too.
constexpr const char* rule_signals = "0=edges:0,50,500,900;1=edges:1,300,700;2=clock:40;ext=edges:0,200,250,600,650";

struct rule_case {
    const char* name;
    std::function<void(orvel::config&)> trigger;
    std::optional<sample_t> expected;
};

TEST(capture_trigger, fires_by_the_rules_of_the_simple_triggers) {
    const std::vector<rule_case> cases = {
        {"rising is an edge, not the level met at arming", [](auto& c) { set_trigger(c, 0, rising, 0); }, 900},
        {"falling", [](auto& c) { set_trigger(c, 0, falling, 0); }, 500},
        {"falling on a channel high at arming", [](auto& c) { set_trigger(c, 0, falling, 1); }, 300},
        {"rising on engine 1 alone", [](auto& c) { set_trigger(c, 1, rising, 1); }, 700},
        {"two channels reach their levels together",
         [](auto& c) {
             set_trigger(c, 0, falling, 0);
             c.master_group().trigger.fast[0].fast_mask = ~uint32_t{0b11};
         },
         500},
        {"any edge of one channel", [](auto& c) { set_trigger(c, 0, change, 2); }, 120},
        {"any edge of any channel", [](auto& c) { set_trigger(c, 0, change, -1); }, 120},
        {"external rising", [](auto& c) { set_trigger(c, 0, ext_rising, -1); }, 200},
        {"external falling", [](auto& c) { set_trigger(c, 0, ext_falling, -1); }, 250},
        {"no engine: as soon as the pre-trigger part is full", [](auto&) {}, 103},
        {"either engine, the first event",
         [](auto& c) {
             set_trigger(c, 0, rising, 0);
             set_trigger(c, 1, falling, 1);
             c.master_group().trig_order = 3;
         },
         300},
        {"engine 0, then engine 1",
         [](auto& c) {
             set_trigger(c, 0, ext_rising, -1);
             set_trigger(c, 1, rising, 1);
             c.master_group().trig_order = 1;
         },
         700},
        {"engine 1, then engine 0: the external input never rises again",
         [](auto& c) {
             set_trigger(c, 0, ext_rising, -1);
             set_trigger(c, 1, rising, 1);
             c.master_group().trig_order = 2;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host h;
        ov::set_signals(*h.inst, rule_signals);
        auto cfg = capture_config(h.groups(), 100, 1000);
        c.trigger(cfg);
        h.arm(cfg);
        if (!c.expected) {
            EXPECT_FALSE(ov::wait_triggered(*h.inst, 300ms));
            EXPECT_FALSE(ov::last_run(*h.inst)->trigger.has_value());
            continue;
        }
        ASSERT_TRUE(ov::wait_triggered(*h.inst, guard));
        const auto truth = ov::last_run(*h.inst);
        EXPECT_EQ(truth->armed, 103u);
        EXPECT_EQ(truth->trigger, c.expected);
        EXPECT_TRUE(h.wait_status([](const orvel::status_t& s) { return s.groups.at(0).trig_seen; }));
    }
}

// Three groups with their start skew: each stream begins where its group
// started (or where the pre-trigger ring begins), marks the one trigger at
// its sample, and carries exactly what every channel of the group had.
TEST(capture_streams, every_group_matches_the_ground_truth_around_the_trigger) {
    host h(hw::model_t::ORVEL_L);
    std::string spec = "0=random:1,200,3000;1-17=random:10,1,60;18-35=random:30,1,90;36-53=random:60,5,400";
    ov::set_signals(*h.inst, spec);
    const uint64_t pre = 2000, post = 6000;
    auto cfg = capture_config(h.groups(), pre, post);
    set_trigger(cfg, 0, rising, 0);
    h.open_bridges();
    h.arm(cfg);
    ASSERT_TRUE(h.wait_status([](const orvel::status_t& s) { return s.groups.at(0).trig_seen; }));
    const auto truth = ov::last_run(*h.inst);
    ASSERT_TRUE(truth && truth->trigger);
    const sample_t t = *truth->trigger;
    const sample_t end = t + post + 1;
    const std::vector<sample_t> skew{0, 3, 8};
    EXPECT_EQ(truth->armed, 8 + pre);
    for (std::size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        const sample_t ring = pre + ov::pre_trigger_margin;
        EXPECT_EQ(truth->group_start.at(g), std::max(skew[g], t > ring ? t - ring : 0));
        parsed_group p(truth->group_start[g]);
        for (int reads = 0; p.end() < end && reads < 1000; ++reads) p.feed(h.read(g, 3200));
        ASSERT_GE(p.end(), end);
        EXPECT_EQ(p.trigger, t);
        const unsigned first = unsigned(2 - g) * 18;  // group 0 holds the highest channels
        for (unsigned j = 0; j < 18; ++j)
            EXPECT_EQ(before(p.lines[j], end), expected_lines(*truth, first + j, p.start, end))
                << "channel " << first + j;
    }
    h.disarm();
}

// While the run flag is set the instrument reports unasked: trig_seen once it
// triggered, data_blocks = whole 32 000 000-byte blocks acquired and not yet
// read (in virtual time: up to the end of the post-trigger part).
TEST(capture_status, reports_trigger_and_memory_level_while_running) {
    host h(hw::model_t::ORVEL_S);
    ov::set_signals(*h.inst, "0=clock:14");  // a change in every packet: 16 bytes per 7 samples
    auto options = ov::get_capture_options(*h.inst);
    options.never_trigger = true;
    ov::set_capture_options(*h.inst, options);
    const uint64_t pre = 1000, post = 20'000'000;
    auto cfg = capture_config(1, pre, post);

    // A run that never triggers: reports keep coming, all quiet.
    h.arm(cfg);
    const uint64_t sent = h.inst->counters().frames_sent;
    ASSERT_TRUE(test_support::eventually([&] { return h.inst->counters().frames_sent >= sent + 3; }));
    const auto quiet = h.dev_status.snapshot().groups.at(0);
    EXPECT_FALSE(quiet.trig_seen);
    EXPECT_EQ(quiet.data_blocks, 0);
    EXPECT_FALSE(quiet.mem_overflow);
    h.disarm();
    const uint64_t after_stop = h.inst->counters().frames_sent;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.inst->counters().frames_sent, after_stop) << "no report once the run flag is cleared";

    options.never_trigger = false;
    ov::set_capture_options(*h.inst, options);
    h.open_bridges();
    h.arm(cfg);
    ASSERT_TRUE(h.wait_status([](const orvel::status_t& s) { return s.groups.at(0).trig_seen; }));
    const auto truth = ov::last_run(*h.inst);
    ASSERT_TRUE(truth && truth->trigger);
    // The bytes of the capture window, as the instrument's encoder makes them.
    orvel_virtual::engine::scene scene;
    scene.channels = truth->signals.channels;
    scene.skew = {truth->group_start.at(0)};
    orvel_virtual::engine::group_stream window(scene, 0);
    window.set_trigger(*truth->trigger);
    window.set_end(*truth->trigger + post + 1 - truth->group_start[0]);
    std::vector<uint8_t> sink(1 << 20);
    while (!window.ended()) window.read(std::span<uint8_t>(sink));
    const uint64_t blocks = window.bytes_delivered() / 32'000'000;
    ASSERT_GE(blocks, 1u);
    ASSERT_TRUE(h.wait_status([&](const orvel::status_t& s) { return s.groups.at(0).data_blocks == blocks; }));

    EXPECT_EQ(h.read(0, 32'000'000).size(), 32'000'000u);
    EXPECT_TRUE(h.wait_status([&](const orvel::status_t& s) { return s.groups.at(0).data_blocks == blocks - 1; }));
    EXPECT_FALSE(h.dev_status.snapshot().groups.at(0).mem_overflow);
    h.disarm();
}

// With a wall-clock acquisition rate and a host that reads nothing, the memory
// fills and overflows; what it held stays readable, nothing after it.
TEST(capture_memory, overflows_when_the_host_does_not_drain_it) {
    host h(hw::model_t::ORVEL_S);
    ov::set_signals(*h.inst, "0=clock:2");
    auto options = ov::get_capture_options(*h.inst);
    options.acquisition_rate = 5'000'000;  // about 11 MB/s of stream
    options.memory_bytes = 1 << 20;
    ov::set_capture_options(*h.inst, options);
    h.open_bridges();
    h.arm(capture_config(1, 1000, 100'000'000));
    ASSERT_TRUE(h.wait_status([](const orvel::status_t& s) { return s.groups.at(0).mem_overflow; }));
    EXPECT_EQ(h.dev_status.snapshot().groups.at(0).data_blocks, 0);
    EXPECT_TRUE(ov::last_run(*h.inst)->overflowed.at(0));

    uint64_t total = 0;
    for (;;) {
        const auto got = h.read(0, 256 * 1024, 200);
        if (got.empty()) break;
        total += got.size();
    }
    EXPECT_EQ(total, options.memory_bytes);
    h.disarm();
}

// The overflow fault: once the host has read past the middle of the
// post-trigger part, the memory overflows and the stream ends where the
// host's reads stand.
TEST(capture_memory, overflow_fault_ends_the_stream_mid_capture) {
    host h(hw::model_t::ORVEL_S);
    ov::set_signals(*h.inst, "0=clock:6;5=random:3,1,50");
    auto options = ov::get_capture_options(*h.inst);
    options.overflow = true;
    ov::set_capture_options(*h.inst, options);
    const uint64_t post = 100'000;
    h.open_bridges();
    h.arm(capture_config(1, 100, post));
    ASSERT_TRUE(ov::wait_triggered(*h.inst, guard));
    const auto truth = ov::last_run(*h.inst);
    parsed_group p(truth->group_start.at(0));
    for (int reads = 0; reads < 10000; ++reads) {
        const auto got = h.read(0, 3200, 200);
        if (got.empty()) break;
        p.feed(got);
    }
    EXPECT_TRUE(h.wait_status([](const orvel::status_t& s) { return s.groups.at(0).mem_overflow; }));
    EXPECT_GE(p.end(), *truth->trigger + post / 2);
    EXPECT_LT(p.end(), *truth->trigger + post);
    EXPECT_TRUE(ov::last_run(*h.inst)->overflowed.at(0));
    h.disarm();
}

// A capture that never triggers waits, reporting, until the host clears the
// run flag; its bridges deliver nothing meanwhile.
TEST(capture_trigger, never_triggering_waits_until_the_host_aborts) {
    host h(hw::model_t::ORVEL_M);
    auto options = ov::get_capture_options(*h.inst);
    options.never_trigger = true;
    ov::set_capture_options(*h.inst, options);
    h.open_bridges();
    auto cfg = capture_config(h.groups(), 100, 1000);
    h.arm(cfg);
    const uint64_t sent = h.inst->counters().frames_sent;
    ASSERT_TRUE(test_support::eventually([&] { return h.inst->counters().frames_sent >= sent + 4; }));
    EXPECT_FALSE(h.dev_status.snapshot().groups.at(0).trig_seen);
    EXPECT_TRUE(h.read(0, 3200, 100).empty());
    EXPECT_TRUE(ov::last_run(*h.inst)->running);

    h.disarm();
    const auto truth = ov::last_run(*h.inst);
    EXPECT_FALSE(truth->running);
    EXPECT_FALSE(truth->trigger.has_value());
}

// The unplug fault: the instrument vanishes while the host streams; the
// bridges and the command link fail from then on.
TEST(capture_faults, unplug_while_streaming) {
    host h(hw::model_t::ORVEL_S);
    ov::set_signals(*h.inst, "0=clock:4");
    auto options = ov::get_capture_options(*h.inst);
    options.unplug_streaming = true;
    ov::set_capture_options(*h.inst, options);
    h.open_bridges();
    h.arm(capture_config(1, 100, 20'000));
    ASSERT_TRUE(ov::wait_triggered(*h.inst, guard));
    // Reads deliver until the middle of the post-trigger part, then nothing
    // (time-outs) until the instrument is gone, then fail.
    constexpr d3xx::err timed_out = 19;
    d3xx::err status = 0;
    uint64_t total = 0;
    for (int reads = 0; reads < 1000; ++reads) {
        total += h.read(0, 3200, 200, &status).size();
        if (status != 0 && status != timed_out) break;
    }
    EXPECT_NE(status, 0u);
    EXPECT_NE(status, timed_out);
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(h.inst->plugged());
}

// A drain rate limit holds each bridge to its rate (plus a short burst).
TEST(capture_memory, drain_rate_limits_what_a_read_gets) {
    host h(hw::model_t::ORVEL_S);
    ov::set_signals(*h.inst, "0=clock:2");
    auto options = ov::get_capture_options(*h.inst);
    options.drain_rate = 200'000;
    ov::set_capture_options(*h.inst, options);
    h.open_bridges();
    h.arm(capture_config(1, 100, 1'000'000));
    ASSERT_TRUE(ov::wait_triggered(*h.inst, guard));
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = h.read(0, 1'000'000, 100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(double(got.size()), 200'000 * seconds + 10'000 + 4096);  // rate x time, the burst, a chunk
    h.disarm();
}

}  // namespace
}  // namespace capture_test
