/*
 * Checks how the steps manager compiles a step list into the table words of one channel group, and
 * what it refuses. engine_fixture holds an ORVEL_L core with its steps manager and capabilities;
 * build compiles the loaded list for the 18-channel group starting at first_channel and picks the
 * clock as a side effect, and decode splits each word back into its nine fields by the layout. A
 * step can expand into several words: an edge gives two, mode 5 adds an arming word per step, and
 * the single-event modes make three words from the first step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/flexitrig/fxt_error.h"
#include "kor_cpp/utils/contract.h"
#include "trigger_fixture.h"

using fxt::event_t;
using fxt_test::error_of;
using fxt_test::step;

namespace {

constexpr event_t H = event_t::high, L = event_t::low, R = event_t::rising;
// Mask of a group's 18 channel bits.
constexpr uint64_t all18 = (uint64_t(1) << 18) - 1;

// The fields of a table word, read back with the engine's layout.
struct word_fields {
    // Same order as the layout's field indices; with the ORVEL_L layout flag_a is bit 0, no_period
    // bit 1, delay bits 2-12, period 13-23, flag_f 24, flag_e 25, all_dont_care 26, high 27-44 and
    // dont_care 45-62.
    uint64_t flag_a, no_period, delay, period, flag_f, flag_e, all_dont_care, high, dont_care;
};
word_fields decode(uint64_t w, const fxt::capabilities& caps) {
    uint64_t v[fxt::word_field_count];
    for (size_t f = 0; f < fxt::word_field_count; ++f) {
        const auto r = caps.word_layout[f];
        // Shifts the field down and masks its width; the widths used here stay far below 64, so
        // the mask shift cannot overflow.
        v[f] = (w >> r.bit_pos) & ((uint64_t(1) << r.width) - 1);
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

// Clearing no_period makes the step timed, so its period and delay go into its word.
fxt::step_t timed(fxt::step_t s, double period, double delay = 0) {
    s.period = period;
    s.delay = delay;
    s.no_period = 0;
    return s;
}

struct engine_fixture : ::testing::Test {
    fxt::core engine{hw::model_t::ORVEL_L};
    fxt::steps_manager& steps = engine.get_steps();
    fxt::capabilities caps = engine.get_caps();
    // The word type is a template argument; the three models' engines need the 64-bit one.
    std::vector<uint64_t> build(size_t first_channel) { return steps.build_device_data<uint64_t>(first_channel); }
};

}  // namespace

TEST_F(engine_fixture, EmptyListGivesAnEmptyTableAtFullClock) {
    // With no step the table is empty and the clock still goes to its top, 250 MHz.
    EXPECT_TRUE(build(0).empty());
    EXPECT_EQ(engine.get_clock().get(), 250000000u);
}

TEST_F(engine_fixture, GroupChannelsComeFirstInTheWord) {
    steps.load({step({{20, H}, {5, H}})});
    const auto words = build(18);
    ASSERT_EQ(words.size(), 1u);
    // Channel 20 is bit 2 of the group starting at 18: bit 29 of the word;
    // channel 5 lies in another group and takes no part.
    const uint64_t expected = 0b11 | (uint64_t(1) << 29) | ((all18 & ~uint64_t(0b100)) << 45);
    // 0b11 is flag_a and no_period of the untimed step; dont_care starts at bit 45 and leaves out
    // bit 2, the one channel this group cares about.
    EXPECT_EQ(words[0], expected);
    EXPECT_EQ(words[0] >> 63, 0u);

    // Built for the group from 0 instead, channel 5 is the only cared bit and channel 20 leaves no
    // trace.
    const auto first = decode(build(0)[0], caps);
    EXPECT_EQ(first.high, uint64_t(1) << 5);
    EXPECT_EQ(first.dont_care, all18 & ~(uint64_t(1) << 5));
    EXPECT_EQ(first.all_dont_care, 0u);
}

TEST_F(engine_fixture, GroupWithoutConditionIsAllDontCare) {
    steps.load({step({{40, L}})});
    const auto w = decode(build(0)[0], caps);
    // No channel of the group 0-17 has a condition, so the word sets all_dont_care and marks all
    // 18 channels don't care.
    EXPECT_EQ(w.all_dont_care, 1u);
    EXPECT_EQ(w.dont_care, all18);
    EXPECT_EQ(w.high, 0u);
    EXPECT_EQ(steps.get(0).all_dont_care, 0);  // the list itself is not touched
    const auto own = decode(build(36)[0], caps);
    EXPECT_EQ(own.all_dont_care, 0u);
    // Channel 40 is bit 4 of the group from 36; low is encoded as a cared channel whose high bit
    // stays 0.
    EXPECT_EQ(own.dont_care, all18 & ~(uint64_t(1) << 4));
    EXPECT_EQ(own.high, 0u);
}

TEST_F(engine_fixture, EveryGroupGetsOneWordPerExpandedStep) {
    steps.load({step({{40, R}})});
    for (size_t first : {0, 18, 36}) {
        const auto words = build(first);
        // An edge gives an arming word and then an edge word, and every group's table gets both,
        // so all groups have the same word count; groups without the channel arm as all don't
        // care.
        ASSERT_EQ(words.size(), 2u) << first;
        const auto arm = decode(words[0], caps), edge = decode(words[1], caps);
        const bool own = first == 36;
        EXPECT_EQ(arm.all_dont_care, own ? 0u : 1u) << first;
        EXPECT_EQ(arm.high, 0u) << first;
        // The edge word's high field carries channel 40 only in its own group.
        EXPECT_EQ(edge.high, own ? uint64_t(1) << 4 : 0u) << first;
    }
}

TEST_F(engine_fixture, DurationsBecomeTicksOfTheChosenClock) {
    steps.load({timed(step({{1, H}}), 1e-3, 0.5e-3), step({{2, H}})});
    const auto words = build(0);
    // The clock follows the 1e-3 s period, the same 2032520 Hz that autoset(1e-3) gives.
    EXPECT_EQ(engine.get_clock().get(), 2032520u);
    ASSERT_EQ(words.size(), 2u);
    const auto w = decode(words[0], caps);
    EXPECT_EQ(w.period, 2033u);  // 2032.52 ticks
    EXPECT_EQ(w.delay, 1016u);   // 1016.26 ticks
    EXPECT_EQ(w.no_period, 0u);
    EXPECT_EQ(w.flag_a, 1u);
    const auto u = decode(words[1], caps);
    // The second step is untimed: its period field is 0 and no_period is set.
    EXPECT_EQ(u.period, 0u);
    EXPECT_EQ(u.no_period, 1u);
}

TEST_F(engine_fixture, FlagsAreSingleBits) {
    fxt::step_t s = step({{1, H}});
    s.flag_a = 0;
    s.flag_e = 1;
    s.flag_f = 2;  // any non-zero byte is set
    s.flag_c = 1;  // not part of the word
    steps.load({s});
    const auto w = decode(build(0)[0], caps);
    EXPECT_EQ(w.flag_a, 0u);
    EXPECT_EQ(w.flag_e, 1u);
    EXPECT_EQ(w.flag_f, 1u);
}

TEST_F(engine_fixture, DurationsThatDoNotFitAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const fxt::step_t refused[] = {
        timed(step({{1, H}}), 10),           // 1999 Hz: 19990 ticks in an 11-bit field
        timed(step({{1, H}}), 0, 1e-3),      // delay at 250 MHz: 250000 ticks
        timed(step({{1, H}}), 1e-6, -1e-8),  // negative delay
        timed(step({{1, H}}), 1e-6, nan),    // NaN delay
    };
    for (const auto& s : refused) {
        // Each case starts from 100 MHz so the check below shows that a refused build leaves the
        // clock as set.
        engine.get_clock().set(100000000);
        steps.load({s});
        EXPECT_EQ(error_of([&] { build(0); }), hw::invalid_config) << s.period << " " << s.delay;
        EXPECT_EQ(engine.get_clock().get(), 100000000u);
    }
    // The clock keeps two ticks of margin and rounds its divider up: a period
    // of 2046 ticks at 250 MHz halves the clock and takes 1023 ticks.
    steps.load({timed(step({{1, H}}), 2046 / 250e6)});
    EXPECT_EQ(decode(build(0)[0], caps).period, 1023u);
}

// A step marked no_period has no time constraint: whatever its period holds
// stays out of its word and refuses nothing.
TEST_F(engine_fixture, AnUntimedStepsPeriodStaysOutOfItsWord) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The negative and NaN values would be refused on a timed step; here no_period keeps them out.
    for (const double unused : {1e-6, 1e-3, 10.0, -1.0, nan}) {
        SCOPED_TRACE(unused);
        fxt::step_t untimed = step({{1, H}});
        untimed.period = unused;
        steps.load({untimed, timed(step({{2, H}}), 1e-6)});
        const auto words = build(0);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(engine.get_clock().get(), 250000000u) << "chosen by the timed step alone";
        const auto u = decode(words[0], caps), t = decode(words[1], caps);
        EXPECT_EQ(u.no_period, 1u);
        EXPECT_EQ(u.period, 0u);
        // Channel 1 high is bit 1 of the high field.
        EXPECT_EQ(u.high, 0b10u);
        EXPECT_EQ(t.no_period, 0u);
        // 1e-6 s at 250 MHz is 250 ticks.
        EXPECT_EQ(t.period, 250u);
    }
    // The single-event modes give the first step's timing to their last word.
    engine.set_mode(fxt::mode_t::mode_3);
    fxt::step_t first = step({{3, event_t::single_high}});
    first.period = 10;
    steps.load({first});
    const auto words = build(0);
    // mode_3 turns the one step into three words; the last takes the first step's timing, so its
    // 10 s period is ignored because the step is untimed.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(decode(words[2], caps).no_period, 1u);
    EXPECT_EQ(decode(words[2], caps).period, 0u);
}

// A refusal's message says what was refused; steps are counted in the
// caller's list, not in the expanded table.
TEST_F(engine_fixture, RefusalsSayWhichStepChannelOrMode) {
    struct Case {
        const char* name;
        std::function<void()> refused;
        const char* names;
    };
    // Each case pairs one call expected to throw with text its message must contain; the first
    // case counts the second step as 1 although mode 5's arming words come between.
    const Case cases[] = {
        {"delay of the second step, armed in mode 5",
         [&] {
             engine.set_mode(fxt::mode_t::mode_5);
             steps.load({step({{1, H}}), timed(step({{2, H}}), 1e-6, 1e-3)});
             build(0);
         },
         "compiling trigger step 1 for the group from channel 0: delay 0.001 s at 250000000 Hz"},
        {"unknown condition",
         [&] {
             steps.load({step({{1, H}}), step({{21, event_t(8)}})});
             build(18);
         },
         "compiling trigger step 1 for the group from channel 18, channel 21: event 8"},
        {"two edges in one step",
         [&] {
             steps.load({step({{1, H}}), step({{1, H}}), step({{4, R}, {5, R}})});
             build(0);
         },
         "expanding trigger step 2: 2 channels with an event"},
        {"no group there", [&] { build(54); }, "first channel 54 of a 54-channel model"},
        {"fixed-clock mode",
         [&] {
             engine.set_mode(fxt::mode_t::mode_2);
             build(0);
         },
         "trigger mode 2"},
        {"mode not offered", [&] { engine.set_mode(fxt::mode_t(6)); }, "mode 6"},
        {"clock out of range", [&] { engine.get_clock().set(1000); }, "1000 Hz"},
    };
    for (const Case& c : cases) {
        // Cases set other modes, so each one starts again from flexible.
        engine.set_mode(fxt::mode_t::flexible);
        try {
            c.refused();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const hw::exception& e) {
            // Only a substring is checked, so the message may carry more around it.
            EXPECT_NE(e.message().find(c.names), std::string::npos) << c.name << ": " << e.message();
        }
    }
}

TEST_F(engine_fixture, UnknownConditionInTheGroupIsRefused) {
    steps.load({step({{3, event_t(8)}})});
    try {
        build(0);
        FAIL() << "compiled";
    } catch (const fxt::trigger_error& e) {
        EXPECT_EQ(e.code(), hw::invalid_config);
        // what() is a fixed text; the step and channel details go into message(), as the cases
        // above show.
        EXPECT_STREQ(e.what(), "unexpected event type in trigger step");
    }
}

TEST_F(engine_fixture, FixedClockModesTakeNoSteps) {
    steps.load({step({{1, H}})});
    // Modes 0, 1 and 2 refuse to compile at all, while the other offered modes turn one plain step
    // into one word.
    for (auto m : {fxt::mode_t::mode_0, fxt::mode_t::mode_1, fxt::mode_t::mode_2}) {
        engine.set_mode(m);
        EXPECT_EQ(error_of([&] { build(0); }), hw::not_supported) << int(m);
    }
    for (auto m : {fxt::mode_t::mode_7, fxt::mode_t::mode_9, fxt::mode_t::mode_10, fxt::mode_t::flexible}) {
        engine.set_mode(m);
        EXPECT_EQ(build(0).size(), 1u) << int(m);
    }
}

TEST_F(engine_fixture, Mode5ArmsEveryStep) {
    engine.set_mode(fxt::mode_t::mode_5);
    steps.load({timed(step({{3, H}}), 1e-6)});
    const auto words = build(0);
    // Mode 5 puts an arming word before the step, all don't care and untimed, and the step's 1e-6
    // s, 250 ticks, goes on the word after it.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(decode(words[0], caps).all_dont_care, 1u);
    EXPECT_EQ(decode(words[0], caps).no_period, 1u);
    EXPECT_EQ(decode(words[1], caps).period, 250u);
}

TEST_F(engine_fixture, SingleEventModesArmOnTheOppositeLevel) {
    struct Case {
        event_t event;
        uint64_t armed_high, opposite_high;  // high field of the first (and last) and the middle word
    };
    const uint64_t ch3 = uint64_t(1) << 3, ch7 = uint64_t(1) << 7;
    for (auto mode : {fxt::mode_t::mode_3, fxt::mode_t::mode_4}) {
        // The middle word cares for channels 3 and 7 with the armed levels inverted: single_high
        // arms with both high and passes both low, single_low arms with 3 low and 7 high and
        // passes the reverse.
        for (const Case& c : {Case{event_t::single_high, ch3 | ch7, 0}, Case{event_t::single_low, ch7, ch3}}) {
            engine.set_mode(mode);
            fxt::step_t first = timed(step({{3, c.event}, {7, H}}), 1e-6);
            first.flag_a = 0;
            steps.load({first, step({{5, H}})});  // only the first step counts
            const auto words = build(0);
            ASSERT_EQ(words.size(), 3u);
            const auto a = decode(words[0], caps), b = decode(words[1], caps), z = decode(words[2], caps);
            EXPECT_EQ(a.high, c.armed_high);
            EXPECT_EQ(a.all_dont_care, 1u);
            EXPECT_EQ(a.no_period, 1u);
            EXPECT_EQ(b.high, c.opposite_high);
            EXPECT_EQ(b.all_dont_care, 0u);
            EXPECT_EQ(b.dont_care, all18 & ~(ch3 | ch7));
            EXPECT_EQ(z.high, c.armed_high);
            EXPECT_EQ(z.period, 250u);
            EXPECT_EQ(z.no_period, 0u);
            // The step's flag_a of 0 lands on the last word only; the two words before it keep
            // flag_a set.
            EXPECT_EQ(z.flag_a, 0u);
            EXPECT_EQ(a.flag_a + b.flag_a, 2u);
        }
    }
}

TEST_F(engine_fixture, SingleEventModesRefuseOtherFirstSteps) {
    engine.set_mode(fxt::mode_t::mode_3);
    EXPECT_EQ(error_of([&] { build(0); }), hw::invalid_config);  // empty
    // The first step must hold exactly one single event: a plain level, an edge or two single
    // events are all refused.
    for (const auto& first :
         {step({{3, H}}), step({{3, R}}), step({{3, event_t::single_low}, {4, event_t::single_high}})}) {
        steps.load({first});
        EXPECT_EQ(error_of([&] { build(0); }), hw::invalid_config);
    }
}

TEST_F(engine_fixture, RefusesWhatTheEngineCannotHold) {
    engine.set_mode(fxt::mode_t::mode_5);
    // 400 words exceed the engine's 256 steps; the same list in flexible mode gives 200 words and
    // fits.
    steps.load(std::vector<fxt::step_t>(200, step({{1, H}})));  // 400 words once armed
    EXPECT_EQ(error_of([&] { build(0); }), hw::invalid_config);
    engine.set_mode(fxt::mode_t::flexible);
    EXPECT_EQ(build(0).size(), 200u);
    steps.load({step({{1, R}, {2, R}})});
    EXPECT_EQ(error_of([&] { build(0); }), hw::invalid_config);
}

TEST(TriggerCompile, FirstChannelMustStartAGroupOfTheModel) {
    fxt::core engine(hw::model_t::ORVEL_S);
    engine.get_steps().load({step({{1, H}})});
    // ORVEL_S has 18 channels, so 0 is the only first channel it accepts; none of these values
    // starts a group of it.
    for (size_t first : {18, 54, 128, 1000})
        EXPECT_EQ(error_of([&] { engine.get_steps().build_device_data<uint64_t>(first); }), hw::invalid_argument)
            << first;
}

TEST(TriggerCompile, ThirtyTwoBitWordsCarryTheSameFields) {
    // An engine whose step word fits 32 bits: 3-bit times, 4-channel groups.
    fxt::capabilities small = fxt::capabilities_of(hw::model_t::ORVEL_S);
    small.delta_time_bits = 3;
    small.group_channels = 4;
    // Nine fields of 1, 1, 3, 3, 1, 1, 1, 4 and 4 bits, contiguous from bit 0 to bit 18, so the
    // word fits in 32 bits.
    small.word_layout = {{{0, 1}, {1, 1}, {2, 3}, {5, 3}, {8, 1}, {9, 1}, {10, 1}, {11, 4}, {15, 4}}};
    std::atomic<fxt::mode_t> mode{fxt::mode_t::flexible};
    fxt::clock clk(small);
    fxt::steps_manager steps(small, mode, clk);
    // 8e-9 s is 2 ticks at 250 MHz, within the 3-bit maximum of 7, so the clock can stay at 250
    // MHz.
    steps.load({step({{5, H}, {6, L}}), timed(step({{4, H}}), 8e-9, 4e-9)});
    const auto narrow = steps.build_device_data<uint32_t>(4);
    const auto wide = steps.build_device_data<uint64_t>(4);
    ASSERT_EQ(narrow.size(), 2u);
    ASSERT_EQ(wide.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(uint64_t(narrow[i]), wide[i]);
    // Group 4-7: channel 5 high, 6 low, 4 and 7 don't care; untimed.
    EXPECT_EQ(narrow[0], 0b11u | (0b0010u << 11) | (0b1001u << 15));
    // Channel 4 high; delay 1 tick, period 2 ticks at 250 MHz.
    EXPECT_EQ(narrow[1], 0b01u | (1u << 2) | (2u << 5) | (0b0001u << 11) | (0b1110u << 15));

    // The engines of the three models need the 64-bit word.
    fxt::core engine(hw::model_t::ORVEL_S);
    engine.get_steps().load({step({{1, H}})});
    // The model's 63-bit word does not fit uint32_t, which is a contract violation rather than an
    // hw error code.
    EXPECT_THROW(engine.get_steps().build_device_data<uint32_t>(0), kor::contract_violation);
}

TEST(TriggerCompile, CompilesWhileTheListIsEdited) {
    fxt::core engine(hw::model_t::ORVEL_S);
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        // Alternates one and three steps, sometimes clears and sets 50 MHz, so each build below
        // must see a whole list and a whole clock value.
        const std::vector<fxt::step_t> one{step({{1, H}})}, three(3, step({{2, L}}));
        for (int i = 0; !stop.load(); ++i) {
            engine.get_steps().load(i % 2 ? one : three);
            if (i % 7 == 0) engine.get_steps().clear();
            if (i % 5 == 0) engine.get_clock().set(50000000);
        }
    });
    for (int i = 0; i < 500; ++i) {
        const size_t n = engine.get_steps().build_device_data<uint64_t>(0).size();
        // 0, 1 or 3 words: never a list caught halfway through an edit.
        EXPECT_TRUE(n == 0 || n == 1 || n == 3) << n;
        const uint32_t clk = engine.get_clock().get();
        // Either the 250 MHz a build picks for untimed steps or the 50 MHz the editor sets.
        EXPECT_TRUE(clk == 250000000 || clk == 50000000) << clk;
    }
    stop = true;
    editor.join();
}
