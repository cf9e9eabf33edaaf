/*
 * Tests for the flexitrig step model: the queries and level inversion on fxt::step_t, the step
 * list held by the engine's steps_manager (size cap, longest period, validation messages), and
 * expand_steps, which turns edge conditions into level steps and can add arming copies. Expansion
 * results are compared as summary strings built from channels 3 and 7, so each expected vector
 * reads as one entry per output step. The step and error_of helpers come from the shared trigger
 * fixture. manager_fixture gives each list test a fresh engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/flexitrig/fxt_error.h"
#include "features/flexitrig/fxt_expand.h"
#include "trigger_fixture.h"

using fxt::event_t;
using fxt_test::error_of;
using fxt_test::step;

namespace {

// Single-letter aliases keep the case tables short and match the letters that summary prints.
constexpr event_t H = event_t::high, L = event_t::low, C = event_t::any_change, R = event_t::rising,
                  F = event_t::falling;

// Makes a step timed by clearing no_period, which defaults to 1, and setting period in seconds;
// summary prints it in microseconds, so 1e-6 reads as "/t1".
fxt::step_t timed(fxt::step_t s, double period) {
    s.period = period;
    s.no_period = 0;
    return s;
}

// Conditions of channels 3 and 7 as letters, then the timing ("/u" untimed or
// "/t" and the period in microseconds) and "+e" / "+a" for the change and
// all-don't-care marks.
std::string summary(const fxt::step_t& s) {
    // Picks one character by the event's numeric value. Any value of 7 or more is clamped to the
    // last character, so an out-of-range value such as event_t(8) still prints.
    const auto letter = [](event_t e) { return "-HLCRF67"[std::min<size_t>(size_t(e), 7)]; };
    std::string out{letter(s.conditions[3]), letter(s.conditions[7])};
    char timing[32];
    // %g drops trailing zeros, so a period of 2e-6 s prints as "/t2" rather than "/t2.000000".
    std::snprintf(timing, sizeof timing, "/t%g", s.period * 1e6);
    out += s.no_period ? std::string("/u") : std::string(timing);
    // No expected string in the expansion cases holds "!", so every untimed step they produce must
    // have zero period and zero delay.
    if (s.no_period && (s.period != 0 || s.delay != 0)) out += "!";  // an untimed step keeps no duration
    if (s.flag_e) out += "+e";
    if (s.all_dont_care) out += "+a";
    return out;
}

std::vector<std::string> summaries(const std::vector<fxt::step_t>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(summary(s));
    return out;
}

// engine is declared before steps, so it is built first and the reference can bind to it; steps
// stays valid only as long as the engine it refers to.
struct manager_fixture : ::testing::Test {
    fxt::core engine{hw::model_t::ORVEL_M};
    fxt::steps_manager& steps = engine.get_steps();
};

}  // namespace

TEST(TriggerStep, DefaultsAndQueries) {
    const fxt::step_t blank;
    EXPECT_EQ(blank.flag_a, 1);
    EXPECT_EQ(blank.no_period, 1);
    // Summing the four flags checks in one line that each of them starts at zero.
    EXPECT_EQ(blank.flag_c + blank.all_dont_care + blank.flag_e + blank.flag_f, 0);
    EXPECT_EQ(blank.period, 0);
    EXPECT_EQ(blank.delay, 0);
    EXPECT_FALSE(blank.has_level());
    EXPECT_FALSE(blank.has_event());
    EXPECT_EQ(blank.get_evt_channel(), -1);

    struct Case {
        fxt::step_t s;
        bool level, event;
        int evt_channel;
        size_t evt_count;
    };
    // Here, high and low count as levels, while rising, falling and the two single_* values count
    // as events. With events on channels 40 and 100, get_evt_channel reports 40, and the mask
    // counts both channels. event_t(8) is neither a level nor an event.
    const Case cases[] = {
        {step({{5, H}}), true, false, -1, 0},
        {step({{127, L}}), true, false, -1, 0},
        {step({{9, C}, {2, H}}), true, true, 9, 1},
        {step({{100, R}, {40, F}}), false, true, 40, 2},
        {step({{0, event_t::single_low}}), false, true, 0, 1},
        {step({{1, event_t::single_high}}), false, true, 1, 1},
        {step({{1, event_t(8)}}), false, false, -1, 0},  // not a value of the engine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.has_level(), c.level) << summary(c.s);
        EXPECT_EQ(c.s.has_event(), c.event) << summary(c.s);
        EXPECT_EQ(c.s.get_evt_channel(), c.evt_channel) << summary(c.s);
        EXPECT_EQ(c.s.get_evt_mask().count(), c.evt_count) << summary(c.s);
    }
    // The mask is indexed by channel number, so bits 40 and 100 are set directly.
    const auto mask = step({{100, R}, {40, F}}).get_evt_mask();
    EXPECT_TRUE(mask[100] && mask[40]);
}

TEST(TriggerStep, InvertLevelSwapsLevelsOnly) {
    fxt::step_t s = step({{0, H}, {1, L}, {2, R}, {3, C}, {127, H}});
    s.invert_level();
    EXPECT_EQ(s.conditions[0], L);
    EXPECT_EQ(s.conditions[1], H);
    EXPECT_EQ(s.conditions[2], R);
    EXPECT_EQ(s.conditions[3], C);
    // Channel 4 was never set; it stays dont_care after the inversion.
    EXPECT_EQ(s.conditions[4], event_t::dont_care);
    EXPECT_EQ(s.conditions[127], L);
}

TEST_F(manager_fixture, EditsTheList) {
    fxt::step_t a = step({{1, H}});
    a.comment = "first";
    steps.append(a);
    steps.append(step({{2, L}}));
    EXPECT_EQ(steps.count(), 2u);
    // get hands back a step equal to the appended one, which carries its comment "first".
    EXPECT_EQ(steps.get(0), a);
    EXPECT_EQ(steps.get(1).conditions[2], L);
    // An index past the end throws std::out_of_range, not an hw::exception, so error_of would not
    // catch it.
    EXPECT_THROW(steps.get(2), std::out_of_range);
    // load replaces the whole list rather than adding to it.
    steps.load({step({{3, C}})});
    EXPECT_EQ(steps.count(), 1u);
    EXPECT_EQ(steps.get(0).conditions[3], C);
    steps.clear();
    EXPECT_EQ(steps.count(), 0u);
}

TEST_F(manager_fixture, RefusesMoreStepsThanTheEngineTakes) {
    const size_t max = engine.get_caps().max_steps;
    steps.load(std::vector<fxt::step_t>(max));
    // Appending to a full list fails with hw::invalid_argument and leaves the list at max steps.
    EXPECT_EQ(error_of([&] { steps.append(fxt::step_t{}); }), hw::invalid_argument);
    EXPECT_EQ(steps.count(), max);
    steps.load({fxt::step_t{}});
    // An oversized load is refused as a whole: the earlier one-step list survives, so the count is
    // still 1.
    EXPECT_EQ(error_of([&] { steps.load(std::vector<fxt::step_t>(max + 1)); }), hw::invalid_argument);
    EXPECT_EQ(steps.count(), 1u);
}

// Only steps with no_period == 0 count, and negative periods are passed over. For periods 2e-3,
// untimed 5, 3e-3, -1 and NaN, the result is 3e-3. A trailing NaN does not displace it. With only
// the untimed and the negative step, the result is 0, the same as for an empty list.
TEST_F(manager_fixture, MaxPeriodCountsTimedStepsOnly) {
    EXPECT_EQ(steps.max_period(), 0);
    fxt::step_t untimed_long;
    untimed_long.period = 5;  // no_period stays 1
    steps.load({timed(step({}), 2e-3), untimed_long, timed(step({}), 3e-3), timed(step({}), -1),
                timed(step({}), std::numeric_limits<double>::quiet_NaN())});
    EXPECT_EQ(steps.max_period(), 3e-3);
    steps.load({untimed_long, timed(step({}), -1)});
    EXPECT_EQ(steps.max_period(), 0);
}

TEST_F(manager_fixture, EvaluateNamesWhatIsWrong) {
    std::string message = "stale";
    // On failure, the stale text is overwritten with the reason; on success (below), it is
    // overwritten with an empty string.
    EXPECT_FALSE(steps.evaluate(message));
    EXPECT_EQ(message, "No any trigger steps defined");

    steps.load({step({{1, R}, {4, H}}), step({{2, C}}), step({{6, L}})});
    EXPECT_TRUE(steps.evaluate(message));
    EXPECT_EQ(message, "");

    // A rising edge on channel 1 and a falling edge on channel 20 are two transitions in one step,
    // which fails evaluation.
    steps.append(step({{1, R}, {20, F}}));
    EXPECT_FALSE(steps.evaluate(message));
    EXPECT_EQ(
        message,
        "One or more trigger step contains multiple transitions. Only one transition is allowed in a single step");
}

TEST(TriggerExpand, EdgesBecomeLevels) {
    const fxt::step_t rising = timed(step({{3, R}, {7, H}}), 1e-6);
    const fxt::step_t falling = timed(step({{3, F}, {7, H}}), 1e-6);
    const fxt::step_t change = timed(step({{3, C}, {7, H}}), 1e-6);
    struct Case {
        const char* name;
        bool as_is;
        std::vector<fxt::step_t> in;
        std::vector<std::string> out;
    };
    // A rising edge on channel 3 becomes an untimed step requiring low, then a step requiring high
    // that carries the edge step's timing. The low step is dropped when the previous step already
    // requires low on that channel ("rising after low" gives L-, HH). Falling mirrors this with a
    // high pre-step. Other channels, here 7 = H, are copied into both steps. A change step stays
    // single, keeps C and gains flag_e. With as_is false, a level step is preceded by an untimed
    // all-don't-care copy, and an edge's expanded pair is preceded by an untimed copy of the pair.
    const Case cases[] = {
        {"rising alone", true, {rising}, {"LH/u", "HH/t1"}},
        {"rising after high", true, {step({{3, H}}), rising}, {"H-/u", "LH/u", "HH/t1"}},
        {"rising after low", true, {step({{3, L}}), rising}, {"L-/u", "HH/t1"}},
        {"rising after don't care", true, {step({{7, H}}), rising}, {"-H/u", "LH/u", "HH/t1"}},
        {"falling alone", true, {falling}, {"HH/u", "LH/t1"}},
        {"falling after high", true, {step({{3, H}}), falling}, {"H-/u", "LH/t1"}},
        {"falling after low", true, {step({{3, L}}), falling}, {"L-/u", "HH/u", "LH/t1"}},
        {"change alone", true, {change}, {"CH/t1+e"}},
        {"change after a step", true, {step({{3, H}}), change}, {"H-/u", "CH/t1+e"}},
        {"two edges in a row", true, {rising, rising}, {"LH/u", "HH/t1", "LH/u", "HH/t1"}},
        // With arming copies: the copy of a level step is untimed and group-wide don't care.
        {"arming copy of levels", false, {timed(step({{3, H}}), 2e-6)}, {"H-/u+a", "H-/t2"}},
        {"arming copy of an edge", false, {rising}, {"LH/u", "HH/u", "LH/u", "HH/t1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(summaries(fxt::expand_steps(c.as_is, c.in)), c.out) << c.name;
}

TEST(TriggerExpand, ArmingCopyAfterAFlagCStepTakesItsTiming) {
    fxt::step_t held = timed(step({{3, L}}), 2e-6);
    held.flag_c = 1;
    held.flag_a = 0;
    held.delay = 1e-6;
    const auto out = fxt::expand_steps(false, {held, step({{3, H}})});
    // The flag_c step gets no copy of its own; the next step's copy is timed like it.
    EXPECT_EQ(summaries(out), (std::vector<std::string>{"L-/t2", "H-/t2+a", "H-/u"}));
    // The copy also takes the flag_c step's delay of 1e-6 and its flag_a of 0, while the real step
    // after it keeps the default flag_a of 1.
    EXPECT_EQ(out[1].delay, 1e-6);
    EXPECT_EQ(out[1].flag_a, 0);
    EXPECT_EQ(out[2].flag_a, 1);
}

TEST(TriggerExpand, EdgeStepKeepsItsFlagsAndComment) {
    fxt::step_t s = timed(step({{3, R}}), 1e-6);
    s.delay = 4e-6;
    s.flag_f = 1;
    s.flag_a = 0;
    s.comment = "edge";
    // Only the second, timed step of the expanded pair keeps the delay, flag_f, flag_a and
    // comment. The inserted low step has flag_f 0 and flag_a 1.
    const auto out = fxt::expand_steps(true, {s});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].delay, 4e-6);
    EXPECT_EQ(out[1].flag_f, 1);
    EXPECT_EQ(out[1].flag_a, 0);
    EXPECT_EQ(out[1].comment, "edge");
    EXPECT_EQ(out[0].flag_f, 0);
    EXPECT_EQ(out[0].flag_a, 1);
}

TEST(TriggerExpand, RefusesWhatItCannotExpand) {
    // Refused inputs: a single_low or single_high condition, two edges in one step, and a step
    // mixing a change with a falling edge that follows a valid step. Both modes throw
    // hw::invalid_config for each.
    const std::vector<fxt::step_t> refused[] = {
        {step({{3, event_t::single_low}})},
        {step({{3, event_t::single_high}})},
        {step({{3, R}, {4, R}})},
        {step({{3, H}}), step({{1, C}, {2, F}})},
    };
    for (const auto& in : refused) {
        // The step that causes the refusal is last in every input, so in.back() is the one
        // printed.
        EXPECT_EQ(error_of([&] { fxt::expand_steps(true, in); }), hw::invalid_config) << summary(in.back());
        EXPECT_EQ(error_of([&] { fxt::expand_steps(false, in); }), hw::invalid_config) << summary(in.back());
    }
}
