// Several instruments as one capture, without instruments: how each is armed,
// where its samples land on the shared axis, the chain delay's estimate and
// its store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

#include "chain_calibration.h"
#include "chain_delays.h"
#include "chain_plan.h"
#include "shifted_source.h"
#include "synthetic.h"

namespace {

using namespace orvel_chain;
using cli_test::edges;

constexpr orvelapi_trigger_description_t none{TRG_NOTRIG, 0};
constexpr orvelapi_trigger_description_t ext_rising{TRG_EXT_RISING, -1};
constexpr orvelapi_trigger_description_t ext_falling{TRG_EXT_FALLING, -1};
constexpr orvelapi_trigger_description_t ch3_falling{TRG_FALLING, 3};

TEST(chain_plan, a_wired_trigger_arms_every_instrument_on_its_input_with_the_matching_output) {
    for (const auto ext : {ext_rising, ext_falling}) {
        const auto plan = plan_arming(arrangement::wired_trigger, 3, ext, none, false);
        ASSERT_EQ(plan.size(), 3u);
        for (const auto& m : plan) {
            EXPECT_EQ(m.trigger_a.type, ext.type);
            EXPECT_EQ(m.trigger_b.type, TRG_NOTRIG);
            // The library refuses an output polarity other than the input's.
            EXPECT_EQ(m.trig_out_polarity, ext.type == TRG_EXT_RISING);
            EXPECT_FALSE(m.external_timebase);
        }
    }
}

TEST(chain_plan, a_chain_leads_with_the_users_trigger_and_followers_wait_for_its_output) {
    const auto plan = plan_arming(arrangement::chain, 3, ch3_falling, none, true);
    EXPECT_EQ(plan[0].trigger_a.type, TRG_FALLING);
    EXPECT_EQ(plan[0].trigger_a.channel, 3);
    EXPECT_FALSE(plan[0].external_timebase) << "the leader keeps its own clock";
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(plan[k].trigger_a.type, TRG_EXT_RISING);
        EXPECT_TRUE(plan[k].trig_out_polarity);
        EXPECT_TRUE(plan[k].external_timebase);
    }
    EXPECT_TRUE(plan[0].trig_out_polarity) << "the leader's output rises at its trigger";
    // A leader itself armed on a falling external input drives a falling output.
    const auto ext = plan_arming(arrangement::chain, 2, ext_falling, none, false);
    EXPECT_FALSE(ext[0].trig_out_polarity);
    EXPECT_EQ(ext[1].trigger_a.type, TRG_EXT_FALLING);
}

