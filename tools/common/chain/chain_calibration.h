#pragma once
// The chain delay from one signal fed to a channel of two instruments: its
// edges on the leader's axis against the follower's, the follower placed
// with no delay.
//
// Every delay that could pair the follower's edges with the leader's is
// tried, within twice the longest chain delay either way. A signal that
// repeats within that reach (a clock, a bus burst) fits several delays
// equally well and is refused rather than guessed: an aperiodic signal or a
// single edge fits only the true one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel_chain {

// A change of the calibration signal, at a sample of the leader's axis.
struct signal_edge {
    int64_t sample = 0;
    bool level = false;  // the level after it
};

struct delay_estimate {
    enum class verdict {
        ok,
        too_few_edges,  // the follower has no edge to compare, or the leader none
        unmatched,      // fewer than half the follower's edges pair with a leader edge at one delay
        repeats,        // another delay fits the signal as well: it repeats within the reach
        spread,         // the paired edges' distances spread over more than `allowed_spread`
        below_one_sample,
        above_maximum,  // above `max_samples`
    };
    verdict result = verdict::too_few_edges;
    double samples = 0;        // the mean distance of the paired edges (leader minus follower): the delay
    std::size_t compared = 0;  // follower edges compared
    std::size_t edges = 0;     // of which paired with a leader edge
    int64_t spread = 0;        // largest minus smallest paired distance
    int64_t allowed_spread = 0;
    double other = 0;  // with `repeats`: another delay (samples) that fits as well
};

// The follower edges compared: those nearest the trigger, where free-running
// clocks have drifted least.
inline constexpr std::size_t compared_edges = 32;

// Pairs the `compared_edges` follower edges nearest `trigger` with leader
// edges of the same direction at one delay, and judges the result. A delay
// is looked for within ±2 x `max_samples` (the longest chain delay at the
// capture's rate), so that one beyond the maximum is told as such rather
// than mistaken for another. The spread allowed is 2 samples (clock phase and
// jitter), plus, unless the instruments share one sample clock
// (`shared_clock`), what clocks of ±50 ppm each drift over the compared
// edges' distance from the trigger.
delay_estimate estimate_delay(const std::vector<signal_edge>& leader, std::vector<signal_edge> follower,
                              int64_t trigger, double max_samples, bool shared_clock);

// Why an estimate cannot be stored, and what signal to feed instead; empty
// for an estimate that can. `sample_ns` is the sample period in ns.
std::string refusal(const delay_estimate& e, double sample_ns);

}  // namespace orvel_chain
