/*
 * Builds the capture configurations and input signals the capture tests use. capture_config starts
 * from the default configuration for the rig core's group count, sets the clock and depths, and
 * arms fast trigger 0 of the master group on channel trigger_channel or on the external input, as
 * trigger_kind picks. busy_signals gives each channel random edges, then replaces the trigger
 * channel and sets the external line with their own seeds and slower parameters.
 */
#pragma once
// Capture settings and input signals for the captures of the tests.
#include <cstdint>

#include "fixture.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "orvel_virtual/capture.h"

namespace capture_test {

namespace sig = orvel_virtual::engine;

// The simple triggers of the master group's engine 0.
enum class trigger_kind { rising, falling, change, ext_rising, ext_falling };

inline const char* name_of(trigger_kind k) {
    switch (k) {
        case trigger_kind::rising:
            return "rising";
        case trigger_kind::falling:
            return "falling";
        case trigger_kind::change:
            return "change";
        case trigger_kind::ext_rising:
            return "ext_rising";
        case trigger_kind::ext_falling:
            return "ext_falling";
    }
    // Reached only for a value outside the five enumerators, such as one cast from an integer.
    return "?";
}

// Channel of the master group (natural group 0) the channel triggers watch.
inline constexpr unsigned trigger_channel = 5;

inline orvel::config capture_config(const rig& r, uint32_t s_clk, uint64_t depth, uint64_t post,
                                    trigger_kind kind = trigger_kind::rising) {
    orvel::config cfg = orvel::make_default_config(r.core->caps().groups_count);
    cfg.s_clk = s_clk;
    cfg.sampling_depth = depth;
    cfg.post_trig_depth = post;
    auto& trigger = cfg.master_group().trigger;
    trigger.select_fast[0] = 1;
    auto& fast = trigger.fast[0];
    // With trigger_channel 5 the bit is 0x20, so the channel kinds set the mask to 0xFFFFFFDF,
    // every bit but that one, while the external kinds set all 32 bits.
    const uint32_t bit = 1u << trigger_channel;
    switch (kind) {
        case trigger_kind::rising:
            fast.fast_mask = ~bit;
            fast.fast_level = bit;
            break;
        case trigger_kind::falling:
            fast.fast_mask = ~bit;
            fast.fast_level = 0;
            break;
        case trigger_kind::change:
            fast.fast_mask = ~bit;
            fast.fast_any_edge = 1;
            break;
        case trigger_kind::ext_rising:
        case trigger_kind::ext_falling:
            fast.fast_mask = 0xFFFFFFFF;
            fast.ext_enable = 1;
            fast.ext_in_pol = kind == trigger_kind::ext_rising ? 1 : 0;
            // The trigger output copies the external input's polarity: 1 for ext_rising, 0 for
            // ext_falling.
            cfg.global_trigger.trig_out_polarity = fast.ext_in_pol;
            break;
    }
    return cfg;
}

// Busy random lines on every channel and on the external input.
inline sig::signal_set busy_signals(unsigned channels, uint64_t seed) {
    sig::signal_set s;
    // Seeds are seed * 1000 + c, so seed 2 gives 2000, 2001 and so on.
    for (unsigned c = 0; c < channels; ++c)
        s.channels.push_back(sig::random_edges(seed * 1000 + c, 3, 40 + 7 * (c % 9)));
    // channels must exceed trigger_channel for this index; the offsets 500 and 999 keep these
    // seeds apart from the per-channel ones while channels stays under 500.
    s.channels[trigger_channel] = sig::random_edges(seed * 1000 + 500, 50, 700);
    s.external = sig::random_edges(seed * 1000 + 999, 200, 3000);
    return s;
}

}  // namespace capture_test
