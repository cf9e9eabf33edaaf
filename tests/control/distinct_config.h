/*
 * Builds a configuration record for packet tests: starting from the defaults, every field the
 * packets carry takes the next value of one running counter, so no two fields hold the same value.
 * The expect_ helpers then compare what the instrument's decoder returned against that record,
 * mapping the decoder's field names (type, flag_a, pin_mask) onto the record's own. Groups are
 * compared by vector position, so the decoded groups must come back in vector order.
 */
#pragma once
// A configuration record whose every sent field holds a value of its own, and
// the check that what the instrument decoded matches it field for field.
#include <gtest/gtest.h>

#include "control/records.h"
#include "hw/drivers/driver-orvx/internal/config.h"

namespace control_test {

// v starts at 1 and next() returns it before incrementing, so the order of the calls below fixes
// each field's value. The base offsets place each field in a range of its own: thresholds from
// 1001, vcc from 2002.
inline orvel::config distinct_record(std::size_t groups) {
    orvel::config c = orvel::make_default_config(groups);
    uint32_t v = 1;
    auto next = [&v] { return v++; };
    for (auto& g : c.groups) {
        for (auto& h : g.halves) {
            h.thresh_capture_mv = uint16_t(1000 + next());
            h.vcc_gen_mv = uint16_t(2000 + next());
            for (auto& p : h.io_pull) p = uint8_t(next());
            for (auto& t : h.io_type) t = uint8_t(next());
        }
        g.state_clk_mode = uint8_t(next());
        g.state_clk_src = uint8_t(next());
        for (auto& f : g.trigger.flex) {
            f.clk = 100000000 + next();
            f.words = uint8_t(next());
        }
        for (auto& f : g.trigger.fast) {
            f.ext_enable = uint8_t(next());
            f.ext_in_pol = uint8_t(next());
            f.fast_type = uint8_t(next());
            f.fast_any_edge = uint8_t(next());
            f.fast_mask = 0x10000000u + next();
            f.fast_level = 0x20000000u + next();
        }
        // Braced-init-lists evaluate left to right, so select_fast[0] takes the smaller of the two
        // counter values.
        g.trigger.select_fast = {uint8_t(next()), uint8_t(next())};
        g.trig_order = uint8_t(next());
        g.group_flag_a = uint8_t(next());
        g.group_flag_b = uint8_t(next());
        g.oci.oci_a = uint8_t(next());
        g.oci.oci_b = uint8_t(next());
        g.oci.oci_loading = uint8_t(next());
        g.oci.oci_pin_mask = 0x30000 + next();
        g.oci.oci_clk_out_enable = {uint8_t(next()), uint8_t(next())};
        // Both frequencies exceed 32 bits, so losing their upper word fails the comparison.
        g.oci.oci_clk_out_freq = {0x100000000ull + next(), 0x200000000ull + next()};
    }
    // master, ctrl_b and tail_b keep their defaults and are not compared by expect_same.
    c.timebase_src = 2;
    c.s_clk = 123456789;
    // Above 32 bits as well, so a truncated depth shows.
    c.sampling_depth = 0x1122334455ull;
    c.post_trig_depth = 0x66778899ull;
    c.ctrl_a = 7;
    c.ctrl_c = 9;
    c.global_trigger = {1, 0, 0x1FE};
    c.ext_in_threshold_mv = 1234;
    c.tail_a = 5;
    return c;
}

inline void expect_half(const orvel_virtual::control::half_settings& got, const orvel::config::half_t& want) {
    EXPECT_EQ(got.thresh_capture_mv, want.thresh_capture_mv);
    EXPECT_EQ(got.vcc_gen_mv, want.vcc_gen_mv);
    EXPECT_EQ(got.io_pull, want.io_pull);
    EXPECT_EQ(got.io_type, want.io_type);
}

inline void expect_output(const orvel_virtual::control::output_settings& got,
                          const orvel::config::group_t::oci_block& want) {
    EXPECT_EQ(got.oci_a, want.oci_a);
    EXPECT_EQ(got.oci_b, want.oci_b);
    EXPECT_EQ(got.oci_loading, want.oci_loading);
    EXPECT_EQ(got.pin_mask, want.oci_pin_mask);
    EXPECT_EQ(got.clk_out_enable, want.oci_clk_out_enable);
    EXPECT_EQ(got.clk_out_freq, want.oci_clk_out_freq);
}

// ASSERT_EQ here returns only from this helper on a size mismatch. SCOPED_TRACE tags each failure
// with the group's position.
inline void expect_same(const orvel_virtual::control::capture_settings& got, const orvel::config& want) {
    ASSERT_EQ(got.groups.size(), want.groups.size());
    for (std::size_t i = 0; i < want.groups.size(); ++i) {
        SCOPED_TRACE("group position " + std::to_string(i));
        const auto& g = got.groups[i];
        const auto& w = want.groups[i];
        expect_half(g.halves[0], w.halves[0]);
        expect_half(g.halves[1], w.halves[1]);
        EXPECT_EQ(g.state_clk_mode, w.state_clk_mode);
        EXPECT_EQ(g.state_clk_src, w.state_clk_src);
        EXPECT_EQ(g.master, w.master);
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(g.flex[e].clk, w.trigger.flex[e].clk);
            EXPECT_EQ(g.flex[e].words, w.trigger.flex[e].words);
            EXPECT_EQ(g.fast[e].ext_enable, w.trigger.fast[e].ext_enable);
            EXPECT_EQ(g.fast[e].ext_in_pol, w.trigger.fast[e].ext_in_pol);
            EXPECT_EQ(g.fast[e].type, w.trigger.fast[e].fast_type);
            EXPECT_EQ(g.fast[e].any_edge, w.trigger.fast[e].fast_any_edge);
            EXPECT_EQ(g.fast[e].mask, w.trigger.fast[e].fast_mask);
            EXPECT_EQ(g.fast[e].level, w.trigger.fast[e].fast_level);
        }
        EXPECT_EQ(g.select_fast, w.trigger.select_fast);
        EXPECT_EQ(g.trig_order, w.trig_order);
        EXPECT_EQ(g.flag_a, w.group_flag_a);
        expect_output(g.output, w.oci);
        EXPECT_EQ(g.flag_b, w.group_flag_b);
    }
    EXPECT_EQ(got.timebase_src, want.timebase_src);
    EXPECT_EQ(got.s_clk, want.s_clk);
    EXPECT_EQ(got.sampling_depth, want.sampling_depth);
    EXPECT_EQ(got.post_trig_depth, want.post_trig_depth);
    EXPECT_EQ(got.ctrl_a, want.ctrl_a);
    EXPECT_EQ(got.ctrl_c, want.ctrl_c);
    EXPECT_EQ(got.ext_trig_50r, want.global_trigger.ext_trig_50r);
    EXPECT_EQ(got.trig_out_polarity, want.global_trigger.trig_out_polarity);
    // The decoded mode holds one byte, so the wanted value is narrowed first; 0x1FE would be
    // compared as 0xFE.
    EXPECT_EQ(got.ext_trig_mode, uint8_t(want.global_trigger.ext_trig_mode));
    EXPECT_EQ(got.ext_in_threshold_mv, want.ext_in_threshold_mv);
    EXPECT_EQ(got.tail_a, want.tail_a);
}

}  // namespace control_test
