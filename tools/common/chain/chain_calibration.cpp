/*
 * Estimates the chain delay between two instruments from one signal's edges, and turns an estimate
 * that cannot be stored into a message for the user. estimate_delay keeps the follower edges
 * nearest the trigger and pairs each with every leader edge of the same direction within reach. It
 * sorts those distances and groups them into runs whose neighbours lie within the allowed spread.
 * The run pairing the most distinct follower edges gives the delay as the mean of its distances,
 * and is then judged in turn for too few pairs, a repeating signal, too wide a spread and a delay
 * out of range. refusal maps each verdict to text.
 */
#include "chain_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "chain_delays.h"

namespace orvel_chain {

namespace {

// A follower edge's distance to a leader edge of the same direction.
struct pairing {
    // Positive when the leader sees the edge at a later sample than the follower.
    int64_t distance;  // leader minus follower
    // Index into the trimmed follower vector, so that pairings of one edge can be told apart when
    // counting distinct edges.
    std::size_t edge;  // which follower edge
};

// A run of distances each within the allowed spread of the one before: the
// follower edges one delay pairs.
struct cluster {
    // Half-open range of indices into the sorted pairs.
    std::size_t begin = 0, end = 0;  // in the sorted distances
    // Distinct follower edges: one edge pairing twice within the run counts once.
    std::size_t edges = 0;           // follower edges in it
};

const char advice[] =
    "feed an aperiodic signal instead (random edges, e.g. the virtual bench's `random`) or a single edge";

}  // namespace

// `follower` is taken by value because it is reordered and trimmed here; the caller's vector is
// left as it is.
delay_estimate estimate_delay(const std::vector<signal_edge>& leader, std::vector<signal_edge> follower,
                              int64_t trigger, double max_samples, bool shared_clock) {
    const auto from_trigger = [trigger](const signal_edge& e) {
        return static_cast<int64_t>(std::llabs(e.sample - trigger));
    };
    // nth_element moves the compared_edges nearest the trigger to the front, in no particular
    // order, without a full sort.
    if (follower.size() > compared_edges) {
        std::nth_element(follower.begin(), follower.begin() + compared_edges, follower.end(),
                         [&](const signal_edge& a, const signal_edge& b) { return from_trigger(a) < from_trigger(b); });
        follower.resize(compared_edges);
    }
    delay_estimate out;
    out.compared = follower.size();
    // The compared edge farthest from the trigger sets the drift allowance: an edge 30 000 samples
    // away gives ceil(3) = 3, so allowed_spread is 5; with a shared clock it stays 2.
    int64_t farthest = 0;
    for (const signal_edge& e : follower) farthest = std::max(farthest, from_trigger(e));
    // Two clocks of ±50 ppm drift apart by up to 100 ppm of the distance.
    out.allowed_spread = 2 + (shared_clock ? 0 : static_cast<int64_t>(std::ceil(static_cast<double>(farthest) * 1e-4)));
    // compared and allowed_spread are set before this return, so a too_few_edges estimate still
    // reports them.
    if (follower.empty() || leader.empty()) return out;

    // The leader's edges of each direction, in sample order.
    std::vector<int64_t> rises, falls;
    for (const signal_edge& e : leader) (e.level ? rises : falls).push_back(e.sample);
    std::sort(rises.begin(), rises.end());
    std::sort(falls.begin(), falls.end());
    // Search window around each follower edge: max_samples 100.5 and allowed_spread 5 give
    // ceil(201) + 5 = 206 samples either side; a negative maximum counts as 0.
    const int64_t reach = static_cast<int64_t>(std::ceil(2 * std::max(0.0, max_samples))) + out.allowed_spread;
    std::vector<pairing> pairs;
    // Each follower edge yields one pairing per leader edge of its direction in the window, so a
    // periodic signal gives several pairings per edge.
    for (std::size_t i = 0; i < follower.size(); ++i) {
        const std::vector<int64_t>& same = follower[i].level ? rises : falls;
        for (auto at = std::lower_bound(same.begin(), same.end(), follower[i].sample - reach);
             at != same.end() && *at <= follower[i].sample + reach; ++at)
            pairs.push_back({*at - follower[i].sample, i});
    }
    // From here on, an empty or thin result is reported as unmatched rather than too_few_edges.
    out.result = delay_estimate::verdict::unmatched;
    if (pairs.empty()) return out;
    std::sort(pairs.begin(), pairs.end(), [](const pairing& a, const pairing& b) { return a.distance < b.distance; });

    std::vector<cluster> clusters;
    std::vector<std::size_t> seen(follower.size(), SIZE_MAX);  // the cluster an edge was last counted in
    // A gap larger than allowed_spread between neighbouring sorted distances starts a new cluster,
    // so a cluster's total width can exceed allowed_spread: distances 10, 11, 13, 40 with 2
    // allowed give {10, 11, 13} and {40}.
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (p == 0 || pairs[p].distance - pairs[p - 1].distance > out.allowed_spread) clusters.push_back({p, p, 0});
        cluster& c = clusters.back();
        c.end = p + 1;
        // Cluster indices only grow, so comparing with the current index is enough to count each
        // edge once per cluster.
        if (seen[pairs[p].edge] != clusters.size() - 1) {
            seen[pairs[p].edge] = clusters.size() - 1;
            ++c.edges;
        }
    }
    // The delay pairing the most edges; of equals (a signal that repeats),
    // the one nearest 0, so that a refusal names the likeliest fits.
    const auto centre = [&](const cluster& c) {
        // The midpoint of the smallest and largest distance, not their mean.
        return static_cast<double>(pairs[c.begin].distance + pairs[c.end - 1].distance) / 2;
    };
    auto best = clusters.begin();
    for (auto c = clusters.begin(); c != clusters.end(); ++c)
        if (c->edges > best->edges || (c->edges == best->edges && std::fabs(centre(*c)) < std::fabs(centre(*best))))
            best = c;
    out.edges = best->edges;
    double sum = 0;
    for (std::size_t p = best->begin; p < best->end; ++p) sum += static_cast<double>(pairs[p].distance);
    // The mean covers every pairing in the cluster, including a second pairing of one edge.
    out.samples = sum / static_cast<double>(best->end - best->begin);
    out.spread = pairs[best->end - 1].distance - pairs[best->begin].distance;
    // Fewer than half paired keeps the verdict unmatched: with 32 compared, 15 edges fail and 16
    // pass.
    if (out.edges * 2 < out.compared) return out;

