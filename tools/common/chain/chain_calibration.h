#pragma once
// The chain delay from one signal fed to a channel of two instruments: its
// edges on the leader's axis against the follower's, the follower placed
// with no delay.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvel_chain {

// A change of the calibration signal, at a sample of the leader's axis.
struct signal_edge {
    int64_t sample = 0;
    bool level = false;  // the level after it
};

struct delay_estimate {
    double samples = 0;     // the median of the edges' distances: the delay
    std::size_t edges = 0;  // follower edges paired with a leader edge
    int64_t spread = 0;     // largest minus smallest distance
};

// The follower edges compared: those nearest the trigger, where free-running
// clocks have drifted least.
inline constexpr std::size_t compared_edges = 32;

// Pairs the `compared_edges` follower edges nearest `trigger` each with the
// nearest leader edge of the same direction and takes the median distance
// (leader minus follower). Nothing when fewer than `min_edges` pair up. The
// signal's edges of one direction must lie more than twice the delay apart,
// or the pairing is ambiguous.
std::optional<delay_estimate> estimate_delay(const std::vector<signal_edge>& leader, std::vector<signal_edge> follower,
                                             int64_t trigger, std::size_t min_edges = 3);

}  // namespace orvel_chain
