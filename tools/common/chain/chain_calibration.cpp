#include "chain_calibration.h"

#include <algorithm>
#include <cstdlib>

namespace orvel_chain {

std::optional<delay_estimate> estimate_delay(const std::vector<signal_edge>& leader, std::vector<signal_edge> follower,
                                             int64_t trigger, std::size_t min_edges) {
    if (follower.size() > compared_edges) {
        const auto nearer = [trigger](const signal_edge& a, const signal_edge& b) {
            return std::llabs(a.sample - trigger) < std::llabs(b.sample - trigger);
        };
        std::nth_element(follower.begin(), follower.begin() + compared_edges, follower.end(), nearer);
        follower.resize(compared_edges);
    }
    // The leader's edges of each direction, in sample order.
    std::vector<int64_t> rises, falls;
    for (const signal_edge& e : leader) (e.level ? rises : falls).push_back(e.sample);
    std::sort(rises.begin(), rises.end());
    std::sort(falls.begin(), falls.end());
    std::vector<int64_t> distances;
    for (const signal_edge& e : follower) {
        const std::vector<int64_t>& same = e.level ? rises : falls;
        if (same.empty()) continue;
        const auto after = std::lower_bound(same.begin(), same.end(), e.sample);
        int64_t best = after != same.end() ? *after : same.back();
        if (after != same.begin() && (after == same.end() || e.sample - *(after - 1) < *after - e.sample))
            best = *(after - 1);
        distances.push_back(best - e.sample);
    }
    if (distances.size() < std::max<std::size_t>(min_edges, 1)) return std::nullopt;
    std::sort(distances.begin(), distances.end());
    const std::size_t n = distances.size();
    delay_estimate out;
    out.edges = n;
    out.samples = n % 2 ? static_cast<double>(distances[n / 2])
                        : (static_cast<double>(distances[n / 2 - 1]) + static_cast<double>(distances[n / 2])) / 2;
    out.spread = distances.back() - distances.front();
    return out;
}

}  // namespace orvel_chain