TEST(chain_plan, arrangements_that_cannot_work_are_refused) {
    struct bad {
        const char* what;
        arrangement how;
        std::size_t members;
        orvelapi_trigger_description_t a, b;
    };
    for (const bad& c : {
             bad{"one instrument", arrangement::wired_trigger, 1, ext_rising, none},
             bad{"wired, no trigger", arrangement::wired_trigger, 2, none, none},
             bad{"wired, a channel trigger", arrangement::wired_trigger, 2, ch3_falling, none},
             bad{"wired, a second trigger", arrangement::wired_trigger, 2, ext_rising, ch3_falling},
             bad{"chain, no trigger", arrangement::chain, 2, none, none},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(plan_arming(c.how, c.members, c.a, c.b, false), std::invalid_argument);
    }
}

TEST(chain_plan, offsets_delays_and_the_drift_bound) {
    // The follower triggered at its sample 700, the leader at 1000: its
    // sample 0 is the leader's 300; a delay of 9 samples moves it later.
    EXPECT_EQ(offset_on_leader_axis(1000, 700, 0), 300);
    EXPECT_EQ(offset_on_leader_axis(1000, 700, 9), 309);
    EXPECT_EQ(offset_on_leader_axis(100, 5000, 0), -4900);
    // 1 M samples after a trigger at 0, ±50 ppm each: 100 samples.
    EXPECT_EQ(drift_bound(1000000, 0, 50), 100u);
    EXPECT_EQ(drift_bound(1000000, 900000, 50), 90u) << "the far end is the start";
    EXPECT_EQ(drift_bound(1000, 500, 50), 1u) << "rounded up";
}

// A delay is rounded to a sample only where it is placed: the nearest, a
// half up; one below -1 sample or beyond the longest chain delay is refused.
TEST(chain_plan, a_delay_is_bounded_and_rounded_to_a_sample_by_one_rule) {
    constexpr uint64_t rate = 250000000;  // 4 ns a sample
    struct placed {
        double ns;
        int64_t samples;
    };
    for (const placed& c : {placed{36.0, 9}, placed{41.9, 10}, placed{42.0, 11}, placed{42.1, 11}, placed{-2.0, 0},
                            placed{-2.1, -1}, placed{-4.0, -1}, placed{0, 0}, placed{1000, 250}}) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(delay_samples(c.ns, rate), c.samples);
    }
    for (const double bad : {-4.1, -36.0, 1000.5, 1e9, 1e300, -1e12, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(delay_samples(bad, rate), std::invalid_argument);
    }
    EXPECT_EQ(delay_samples(-6.0, 100000000), -1) << "-0.6 samples at 100 MHz";
}

TEST(chain_plan, an_instrument_placed_wholly_off_the_axis_is_a_fault) {
    struct placement {
        uint64_t held;
        int64_t offset;
        uint64_t axis;
        const char* fault;  // a word the text holds, or nullptr when it overlaps
    };
    for (const placement& c : {
             placement{1000, 0, 1000, nullptr},
             placement{1000, -999, 1000, nullptr},
             placement{1000, 999, 1000, nullptr},
             placement{1000, -1000, 1000, "'s samples lie wholly before"},
             placement{1000, 1000, 1000, "'s samples lie wholly after"},
             placement{0, 0, 1000, " holds no samples"},
             placement{1000, INT64_MIN, 1000, "'s samples lie wholly before"},
             placement{UINT64_MAX, INT64_MAX, 1000, "'s samples lie wholly after"},
             placement{UINT64_MAX, INT64_MIN, 1000, nullptr},
         }) {
        SCOPED_TRACE(std::to_string(c.held) + " at " + std::to_string(c.offset));
        const std::string fault = placement_fault("B", c.held, c.offset, c.axis);
        if (!c.fault) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(std::string("B") + c.fault), std::string::npos) << fault;
        }
    }
}

// The longest chain delay at 250 MHz, in samples.
constexpr double max_samples = 250;

// A signal's changes: alternating levels at the given samples, the first rising.
std::vector<signal_edge> changes(const std::vector<int64_t>& at) {
    std::vector<signal_edge> out;
    for (std::size_t k = 0; k < at.size(); ++k) out.push_back({at[k], k % 2 == 0});
    return out;
}
std::vector<int64_t> clock_changes(int64_t half, int64_t from, int64_t to) {
    std::vector<int64_t> at;
    for (int64_t t = from; t < to; t += half) at.push_back(t);
    return at;
}
std::vector<int64_t> random_changes(unsigned seed, int64_t min_gap, int64_t max_gap, int64_t from, int64_t to) {
    std::mt19937 rng(seed);
    std::vector<int64_t> at;
    for (int64_t t = from; t < to; t += min_gap + int64_t(rng() % uint64_t(max_gap - min_gap + 1))) at.push_back(t);
    return at;
}
// The follower's view placed without delay: each change `delay` samples early,
// plus its own jitter (0 when none is given).
std::vector<signal_edge> early(const std::vector<signal_edge>& leader, int64_t delay,
                               const std::vector<int64_t>& jitter = {}) {
    std::vector<signal_edge> out;
    for (std::size_t k = 0; k < leader.size(); ++k)
        out.push_back({leader[k].sample - delay + (jitter.empty() ? 0 : jitter[k % jitter.size()]), leader[k].level});
    return out;
}

