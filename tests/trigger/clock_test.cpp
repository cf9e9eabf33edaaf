/*
 * Checks the flexible trigger's capabilities per model and its clock, which turns durations in
 * seconds into ticks of a chosen frequency. autoset picks the highest clock a duration fits, set
 * accepts only the engine's range, to_tick rounds half away from zero, and get_real_timings picks
 * a clock from the durations in use and rewrites them to what that clock realises. Each test
 * builds a fresh clock from the ORVEL_L capabilities, and every refusal is checked to leave the
 * clock as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "features/flexitrig/fxt_caps.h"
#include "features/flexitrig/fxt_clock.h"
#include "features/flexitrig/fxt_core.h"
#include "trigger_fixture.h"

using fxt_test::error_of;

namespace {
// Only the channel count differs between the models, so the ORVEL_L capabilities stand for all
// three in the clock tests.
const fxt::capabilities caps = fxt::capabilities_of(hw::model_t::ORVEL_L);
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();
}  // namespace

TEST(TriggerCaps, SameEngineForEveryModelButTheChannelCount) {
    struct Case {
        hw::model_t model;
        uint8_t channels;
    };
    for (const Case& c :
         {Case{hw::model_t::ORVEL_S, 18}, Case{hw::model_t::ORVEL_M, 36}, Case{hw::model_t::ORVEL_L, 54}}) {
        const fxt::capabilities k = fxt::core(c.model).get_caps();
        EXPECT_EQ(k.channels, c.channels);
        EXPECT_EQ(k.group_channels, 18);
        EXPECT_EQ(k.delta_time_bits, 11);
        EXPECT_EQ(k.clk_div_bits, 32);
        EXPECT_EQ(k.max_clk, 250000000u);
        EXPECT_EQ(k.min_clk, 2000u);
        EXPECT_EQ(k.max_steps, 256);
        EXPECT_EQ(k.flag, 1);
        std::vector<int> modes;
        for (fxt::mode_t m : k.modes) modes.push_back(int(m));
        // Mode 6 is absent from the offered list, which is why set_mode refuses it below.
        EXPECT_EQ(modes, (std::vector<int>{1, 0, 2, 3, 4, 5, 7, 99, 9, 10}));
        // Fields follow one another without gap from bit 0 to bit 62.
        unsigned next = 0;
        for (const fxt::field_t f : k.word_layout) {
            EXPECT_EQ(f.bit_pos, next);
            next += f.width;
        }
        // 63 bits in all, so bit 63 of a 64-bit word stays zero.
        EXPECT_EQ(next, 63u);
        EXPECT_EQ(k.word_layout[fxt::field_high], (fxt::field_t{27, 18}));
    }
}

TEST(TriggerCaps, UnknownModelIsNotSupported) {
    for (uint16_t v : {0, 7000, 7004, 7381})
        EXPECT_EQ(error_of([&] { fxt::core c(static_cast<hw::model_t>(v)); }), hw::not_supported) << v;
}

TEST(TriggerCore, StartsInFlexibleModeAndRefusesModesItDoesNotOffer) {
    fxt::core c(hw::model_t::ORVEL_S);
    EXPECT_EQ(c.get_mode(), fxt::mode_t::flexible);
    // The clock reads 0 until set or autoset gives it a frequency.
    EXPECT_EQ(c.get_clock().get(), 0u);
    EXPECT_EQ(error_of([&] { c.set_mode(static_cast<fxt::mode_t>(6)); }), hw::not_supported);
    EXPECT_EQ(c.get_mode(), fxt::mode_t::flexible);
    c.set_mode(fxt::mode_t::mode_4);
    EXPECT_EQ(c.get_mode(), fxt::mode_t::mode_4);
}

TEST(TriggerClock, AutosetPicksTheHighestClockTheDurationFits) {
    struct Case {
        double duration;
        uint32_t clk;
    };
    // 10 s falls below the lowest clock: divider 125001, a clock set() refuses.
    for (const Case& c : {Case{0, 250000000}, Case{1e-3, 2032520}, Case{10, 1999}, Case{2046 / 250e6, 125000000},
                          Case{1e300, 1999}, Case{1e-300, 250000000}}) {
        fxt::clock clk(caps);
        // The 11-bit time field holds at most 2047 ticks, less two of margin leaves 2045: 1e-3 s
        // is 250000 ticks at 250 MHz, 250000 / 2045 = 122.2 rounds up to divider 123, and 250 MHz
        // / 123 gives 2032520 Hz; zero and 1e-300 s keep divider 1.
        EXPECT_EQ(clk.autoset(c.duration), c.clk) << c.duration;
        EXPECT_EQ(clk.get(), c.clk) << c.duration;
    }
}

TEST(TriggerClock, AutosetRefusesNegativeAndNonFiniteDurations) {
    fxt::clock clk(caps);
    clk.autoset(1e-3);
    // Fixes a known clock first so each refusal below can be seen to leave it at 2032520 Hz.
    for (double d : {-1e-9, not_a_number, infinite})
        EXPECT_EQ(error_of([&] { clk.autoset(d); }), hw::invalid_argument) << d;
    EXPECT_EQ(clk.get(), 2032520u);
}

TEST(TriggerClock, SetAcceptsOnlyTheEngineRange) {
    struct Case {
        uint32_t clk;
        bool accepted;
    };
    for (const Case& c : {Case{2000, true}, Case{1999, false}, Case{0, false}, Case{250000000, true},
                          Case{250000001, false}, Case{100000000, true}}) {
        fxt::clock clk(caps);
        // Starting from 50 MHz makes a refused set visible: the clock must still read 50 MHz
        // afterwards.
        clk.set(50000000);
        EXPECT_EQ(error_of([&] { clk.set(c.clk); }), c.accepted ? 0 : hw::invalid_argument) << c.clk;
        EXPECT_EQ(clk.get(), c.accepted ? c.clk : 50000000u) << c.clk;
    }
}

TEST(TriggerClock, ToTickRoundsHalvesAwayFromZero) {
    struct Case {
        double duration;
        int64_t ticks;
    };
    fxt::clock clk(caps);
    clk.set(250000000);
    // At 250 MHz a tick is 4 ns: 1.5 ticks gives 2, -1.5 gives -2 and 2.5 gives 3 rather than the
    // even 2, while 1.9e-9 s is 0.475 ticks and gives 0.
    for (const Case& c : {Case{2.5e-9, 1}, Case{1.5 / 250e6, 2}, Case{-1.5 / 250e6, -2}, Case{1.9e-9, 0}, Case{0, 0},
                          Case{1e-3, 250000}, Case{2.5 / 250e6, 3}})
        EXPECT_EQ(clk.to_tick(c.duration), c.ticks) << c.duration;
    // 1e300 s has no tick count in an int64_t, so it is refused like NaN and infinity.
    for (double d : {not_a_number, infinite, 1e300})
        EXPECT_EQ(error_of([&] { clk.to_tick(d); }), hw::invalid_argument) << d;
}

TEST(TriggerClock, RealTimingsAreTheDurationsTheEngineRealises) {
    fxt::clock clk(caps);
    double t1 = 1e-3, t2 = 0.5e-3;
    // With both durations used the clock follows the longer, 1e-3 s, as autoset did; the return is
    // t1's tick count, 2032.52 rounded to 2033, and each duration is rewritten to its ticks over
    // the clock.
    EXPECT_EQ(clk.get_real_timings(t1, t2, true, true), 2033);  // t1 goes last
    EXPECT_EQ(clk.get(), 2032520u);
    EXPECT_DOUBLE_EQ(t1, 2033.0 / 2032520);
    EXPECT_DOUBLE_EQ(t2, 1016.0 / 2032520);

    // Only t2, negative: counts as 0 for the clock, converted all the same.
    t1 = 5, t2 = -1e-3;
    // The return is t2's ticks because t1 is unused; -1e-3 s is exactly -250000 ticks at 250 MHz,
    // so t2 comes back unchanged and t1 is left alone.
    EXPECT_EQ(clk.get_real_timings(t1, t2, false, true), -250000);
    EXPECT_EQ(clk.get(), 250000000u);
    EXPECT_DOUBLE_EQ(t1, 5);
    EXPECT_DOUBLE_EQ(t2, -1e-3);

    // t2 is longer but unused: the clock follows t1 only.
    t1 = 1e-6, t2 = 1;
    EXPECT_EQ(clk.get_real_timings(t1, t2, true, false), 250);
    EXPECT_EQ(clk.get(), 250000000u);
    EXPECT_DOUBLE_EQ(t2, 1);

    clk.autoset(1e-3);
    t1 = 7, t2 = 8;
    // With neither duration used the clock still resets to 250 MHz, dropping the earlier autoset,
    // and 0 is returned without touching t1 or t2.
    EXPECT_EQ(clk.get_real_timings(t1, t2, false, false), 0);
    EXPECT_EQ(clk.get(), 250000000u);
    EXPECT_DOUBLE_EQ(t1, 7);
    EXPECT_DOUBLE_EQ(t2, 8);
}

TEST(TriggerClock, RealTimingsRefusalChangesNothing) {
    fxt::clock clk(caps);
    clk.autoset(1e-3);
    double t1 = 1e-3, t2 = not_a_number;
    // The NaN t2 is refused before the clock or t1 change.
    EXPECT_EQ(error_of([&] { clk.get_real_timings(t1, t2, true, true); }), hw::invalid_argument);
    EXPECT_EQ(clk.get(), 2032520u);
    EXPECT_DOUBLE_EQ(t1, 1e-3);
    // A negative t2 with no t1 leaves the clock at 250 MHz, where -1e300 s has no tick count.
    t2 = -1e300;
    EXPECT_EQ(error_of([&] { clk.get_real_timings(t1, t2, false, true); }), hw::invalid_argument);
    // The clock stays at 2032520 Hz rather than the 250 MHz this call would have picked, so a
    // refusal leaves no partial update.
    EXPECT_EQ(clk.get(), 2032520u);
    EXPECT_DOUBLE_EQ(t2, -1e300);
}
