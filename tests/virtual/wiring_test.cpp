// Instruments wired together on the virtual bench: one bench time axis for
// every instrument's samples, clock errors and a shared time base, trigger
// outputs driving external trigger inputs, and the texts that describe the
// wiring. Runs are started as the run flag starts them, without a host, and
// checked against each instrument's run truth.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/acquisition.h"
#include "control/records.h"
#include "engine/bench_axis.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/wiring.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
namespace ov = orvel_virtual;
using ov::sample_t;
using test_support::guard;

constexpr uint32_t rate = 100'000'000;       // 10 ns samples
constexpr double ps_per_unit = 1e12 / rate;  // signals count nominal sample periods

enum class trig { none, rising0, ext_rising };

// A configuration record as the host sends it: the master is the last group
// record, whose bit 0 is instrument channel 0.
ov::control::capture_settings settings(const ov::instrument& inst, trig t, uint64_t pre, uint64_t post,
                                       uint8_t timebase = 3) {
    ov::control::capture_settings c;
    c.groups.resize(const_cast<ov::instrument&>(inst).groups());
    c.timebase_src = timebase;
    c.s_clk = rate;
    c.sampling_depth = pre + post;
    c.post_trig_depth = post;
    c.trig_out_polarity = 1;
    auto& g = c.groups.back();
    g.master = 1;
    auto& f = g.fast[0];
    switch (t) {
        case trig::none:
            break;
        case trig::rising0:
            g.select_fast[0] = 1;
            f.mask = ~uint32_t{1};
            f.level = 1;
            break;
        case trig::ext_rising:
            g.select_fast[0] = 1;
            f.ext_enable = 1;
            f.ext_in_pol = 1;
            f.mask = 0xFFFFFFFF;
            break;
    }
    return c;
}

void arm(ov::instrument& inst, trig t, uint64_t pre = 1000, uint64_t post = 1000, uint8_t timebase = 3) {
    ov::control::acquisition::of(inst).start(inst, settings(inst, t, pre, post, timebase));
}

ov::run_truth truth_of(ov::instrument& inst) {
    const auto t = ov::last_run(inst);
    EXPECT_TRUE(t && t->bench);
    return t ? *t : ov::run_truth{};
}

// The sample at which `inst` sees the rising edge that the bench signal
// clock:1000 (rising at every multiple of 1000 signal units) has at `unit`.
sample_t rising_seen_at(const ov::run_truth& truth, unsigned channel, double unit) {
    const double estimate = (unit * ps_per_unit - truth.bench->sample0) / truth.bench->period;
    const auto begin = sample_t(std::max(0.0, estimate - 4));
    for (const auto& e : truth.edges(channel, begin, begin + 8))
        if (e.level) return e.sample;
    ADD_FAILURE() << "no rising edge near sample " << estimate;
    return 0;
}

struct wiring_test : ::testing::Test {
    ov::scoped_bench bench;
    ov::instrument_ptr attach(uint16_t model, unsigned n, const char* signals) {
        auto inst = bench->attach(ov::make_serial(model, n));
        ov::set_signals(*inst, signals);
        return inst;
    }
    ~wiring_test() override {
        for (const auto& inst : bench->instruments()) ov::control::acquisition::of(*inst).stop();
    }
};