// Signals and delays a calibration must measure, and those it must refuse:
// a signal that repeats within the delays searched fits several equally (a
// clock shorter than twice the delay once stored -36 ns for a 200 ns wire).
TEST(chain_calibration, a_delay_is_measured_only_where_the_signal_tells_it) {
    using verdict = delay_estimate::verdict;
    const auto random = changes(random_changes(3, 5, 300, 0, 40000));
    const auto sparse = changes(random_changes(9, 1000, 5000, 0, 200000));
    struct row {
        const char* what;
        std::vector<signal_edge> leader, follower;
        int64_t trigger;
        verdict expected;
        double samples;  // with ok
    };
    const std::vector<row> rows = {
        {"clock of 60, a 50-sample delay", changes(clock_changes(30, 0, 40000)),
         early(changes(clock_changes(30, 0, 40000)), 50), 20000, verdict::repeats, 0},
        {"clock of 100, a 50-sample delay", changes(clock_changes(50, 0, 40000)),
         early(changes(clock_changes(50, 0, 40000)), 50), 20000, verdict::repeats, 0},
        {"clock of 1000 (repeats beyond the reach), a 10-sample delay", changes(clock_changes(500, 0, 100000)),
         early(changes(clock_changes(500, 0, 100000)), 10), 50000, verdict::ok, 10},
        {"random, a 50-sample delay", random, early(random, 50), 20000, verdict::ok, 50},
        {"random, a 0-sample delay", random, early(random, 0), 20000, verdict::ok, 0},
        {"a single edge", changes({70000}), early(changes({70000}), 50), 70000, verdict::ok, 50},
        {"one pulse", changes({70000, 70040}), early(changes({70000, 70040}), 50), 70000, verdict::ok, 50},
        {"a second rising edge within the reach", changes({70000, 70100, 70300}), early(changes({70000}), 50), 70000,
         verdict::repeats, 0},
        {"random, 20 samples early", random, early(random, -20), 20000, verdict::below_one_sample, 0},
        {"random, 400 samples late", random, early(random, 400), 20000, verdict::above_maximum, 0},
        {"random, noisy distances", random, early(random, 50, {0, 6, -3, 4, 1}), 20000, verdict::spread, 0},
        {"sparse random, 30 ppm drift", sparse, early(sparse, 30), 100000, verdict::ok, 30},
        {"different signals", random, early(changes(random_changes(4, 5, 300, 0, 40000)), 50), 20000,
         verdict::unmatched, 0},
        {"no leader edges", {}, early(random, 50), 20000, verdict::too_few_edges, 0},
        {"no follower edges", random, {}, 20000, verdict::too_few_edges, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto e = estimate_delay(r.leader, r.follower, r.trigger, max_samples, false);
        EXPECT_EQ(e.result, r.expected) << refusal(e, 4.0);
        if (r.expected == verdict::ok) {
            EXPECT_DOUBLE_EQ(e.samples, r.samples);
            EXPECT_EQ(e.edges, std::min(r.follower.size(), compared_edges));
            EXPECT_EQ(refusal(e, 4.0), "");
        } else {
            EXPECT_NE(refusal(e, 4.0), "");
        }
    }
}

// Refusals that a different signal would mend say which signal to feed.
TEST(chain_calibration, a_refusal_names_the_signal_to_feed_instead) {
    const auto clock = changes(clock_changes(30, 0, 40000));
    const auto e = estimate_delay(clock, early(clock, 50), 20000, max_samples, false);
    ASSERT_EQ(e.result, delay_estimate::verdict::repeats);
    EXPECT_NEAR(std::fabs(e.other - e.samples), 60, 2) << "the other fit lies a period away";
    const std::string why = refusal(e, 4.0);
    EXPECT_NE(why.find("the signal repeats"), std::string::npos) << why;
    EXPECT_NE(why.find("aperiodic"), std::string::npos) << why;
    EXPECT_NE(why.find("a single edge"), std::string::npos) << why;
}

// The delay keeps its fraction: the mean of the paired distances, where the
// follower's own clock phase adds a sample to some of them.
TEST(chain_calibration, the_delay_keeps_its_fraction) {
    const auto random = changes(random_changes(5, 20, 400, 0, 60000));
    const std::vector<int64_t> phase = {0, 1, 0, 1, 1, 0, 0, 0, 1, 0};  // 4 of 10 a sample later
    const auto e = estimate_delay(random, early(random, 10, phase), 30000, max_samples, false);
    ASSERT_EQ(e.result, delay_estimate::verdict::ok) << refusal(e, 4.0);
    EXPECT_EQ(e.edges, compared_edges);
    EXPECT_EQ(e.spread, 1);
    EXPECT_GT(e.samples, 9.4);
    EXPECT_LT(e.samples, 9.8) << "10 less the mean phase, not a whole sample";
}

// Free-running clocks drift apart with the distance from the trigger: the
// edges compared are the ones nearest it, and the spread allowed grows with
// their distance unless the instruments share one clock.
TEST(chain_calibration, edges_far_from_the_trigger_do_not_bias_the_estimate) {
    std::vector<signal_edge> leader, follower;
    for (int64_t t = 500; t < 1000000; t += 500) {
        leader.push_back({t, (t / 500) % 2 == 1});
        // 12 samples of delay, plus 60 ppm of drift from the trigger at 900 000.
        const auto drift = static_cast<int64_t>(std::llround(double(t - 900000) * 60e-6));
        follower.push_back({t - 12 + drift, (t / 500) % 2 == 1});
    }
    const auto e = estimate_delay(leader, follower, 900000, max_samples, false);
    ASSERT_EQ(e.result, delay_estimate::verdict::ok) << refusal(e, 4.0);
    EXPECT_NEAR(e.samples, 12, 0.5);
    EXPECT_LE(e.spread, 1);
    // Distances that spread over 3 samples: within free clocks' allowance
    // for edges 8 000 samples from the trigger, beyond one shared clock's.
    const auto random = changes(random_changes(3, 400, 600, 0, 40000));
    const auto spread3 = early(random, 20, {0, 3, 1, 2});
    EXPECT_EQ(estimate_delay(random, spread3, 20000, max_samples, false).result, delay_estimate::verdict::ok);
    EXPECT_EQ(estimate_delay(random, spread3, 20000, max_samples, true).result, delay_estimate::verdict::spread);
}

class chain_delay_file : public ::testing::Test {
protected:
    std::filesystem::path file = cli_test::temp_dir("chain_delays") + "/sub/chain-delays";
    std::string text() const {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(chain_delay_file, pairs_are_stored_replaced_and_found_by_direction) {
    EXPECT_FALSE(find_delay_ns(file, "A1", "B1")) << "no file yet";
    store_delay_ns(file, "A1", "B1", 36.0);
    store_delay_ns(file, "A1", "C1", 12.25);
    store_delay_ns(file, "A1", "B1", 40.5);
    EXPECT_EQ(find_delay_ns(file, "A1", "B1"), 40.5);
    EXPECT_EQ(find_delay_ns(file, "A1", "C1"), 12.25);
    EXPECT_FALSE(find_delay_ns(file, "B1", "A1")) << "the delay belongs to one direction";
    EXPECT_EQ(text(), "# orvel chain delays: LEADER FOLLOWER NANOSECONDS\nA1 B1 40.500\nA1 C1 12.250\n");
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(file.parent_path()))
        left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"chain-delays"}) << "no temporary file is left";
}