    out.result = delay_estimate::verdict::repeats;
    // One follower edge pairing twice at one delay: the signal repeats
    // within the spread itself.
    std::vector<bool> paired(follower.size(), false);
    for (std::size_t p = best->begin; p < best->end; ++p) {
        if (paired[pairs[p].edge]) {
            // The distance of the edge's second pairing is reported as the other delay.
            out.other = static_cast<double>(pairs[p].distance);
            return out;
        }
        paired[pairs[p].edge] = true;
    }
    // Another delay that pairs half as many edges or more: the signal
    // repeats within the reach. The nearest such one is named.
    bool repeats = false;
    for (auto c = clusters.begin(); c != clusters.end(); ++c) {
        // A cluster pairing at least half as many edges as the best is a rival: with the best at
        // 20, one at 10 qualifies.
        if (c == best || c->edges * 2 < best->edges) continue;
        if (!repeats || std::fabs(centre(*c) - centre(*best)) < std::fabs(out.other - centre(*best)))
            out.other = centre(*c);
        repeats = true;
    }
    if (repeats) return out;
    // Checked in this order, so a wide spread is reported even when the mean is also out of range;
    // a mean down to -1 sample is still accepted.
    if (out.spread > out.allowed_spread)
        out.result = delay_estimate::verdict::spread;
    else if (out.samples < -1)
        out.result = delay_estimate::verdict::below_one_sample;
    else if (out.samples > max_samples)
        out.result = delay_estimate::verdict::above_maximum;
    else
        out.result = delay_estimate::verdict::ok;
    return out;
}

// Messages are formatted into a fixed 512-byte buffer, which snprintf truncates.
std::string refusal(const delay_estimate& e, double sample_ns) {
    using verdict = delay_estimate::verdict;
    char text[512];
    const double ns = e.samples * sample_ns;
    switch (e.result) {
        case verdict::ok:
            return {};
        case verdict::too_few_edges:
            std::snprintf(text, sizeof text,
                          "no edges to compare (the follower caught %zu): is the signal fed to both?", e.compared);
            break;
        case verdict::unmatched:
            // ±2 x max_chain_delay_ns is the window searched, the reach in estimate_delay before
            // allowed_spread is added.
            std::snprintf(
                text, sizeof text,
                "only %zu of the follower's %zu edges nearest the trigger pair with the leader's at one delay "
                "within ±%g ns: is one signal fed to this channel of both, and the follower's trigger input "
                "wired to the leader's trigger output?",
                e.edges, e.compared, 2 * max_chain_delay_ns);
            break;
        case verdict::repeats:
            // `other` is in samples, so it is converted with sample_ns like the measured delay.
            std::snprintf(text, sizeof text,
                          "the signal repeats: delays of %.1f ns and %.1f ns fit it as well (its edges lie closer "
                          "than the ±%g ns searched), so neither can be trusted; %s",
                          ns, e.other * sample_ns, 2 * max_chain_delay_ns, advice);
            break;
        case verdict::spread:
            std::snprintf(text, sizeof text,
                          "the paired edges' distances spread over %lld samples (at most %lld taken): the edges are "
                          "too close to pair surely, or the signal is not the same on both; %s",
                          static_cast<long long>(e.spread), static_cast<long long>(e.allowed_spread), advice);
            break;
        case verdict::below_one_sample:
            std::snprintf(text, sizeof text,
                          "measured %.1f ns (%.2f samples), below -1 sample: a follower cannot see the leader's "
                          "trigger before the leader; is its trigger input wired to the leader's trigger output? If "
                          "so, %s",
                          ns, e.samples, advice);
            break;
        case verdict::above_maximum:
            std::snprintf(text, sizeof text,
                          "measured %.1f ns, above the longest chain delay taken (%g ns): is the follower's trigger "
                          "input wired straight to the leader's trigger output? If so, %s",
                          ns, max_chain_delay_ns, advice);
            break;
    }
    return text;
}

}  // namespace orvel_chain