// One signal on two instruments armed 3 ms apart: each sees every change at
// the first of its samples at or after the change's bench instant, so the
// same change lies less than a sample period apart on the bench, though at
// sample numbers some 300 000 apart.
TEST_F(wiring_test, shared_signal_is_seen_at_the_same_bench_instants) {
    ov::set_bench_axis(true);
    auto a = attach(ov::model_l, 1, "0-53=random:9,30,400");
    auto b = attach(ov::model_s, 2, "0-17=random:9,30,400");
    arm(*a, trig::none);
    std::this_thread::sleep_for(3ms);
    arm(*b, trig::none);
    const auto ta = truth_of(*a), tb = truth_of(*b);
    ASSERT_TRUE(ta.bench && tb.bench);
    const double offset = (tb.bench->sample0 - ta.bench->sample0) / ta.bench->period;
    ASSERT_GT(offset, 250'000);

    const auto seen_b = tb.edges(0, 0, 20'000);
    ASSERT_GT(seen_b.size(), 50u);
    const auto first_a = sample_t(offset) - 2;
    const auto seen_a = ta.edges(0, first_a, first_a + 20'000 + 4);
    // Compare the changes both saw, in order, by their bench instants.
    size_t i = 0;
    while (i < seen_a.size() && ta.bench->at(seen_a[i].sample) < tb.bench->sample0) ++i;
    ASSERT_GE(seen_a.size() - i, seen_b.size() - 1);
    for (size_t k = 0; k + 1 < seen_b.size(); ++k) {
        const auto& ea = seen_a[i + k];
        const auto& eb = seen_b[k];
        EXPECT_EQ(ea.level, eb.level) << k;
        EXPECT_LT(std::fabs(ta.bench->at(ea.sample) - tb.bench->at(eb.sample)), ta.bench->period) << k;
    }
}

// Followers armed first on their external inputs wait for the leader; its
// trigger reaches each at its own delay: the follower's trigger is its first
// sample at or after the leader's trigger instant plus the delay.
TEST_F(wiring_test, wired_trigger_reaches_each_follower_after_its_delay) {
    // Bench signals count from the bench origin (the first wiring call): the
    // leader's edge comes 300 ms of bench time later, long after its run flag.
    auto leader = attach(ov::model_m, 1, "0=edges:0,30000000");
    auto near = attach(ov::model_l, 2, "0=low");
    auto far = attach(ov::model_s, 3, "0=low");
    ov::wire_trigger(leader->serial(), near->serial(), 0ns);
    ov::wire_trigger(leader->serial(), far->serial(), 1234ns);
    arm(*near, trig::ext_rising);
    arm(*far, trig::ext_rising);
    // The leader is not armed: whatever runs ahead in virtual time, no
    // follower may find a trigger yet.
    EXPECT_FALSE(ov::wait_triggered(*near, 50ms));
    EXPECT_FALSE(ov::last_run(*far)->trigger);
    arm(*leader, trig::rising0);
    ASSERT_TRUE(ov::wait_triggered(*leader, guard));
    ASSERT_TRUE(ov::wait_triggered(*near, guard));
    ASSERT_TRUE(ov::wait_triggered(*far, guard));

    const auto tl = truth_of(*leader);
    ASSERT_TRUE(tl.trigger);
    EXPECT_EQ(tl.edges(0, *tl.trigger - 10, *tl.trigger + 10), (std::vector<ov::edge>{{*tl.trigger, true}}));
    ASSERT_TRUE(tl.bench->trigger);
    for (const auto& [inst, delay_ps] : {std::pair{near, 0.0}, std::pair{far, 1'234'000.0}}) {
        const auto tf = truth_of(*inst);
        ASSERT_TRUE(tf.trigger && tf.bench->trigger) << inst->serial();
        const double edge = *tl.bench->trigger + delay_ps;
        EXPECT_GE(*tf.bench->trigger, edge - 1e-3) << inst->serial();
        EXPECT_LT(*tf.bench->trigger - tf.bench->period, edge) << inst->serial();
        EXPECT_EQ(tf.bench->trigger_from, leader->serial());
        // Its external input in its own samples: one rise, at the trigger.
        EXPECT_EQ(tf.signals.external.edges(0, *tf.trigger + 10), (std::vector<ov::edge>{{*tf.trigger, true}}));
    }
}

// A follower armed after the leader's trigger instant never sees the edge
// (its input is high all along): it keeps waiting, reporting no trigger.
TEST_F(wiring_test, follower_armed_after_the_leaders_trigger_never_triggers) {
    // A rise every millisecond of bench time.
    auto leader = attach(ov::model_s, 1, "0=clock:100000");
    auto follower = attach(ov::model_m, 2, "0=low");
    ov::wire_trigger(leader->serial(), follower->serial());
    arm(*leader, trig::rising0);
    ASSERT_TRUE(ov::wait_triggered(*leader, guard));
    // Armed on the wall clock after the leader's trigger instant (at most 1 ms
    // after its run flag).
    std::this_thread::sleep_for(2ms);
    arm(*follower, trig::ext_rising);
    EXPECT_FALSE(ov::wait_triggered(*follower, 100ms));
    const auto tf = truth_of(*follower);
    EXPECT_FALSE(tf.trigger);
    EXPECT_TRUE(tf.signals.external.level_at(0));
    EXPECT_TRUE(tf.signals.external.edges(0, 10'000'000).empty());

    // Armed again, the leader triggers anew: now the follower, waiting, sees it.
    arm(*leader, trig::rising0);
    ASSERT_TRUE(ov::wait_triggered(*follower, guard));
    EXPECT_GE(*truth_of(*follower).bench->trigger, *truth_of(*leader).bench->trigger);
}

// A clock shared over the bench, seen by two instruments over 5 million
// samples: with their own clocks the same edge drifts between them by the
// difference of their rates; on one time base (the follower set to the
// external time base) it stays at the same distance, sample for sample.
struct drift_case {
    double ppm_a, ppm_b;
    bool shared;
};

class clock_drift : public wiring_test, public ::testing::WithParamInterface<drift_case> {};

TEST_P(clock_drift, of_a_shared_signal_over_a_long_capture) {
    const drift_case c = GetParam();
    auto a = attach(ov::model_l, 1, "5=clock:1000");
    auto b = attach(ov::model_m, 2, "5=clock:1000");
    ov::set_clock_error(a->serial(), c.ppm_a);
    ov::set_clock_error(b->serial(), c.ppm_b);
    if (c.shared) ov::wire_clock(a->serial(), b->serial());
    arm(*a, trig::none);
    arm(*b, trig::none, 1000, 1000, c.shared ? 2 : 3);
    const auto ta = truth_of(*a), tb = truth_of(*b);
    ASSERT_TRUE(tb.bench->has_clock);
    EXPECT_EQ(tb.bench->clock_from, (c.shared ? a : b)->serial());
    EXPECT_DOUBLE_EQ(tb.bench->ppm, c.shared ? c.ppm_a : c.ppm_b);

    // Rising edges at multiples of 1000 units, 5 000 000 units apart.
    const double start = std::ceil(std::max(ta.bench->sample0, tb.bench->sample0) / ps_per_unit / 1000 + 2) * 1000;
    const double span = 5'000'000;
    const auto distance = [&](double unit) {
        return double(rising_seen_at(ta, 5, unit)) - double(rising_seen_at(tb, 5, unit));
    };
    const double drift = distance(start + span) - distance(start);
    const double expected = c.shared ? 0.0 : span / (1 + c.ppm_a * 1e-6) - span / (1 + c.ppm_b * 1e-6);
    EXPECT_NEAR(drift, expected, c.shared ? 0.0 : 1.0);
}

INSTANTIATE_TEST_SUITE_P(wiring, clock_drift,
                         ::testing::Values(drift_case{20, -20, false}, drift_case{-7.5, 25, false},
                                           drift_case{20, -20, true}));

// The external time base with no clock wired: no sample clock, so the run
// never triggers and fills no memory, on the bench axis and off it.
TEST_F(wiring_test, external_time_base_without_a_clock_samples_nothing) {
    for (const bool axis : {false, true}) {
        ov::set_bench_axis(axis);
        auto inst = attach(ov::model_s, axis ? 2 : 1, "0=clock:10");
        arm(*inst, trig::none, 100, 100, 2);
        EXPECT_FALSE(ov::wait_triggered(*inst, 50ms)) << axis;
        for (const auto& g : ov::control::acquisition::of(*inst).report()) {
            EXPECT_FALSE(g.trig_seen);
            EXPECT_EQ(g.data_blocks, 0);
        }
        const auto t = ov::last_run(*inst);
        ASSERT_TRUE(t);
        EXPECT_EQ(bool(t->bench), axis);
        if (axis) {
            EXPECT_FALSE(t->bench->has_clock);
        }
    }
}

// The text form of the wiring: what it sets, and every malformed entry
// refused with its number and the reason, nothing applied.
TEST_F(wiring_test, wiring_text_sets_clock_errors_and_refuses_bad_entries) {
    const std::vector<std::string> known{"7391601000001", "7391602000002", "7391603000003"};
    ov::apply_wiring(
        " trigger=7391601000001>7391602000002@40; clock=7391601000001>7391602000002,7391603000003;"
        "ppm=7391603000003:-12.25;",
        known);
    EXPECT_TRUE(ov::bench_axis());
    EXPECT_EQ(ov::clock_error("7391603000003"), -12.25);
    const double fallback = ov::clock_error("7391601000001");
    EXPECT_NE(fallback, 0.0);
    EXPECT_LE(std::fabs(fallback), 30.0);

    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"trigger=7391601000001", "entry 1 \"trigger=7391601000001\": expected trigger=A>B[@NS]"},
        {";trigger=7391601000001>7391609000009",
         "entry 2 \"trigger=7391601000001>7391609000009\": unknown instrument 7391609000009"},
        {"trigger=7391601000001>7391602000002@-5", "is not a whole number of nanoseconds"},
        {"trigger=7391601000001>7391602000002@1.5", "is not a whole number of nanoseconds"},
        {"trigger=7391601000001>7391601000001", "cannot drive its own input"},
        {"trigger=7391601000001>7391603000003;trigger=7391602000002>7391603000003", "entry 2 "},
        {"clock=7391601000001>", "a serial number is missing"},
        {"clock=7391601000001>7391602000002,7391602000002", "already wired"},
        {"ppm=7391601000001:fast", "is not a decimal number of ppm"},
        {"ppm=7391601000001", "expected ppm=SERIAL:VALUE"},
        {"ppm=7391601000001:20000", "beyond +-10000 ppm"},
        {"wire=7391601000001>7391602000002", "unknown kind \"wire\""},
        {"7391601000001>7391602000002", "expected trigger=A>B[@NS]"},
    };
    for (const auto& b : bad) {
        try {
            ov::apply_wiring(b.text, known);
            ADD_FAILURE() << b.text << " was accepted";
        } catch (const ov::wiring_spec_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.text << ": " << e.what();
        }
    }
    // Nothing of a refused text was applied.
    EXPECT_EQ(ov::clock_error("7391601000001"), fallback);
}

// From the environment: a malformed wiring makes every instrument refuse to
// attach, naming the entry.
TEST_F(wiring_test, malformed_environment_wiring_refuses_to_attach) {
    setenv("ORVEL_VIRTUAL_WIRING", "trigger=7391601000001>7391602000002;clock=7391601000001", 1);
    auto inst = bench->attach(ov::make_serial(ov::model_s, 1));
    unsetenv("ORVEL_VIRTUAL_WIRING");
    EXPECT_FALSE(inst->plugged());
    bool named = false;
    for (const auto& line : inst->log())
        named =
            named || line.find("ORVEL_VIRTUAL_WIRING: entry 2 \"clock=7391601000001\": expected clock=A>B[,C...]") !=
                         std::string::npos;
    EXPECT_TRUE(named);
}

// Signals for one instrument: its own entries win over those for every
// instrument; entries for another are checked but not applied.
TEST(wiring_signals, instrument_prefix_selects_the_instrument) {
    const char* spec = "0-1=high; 7391601000002:1=clock:10; 7391601000003:0=low; ext=high";
    const auto two = ov::engine::parse_signals(spec, 18, "7391601000002");
    EXPECT_TRUE(two.channel(0).level_at(0));
    EXPECT_EQ(two.channel(1).edges(0, 20).size(), 3u);
    const auto three = ov::engine::parse_signals(spec, 18, "7391601000003");
    EXPECT_FALSE(three.channel(0).level_at(0));
    EXPECT_TRUE(three.channel(1).level_at(0));
    EXPECT_TRUE(three.external.level_at(0));

    EXPECT_THROW(ov::engine::parse_signals("7391601000002:1=clock:10;7391601000002:1=high", 18, "7391601000002"),
                 ov::signal_spec_error);
    try {
        ov::engine::parse_signals("0=high;7391601000009:1=high", 18, "7391601000002", {"7391601000002"});
        ADD_FAILURE() << "an unknown instrument was accepted";
    } catch (const ov::signal_spec_error& e) {
        EXPECT_NE(std::string(e.what()).find("entry 2 \"7391601000009:1=high\": unknown instrument 7391601000009"),
                  std::string::npos)
            << e.what();
    }
}

// Random edges start anywhere on the bench axis at a bounded cost and keep
// their gaps within a frame; the same signal seen at two far offsets is the
// same waveform shifted.
TEST(wiring_signals, bench_axis_random_is_the_same_waveform_from_any_offset) {
    const auto r = ov::engine::random_edges(5, 10, 30);
    const sample_t far = 1'000'000'000'000ull;
    ov::engine::axis_map near_map, far_map;
    far_map.origin = ov::engine::wide_t{far} << 32;
    const auto at_far = ov::engine::on_bench_axis(r, far_map).edges(0, 5000);
    const auto direct = ov::engine::on_bench_axis(r, near_map).edges(far, far + 5000);
    ASSERT_FALSE(at_far.empty());
    ASSERT_EQ(at_far.size(), direct.size());
    for (size_t i = 0; i < at_far.size(); ++i) EXPECT_EQ(at_far[i].sample + far, direct[i].sample);
    // Within the first frame the bench form is the plain generator.
    EXPECT_EQ(ov::engine::on_bench_axis(r, near_map).edges(0, 10'000), r.edges(0, 10'000));
}

}  // namespace
