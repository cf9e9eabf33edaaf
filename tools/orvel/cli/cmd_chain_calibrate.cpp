// orvel chain-calibrate -d LEADER -d FOLLOWER: one chained capture of a
// signal the user feeds to the same channel of every instrument; the
// distance of its edges gives each follower's chain delay, stored for
// later captures. A delay that cannot be trusted (the signal repeats within
// the delays searched, the distances spread, or the delay is out of bounds)
// is refused with the signal to feed instead, and nothing is stored for it.
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "api_error.h"
#include "api_source.h"
#include "chain_calibration.h"
#include "chain_delays.h"
#include "commands.h"
#include "instrument_set.h"
#include "time_text.h"
#include "values.h"

namespace orvel_cli {

namespace {

// The real changes of one channel, each at `offset` + its own sample.
std::vector<orvel_chain::signal_edge> channel_edges(void* handle, unsigned channel, int64_t offset) {
    std::vector<orvel_chain::signal_edge> edges;
    api_edge_source source(handle, static_cast<uint8_t>(channel));
    capture_file::edge e;
    bool first = true, level = false;
    while (source.next(e)) {
        if (!first && e.level != level) edges.push_back({static_cast<int64_t>(e.sample) + offset, e.level});
        level = e.level;
        first = false;
    }
    return edges;
}

}  // namespace

int run_chain_calibrate(const calibrate_options& o) {
    if (o.devices.size() < 2)
        throw std::invalid_argument(
            "chain-calibrate needs the leader and at least one follower: -d LEADER -d FOLLOWER");
    capture_request r;
    r.rate = parse_rate(o.rate);
    if (r.rate > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("sample rate too high: " + o.rate);
    r.depth = capture_depth(parse_count(o.samples), std::nullopt, r.rate);
    r.threshold_mv = parse_millivolts(o.threshold);
    const auto picked = parse_channels(o.channel, 54);
    if (picked.size() != 1) throw std::invalid_argument("--channel takes one channel");
    const unsigned channel = picked.front().number;
    if (o.trigger) {
        r.trigger_a = parse_trigger(*o.trigger);
    } else {
        if (channel > 17)
            throw std::invalid_argument(
                "give --trigger: the default, a rising edge on the channel, needs a channel 0-17");
        r.trigger_a = {TRG_RISING, static_cast<int8_t>(channel)};
    }
    const auto file = orvel_chain::default_delay_file();
    // Calibrated as the captures will run: on an external time base the
    // followers sample at the leader's instants, which free clocks, each at
    // its own phase, offset by a fraction of a sample.
    const bool external_timebase = o.timebase == "external";
    const auto arming = orvel_chain::plan_arming(orvel_chain::arrangement::chain, o.devices.size(), r.trigger_a,
                                                 r.trigger_b, external_timebase);

    progress_line line(false);
    instrument_set set(o.devices);
    for (std::size_t k = 0; k < set.size(); ++k)
        if (channel >= orvel_cli::channel_count(set.at(k).model()))
            throw std::invalid_argument("instrument " + set.at(k).serial() + " has no channel " +
                                        std::to_string(channel));
    std::fprintf(stderr, "calibrating %s on channel %u: feed one signal to channel %u of every instrument\n",
                 set.description().c_str(), channel, channel);
    const auto run = set.run(r, orvel_chain::arrangement::chain, arming, orvel_chain::default_follower_timeout, line);
    if (run.how.interrupted) {
        std::fprintf(stderr, "orvel: calibration aborted by the user; nothing stored\n");
        return exit_interrupted;
    }
    if (!run.how.complete) {
        const std::size_t k = run.how.timed_out ? *run.how.timed_out : run.how.failed.value_or(0);
        std::fprintf(
            stderr, "orvel: instrument %s %s; nothing stored\n", set.at(k).serial().c_str(),
            run.how.timed_out
                ? (external_timebase ? "did not see the leader's trigger (is its trigger input wired to the "
                                       "leader's trigger output, and a clock to its time-base input?)"
                                     : "did not see the leader's trigger (is its trigger input wired to the "
                                       "leader's trigger output?)")
                : ("failed: " + (run.how.error != OK ? describe(run.how.error) : "") + " " + run.how.error_text)
                      .c_str());
        return run.how.error != OK ? exit_code_for(run.how.error) : exit_failure;
    }

    const auto& held = run.held;
    const auto leader = channel_edges(set.at(0).handle(), channel, 0);
    const double sample_ns = 1e9 / static_cast<double>(r.rate);
    const double max_samples = orvel_chain::max_chain_delay_ns / sample_ns;
    int status = exit_ok;
    bool stored = false;
    for (std::size_t k = 1; k < set.size(); ++k) {
        const std::string pair = set.at(0).serial() + " -> " + set.at(k).serial();
        const int64_t offset = orvel_chain::offset_on_leader_axis(static_cast<uint64_t>(held[0].trigger),
                                                                  static_cast<uint64_t>(held[k].trigger), 0);
        const auto follower = channel_edges(set.at(k).handle(), channel, offset);
        const auto estimate =
            orvel_chain::estimate_delay(leader, follower, held[0].trigger, max_samples, external_timebase);
        if (estimate.result == orvel_chain::delay_estimate::verdict::too_few_edges) {
            std::fprintf(stderr,
                         "orvel: %s: no edges on channel %u to compare (%zu and %zu): is the signal fed to both? "
                         "Nothing stored for it\n",
                         pair.c_str(), channel, leader.size(), follower.size());
            status = exit_failure;
            continue;
        }
        if (const std::string why = orvel_chain::refusal(estimate, sample_ns); !why.empty()) {
            std::fprintf(stderr, "orvel: %s: %s. Nothing stored for it\n", pair.c_str(), why.c_str());
            status = exit_failure;
            continue;
        }
        // Stored with its fraction; a capture rounds it to a sample at its own rate.
        const double ns = estimate.samples * sample_ns;
        orvel_chain::store_delay_ns(file, set.at(0).serial(), set.at(k).serial(), ns);
        stored = true;
        std::fprintf(tool_out(),
                     "%s: %.2f samples (%.2f ns) from %zu edge%s, spread %lld samples; placed as %lld samples at "
                     "this rate\n",
                     pair.c_str(), estimate.samples, ns, estimate.edges, estimate.edges == 1 ? "" : "s",
                     static_cast<long long>(estimate.spread),
                     static_cast<long long>(orvel_chain::delay_samples(ns, r.rate)));
    }
    if (stored) std::fprintf(stderr, "stored in %s\n", file.string().c_str());
    return status;
}

}  // namespace orvel_cli