TEST_F(chain_delay_file, a_line_it_cannot_read_is_named) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "# comment\nA1 B1 36\nA1 B1 thirty\n";
    try {
        find_delay_ns(file, "A1", "B1");
        FAIL() << "a bad line must not be skipped";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(file.string() + ":3"), std::string::npos) << e.what();
    }
    EXPECT_THROW(store_delay_ns(file, "A1", "C1", 1), std::runtime_error) << "nor overwritten";
}

// Every delay read from the file is bounded: a line beyond the longest chain
// delay is named, never placed (1e300 once overflowed the rounding).
TEST_F(chain_delay_file, delays_out_of_bounds_are_refused_where_read_and_stored) {
    std::filesystem::create_directories(file.parent_path());
    struct line {
        const char* delay;
        bool taken;
    };
    for (const line& c : {line{"36.125", true}, line{"0", true}, line{"-4", true}, line{"1000", true},
                          line{"-1000", true}, line{"1000.01", false}, line{"1e300", false}, line{"-1e12", false},
                          line{"1e9", false}, line{"nan", false}, line{"inf", false}, line{"-inf", false}}) {
        SCOPED_TRACE(c.delay);
        std::ofstream(file) << "A1 C1 5\nA1 B1 " << c.delay << "\n";
        if (c.taken) {
            EXPECT_EQ(find_delay_ns(file, "A1", "B1"), std::stod(c.delay));
            continue;
        }
        try {
            find_delay_ns(file, "A1", "C1");
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string() + ":2: "), std::string::npos) << e.what();
        }
    }
    std::ofstream(file) << "A1 B1 5\n";
    for (const double bad : {1e300, -1e12, 1000.5, std::nan("")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(store_delay_ns(file, "A1", "B1", bad), std::invalid_argument);
    }
    EXPECT_EQ(text(), "A1 B1 5\n") << "a refused delay leaves the file as it was";
}

