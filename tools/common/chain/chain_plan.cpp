/*
 * Works out, without any instrument, how each member of a capture across instruments is armed and
 * where its samples fall on a shared axis. plan_arming either arms every member on the same
 * external trigger, or gives the leader the user's triggers and each follower an external trigger
 * on the leader's output edge. delay_samples turns a calibrated nanosecond delay into whole
 * samples, offset_on_leader_axis uses it to shift a member's sample 0, placement_fault refuses a
 * member that covers none of the axis, and drift_bound sizes how far tolerant clocks can part.
 */
#include "chain_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "chain_delays.h"

namespace orvel_chain {

namespace {
// Either edge of the external input counts: a wired trigger requires one, and a chain takes its
// output polarity from one.
bool is_external(const orvelapi_trigger_description_t& t) {
    return t.type == TRG_EXT_RISING || t.type == TRG_EXT_FALLING;
}
}  // namespace

std::vector<member_arming> plan_arming(arrangement how, std::size_t members, orvelapi_trigger_description_t trigger_a,
                                       orvelapi_trigger_description_t trigger_b, bool external_timebase) {
    if (members < 2) throw std::invalid_argument("a capture across instruments needs at least two of them");
    std::vector<member_arming> plan(members);
    if (how == arrangement::wired_trigger) {
        if (!is_external(trigger_a) || trigger_b.type != TRG_NOTRIG)
            throw std::invalid_argument(
                "instruments captured together are armed on their trigger inputs: give --trigger ext:rising or "
                "ext:falling (one signal wired to every instrument), or --chain");
        for (auto& m : plan) {
            m.trigger_a = trigger_a;
            // An instrument armed on its external input drives its output with that polarity.
            m.trig_out_polarity = trigger_a.type == TRG_EXT_RISING;
        }
    } else {
        if (trigger_a.type == TRG_NOTRIG && trigger_b.type == TRG_NOTRIG)
            throw std::invalid_argument("--chain needs a trigger for the first instrument (--trigger)");
        plan[0].trigger_a = trigger_a;
        plan[0].trigger_b = trigger_b;
        // The leader's output follows its own external input when it has one,
        // else rises at its trigger; the followers wait for that edge.
        bool rising = true;
        // Trigger_a is looked at before trigger_b, so when both are external the polarity of
        // trigger_b wins; with neither external the output rises.
        for (const auto* t : {&trigger_a, &trigger_b})
            if (is_external(*t)) rising = t->type == TRG_EXT_RISING;
        const orvelapi_trigger_type_t follow = rising ? TRG_EXT_RISING : TRG_EXT_FALLING;
        for (auto& m : plan) {
            m.trig_out_polarity = rising;
            // Every follower gets the same external trigger on the leader's edge, and its
            // trigger_b stays TRG_NOTRIG.
            if (&m != &plan[0]) m.trigger_a = {follow, -1};
        }
    }
    // Starts at 1: the leader keeps its internal sample clock, since it is the one whose clock the
    // others take.
    for (std::size_t k = 1; k < members; ++k) plan[k].external_timebase = external_timebase;
    return plan;
}

int64_t offset_on_leader_axis(uint64_t leader_trigger, uint64_t member_trigger, int64_t delay) {
    // Example: leader trigger at 1000, member trigger at 400, delay 3 gives 603, so the member's
    // trigger sample lands at 603 + 400 = 1003, three samples after the leader's.
    return static_cast<int64_t>(leader_trigger) - static_cast<int64_t>(member_trigger) + delay;
}

int64_t delay_samples(double ns, uint64_t rate) {
    check_delay_ns(ns);
    // Example: 36.25 ns at 250 MHz is 9.0625 samples, rounded to 9; at 1 GHz it is 36.25, rounded
    // to 36.
    const double samples = ns * 1e-9 * static_cast<double>(rate);
    // A hair of tolerance: -1 sample written in nanoseconds with three decimals.
    if (samples < -1 - 1e-6) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "chain delay %g ns is %.2f samples at %llu Hz, below -1 sample: a follower cannot see the "
                      "leader's trigger before the leader does",
                      ns, samples, static_cast<unsigned long long>(rate));
        throw std::invalid_argument(text);
    }
    // Bounded by check_delay_ns and the rate's 64 bits: no overflow.
    return static_cast<int64_t>(std::floor(samples + 0.5));
}

std::string placement_fault(const std::string& who, uint64_t held, int64_t offset, uint64_t axis_samples) {
    using wide = __int128;  // an offset and a count near their limits do not wrap
    // End is one past the member's last sample on the axis.
    const wide first = offset, end = wide{offset} + held;
    if (held == 0) return who + " holds no samples to place on the shared axis";
    // Covered when the half-open span [first, end) meets [0, axis_samples); e.g. offset -5 holding
    // 10 ends at 5 and covers samples 0 to 4.
    if (first < static_cast<wide>(axis_samples) && end > 0) return {};
    // Reaching here, the span lies wholly on one side: end at or below 0 means before, else first
    // is at or past the axis's end.
    const bool before = end <= 0;
    return who + "'s samples lie wholly " + (before ? "before" : "after") +
           " the shared axis (its sample 0 placed at " + (offset >= 0 ? "+" : "") + std::to_string(offset) +
           " samples, holding " + std::to_string(held) + ", the axis " + std::to_string(axis_samples) +
           "): its trigger or its chain delay cannot be right";
}

uint64_t drift_bound(uint64_t samples, uint64_t trigger, double tolerance_ppm) {
    // Clamping keeps samples - trigger from wrapping when the trigger lies past the capture.
    trigger = std::min(trigger, samples);
    const uint64_t farthest = std::max(trigger, samples - trigger);
    // Example: 1,000,000 samples, trigger at 100,000, 50 ppm: the farthest sample is 900,000 away,
    // and 900,000 × 2 × 50e-6 = 90 samples, rounded up.
    return static_cast<uint64_t>(std::ceil(static_cast<double>(farthest) * 2 * tolerance_ppm * 1e-6));
}

}  // namespace orvel_chain
