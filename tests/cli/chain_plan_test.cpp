// Several instruments as one capture, without instruments: how each is armed,
// where its samples land on the shared axis, the chain delay's estimate and
// its store.
#include <gtest/gtest.h>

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
    EXPECT_EQ(delay_samples(36.0, 250000000), 9);
    EXPECT_EQ(delay_samples(-6.0, 250000000), -2) << "rounded to the nearest sample";
    // 1 M samples after a trigger at 0, ±50 ppm each: 100 samples.
    EXPECT_EQ(drift_bound(1000000, 0, 50), 100u);
    EXPECT_EQ(drift_bound(1000000, 900000, 50), 90u) << "the far end is the start";
    EXPECT_EQ(drift_bound(1000, 500, 50), 1u) << "rounded up";
}

TEST(chain_calibration, the_median_edge_distance_is_the_delay) {
    // A clock of period 200 on the leader; the follower sees it 9 samples
    // early on the undelayed axis, with one sample of jitter now and then.
    std::vector<signal_edge> leader, follower;
    std::mt19937 rng(7);
    for (int64_t t = 100; t < 20000; t += 100) {
        const bool level = (t / 100) % 2;
        leader.push_back({t, level});
        follower.push_back({t - 9 + int64_t(rng() % 5 == 0), level});
    }
    const auto e = estimate_delay(leader, follower, 10000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->samples, 9);
    EXPECT_EQ(e->edges, compared_edges);
    EXPECT_EQ(e->spread, 1);
    // Edges pair with the same direction only: a follower shifted by half a
    // period pairs with the next edge of its own kind, not the opposite one.
    std::vector<signal_edge> shifted;
    for (const auto& f : leader) shifted.push_back({f.sample - 60, f.level});
    EXPECT_EQ(estimate_delay(leader, shifted, 10000)->samples, 60);
}

// Free-running clocks drift apart with the distance from the trigger: the
// edges compared are the ones nearest it.
TEST(chain_calibration, edges_far_from_the_trigger_do_not_bias_the_estimate) {
    std::vector<signal_edge> leader, follower;
    for (int64_t t = 500; t < 1000000; t += 500) {
        leader.push_back({t, (t / 500) % 2 == 1});
        // 12 samples of delay, plus 60 ppm of drift from the trigger at 900 000.
        const auto drift = static_cast<int64_t>(std::llround(double(t - 900000) * 60e-6));
        follower.push_back({t - 12 + drift, (t / 500) % 2 == 1});
    }
    const auto e = estimate_delay(leader, follower, 900000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->samples, 12);
    EXPECT_LE(e->spread, 1);
}

TEST(chain_calibration, too_few_edges_give_no_estimate) {
    const std::vector<signal_edge> leader{{100, true}, {200, false}, {300, true}};
    EXPECT_FALSE(estimate_delay(leader, {}, 0));
    EXPECT_FALSE(estimate_delay({}, leader, 0));
    EXPECT_FALSE(estimate_delay(leader, {{98, true}, {198, false}}, 0));
    EXPECT_TRUE(estimate_delay(leader, {{98, true}, {198, false}, {298, true}}, 0));
}

class chain_delay_file : public ::testing::Test {
protected:
    std::filesystem::path file = cli_test::temp_dir("chain_delays") + "/sub/chain-delays";
};

TEST_F(chain_delay_file, pairs_are_stored_replaced_and_found_by_direction) {
    EXPECT_FALSE(find_delay_ns(file, "A1", "B1")) << "no file yet";
    store_delay_ns(file, "A1", "B1", 36.0);
    store_delay_ns(file, "A1", "C1", 12.25);
    store_delay_ns(file, "A1", "B1", 40.5);
    EXPECT_EQ(find_delay_ns(file, "A1", "B1"), 40.5);
    EXPECT_EQ(find_delay_ns(file, "A1", "C1"), 12.25);
    EXPECT_FALSE(find_delay_ns(file, "B1", "A1")) << "the delay belongs to one direction";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# orvel chain delays: LEADER FOLLOWER NANOSECONDS\nA1 B1 40.500\nA1 C1 12.250\n");
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new")) << "no temporary file is left";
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