// The replaced file keeps its mode and, through a link, stays a link; the
// temporary is never opened through a name someone else left.
TEST_F(chain_delay_file, the_replacement_keeps_the_mode_and_the_link) {
    store_delay_ns(file, "A1", "B1", 1);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    store_delay_ns(file, "A1", "B1", 2);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const std::filesystem::path link = file.parent_path() / "link";
    std::filesystem::create_symlink(file, link);
    store_delay_ns(link, "A1", "C1", 3);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(find_delay_ns(file, "A1", "C1"), 3.0);

    const std::filesystem::path victim = file.parent_path() / "victim";
    std::ofstream(victim) << "keep\n";
    const std::string planted = file.string() + ".new." + std::to_string(::getpid());
    for (const std::string& name : {planted, planted + ".0"}) std::filesystem::create_symlink(victim, name);
    store_delay_ns(file, "A1", "B1", 4);
    EXPECT_EQ(find_delay_ns(file, "A1", "B1"), 4.0);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep\n");
}

// The records of a list from the one in force at `from` on, as a store hands them out.
class list_source : public capture_file::edge_source {
public:
    list_source(const edges& e, uint64_t from) : e_(e) {
        while (pos_ + 1 < e_.size() && e_[pos_ + 1].sample <= from) ++pos_;
    }
    bool next(capture_file::edge& out) override {
        if (pos_ >= e_.size()) return false;
        out = e_[pos_++];
        return true;
    }

private:
    const edges& e_;
    std::size_t pos_ = 0;
};

// A shifted channel read through the file's merge holds, at every file
// sample, the channel's own level there, and its first level before its start.
TEST(shifted_source, every_file_sample_reads_the_channels_own_level) {
    const edges own{{0, true}, {5, false}, {6, true}, {6, false}, {40, true}, {90, false}};
    for (const int64_t offset : {-50, -5, 0, 3, 30}) {
        for (const uint64_t begin : {0u, 2u, 20u, 60u}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " from " + std::to_string(begin));
            const uint64_t end = 120;
            capture_file::source_factory open = [&](size_t, uint64_t from) {
                return std::make_unique<capture_file::shifted_source>(
                    [&](uint64_t own_from) { return std::make_unique<list_source>(own, own_from); }, offset, from);
            };
            capture_file::timeline t(open, 1, begin, end);
            bool level = t.initial_levels()[0];
            uint64_t next = 0;
            std::vector<capture_file::change> changes;
            bool more = t.next(next, changes);
            for (uint64_t s = begin; s < end; ++s) {
                if (more && s == next) {
                    level = changes.back().level;
                    more = t.next(next, changes);
                }
                const int64_t at = static_cast<int64_t>(s) - offset;
                const bool expected = at < 0 ? own.front().level : cli_test::level_at(own, static_cast<uint64_t>(at));
                ASSERT_EQ(level, expected) << "file sample " << s;
            }
        }
    }
}

}  // namespace
