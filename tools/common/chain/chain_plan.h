#pragma once
// Several instruments as one capture: how each one is armed, where its
// samples lie on the leader's time axis, and how far independent sample
// clocks may drift apart. No instrument is needed for any of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace orvel_chain {

enum class arrangement {
    // One trigger signal wired by the user to every instrument's external
    // trigger input; every instrument is armed on that input.
    wired_trigger,
    // Experimental: the first instrument (the leader) triggers on the user's
    // trigger and its trigger output drives the others' external inputs.
    chain,
};

// What one instrument is launched with, besides the common settings.
struct member_arming {
    orvelapi_trigger_description_t trigger_a{TRG_NOTRIG, 0};
    orvelapi_trigger_description_t trigger_b{TRG_NOTRIG, 0};
    bool trig_out_polarity = true;   // the trigger output's edge: true rising
    bool external_timebase = false;  // sample clock from the time-base input
};

// The arming of `members` instruments (member 0 leads), from the user's
// triggers. Throws std::invalid_argument when the triggers do not suit the
// arrangement: a wired trigger is an external one (ext:rising|falling) and
// nothing else; a chain needs a trigger for its leader. With
// `external_timebase`, every instrument but the leader takes its sample clock
// from outside (the leader's clock output, wired by the user).
std::vector<member_arming> plan_arming(arrangement how, std::size_t members, orvelapi_trigger_description_t trigger_a,
                                       orvelapi_trigger_description_t trigger_b, bool external_timebase);

// Where an instrument's own sample 0 lies on the leader's axis: the samples
// at both trigger instants coincide, the follower's moved later by `delay`
// samples (the time its trigger input sees the leader's trigger after it).
int64_t offset_on_leader_axis(uint64_t leader_trigger, uint64_t member_trigger, int64_t delay);

// Samples a chain delay of `ns` nanoseconds lasts at `rate`, rounded to a
// whole sample only here, where a follower is placed, by one rule: the
// nearest sample, a half up (10.5 -> 11, -0.5 -> 0). Throws
// std::invalid_argument when check_delay_ns refuses `ns`, or when it lies
// below -1 sample at `rate`: a follower's input sees the leader's trigger
// after the leader, and differing clock phases shift that by less than a
// sample.
int64_t delay_samples(double ns, uint64_t rate);

// Why an instrument holding `held` samples, its sample 0 at `offset` on an
// axis of `axis_samples` samples, cannot be written on that axis: it covers
// none of the axis's samples, so its trigger or its chain delay cannot be
// right, and its channels would show nothing it captured. `who` names it in
// the text. Empty when it covers at least one sample.
std::string placement_fault(const std::string& who, uint64_t held, int64_t offset, uint64_t axis_samples);

// The clock tolerance assumed when none is given: each instrument's sample
// clock within ±50 ppm of its nominal rate.
inline constexpr double default_clock_tolerance_ppm = 50;

// How many samples two instruments aligned at the trigger may be apart at
// the capture's farthest sample from it, when each clock is within
// ±`tolerance_ppm` of the nominal rate (so two differ by up to twice that).
uint64_t drift_bound(uint64_t samples, uint64_t trigger, double tolerance_ppm);

}  // namespace orvel_chain
