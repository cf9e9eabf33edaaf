// orvel capture -d A -d B [-d C]: one capture across instruments, written as
// one file on the first instrument's time axis.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "api_error.h"
#include "api_source.h"
#include "background_reader.h"
#include "capture_output.h"
#include "chain_delays.h"
#include "chain_plan.h"
#include "commands.h"
#include "instrument_set.h"
#include "shifted_source.h"
#include "split_outputs.h"
#include "time_text.h"
#include "values.h"

namespace orvel_cli {

namespace {

using orvel_chain::arrangement;

// Accepts a plain number or one followed directly by "ppm", so "50" and "50ppm" pass, but "50 ppm"
// fails because the remainder is " ppm". Values from 0 to 10000 inclusive are allowed.
double parse_ppm(const std::string& text) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        // std::stod throws when nothing converts or the value overflows. Resetting `used` to 0
        // sends both cases to the same message below.
        used = 0;
    }
    std::string rest = text.substr(used);
    if (rest == "ppm") rest.clear();
    // std::stod also parses "inf" and "nan", so the isfinite test is what rejects them.
    if (used == 0 || !rest.empty() || !std::isfinite(v) || v < 0 || v > 10000)
        throw std::invalid_argument("--clock-tolerance: \"" + text + "\" is not a tolerance in ppm, e.g. 50");
    return v;
}

// Samples each instrument's trigger input sees the leader's trigger late,
// from the stored calibration (a chain only).
std::vector<int64_t> chain_delays(instrument_set& set, uint64_t rate) {
    // Slot 0 is the leader and stays 0. A follower with no stored calibration also keeps 0.
    std::vector<int64_t> delays(set.size(), 0);
    const auto file = orvel_chain::default_delay_file();
    for (std::size_t k = 1; k < set.size(); ++k) {
        // The stored delay is looked up by the pair of serials, leader first, so it only applies
        // when the same instrument leads.
        const auto ns = orvel_chain::find_delay_ns(file, set.at(0).serial(), set.at(k).serial());
        if (!ns) {
            std::fprintf(stderr,
                         "orvel: warning: no calibrated chain delay from %s to %s; using 0 (run orvel chain-calibrate "
                         "-d %s -d %s)\n",
                         set.at(0).serial().c_str(), set.at(k).serial().c_str(), set.at(0).serial().c_str(),
                         set.at(k).serial().c_str());
            // A missing calibration only warns; the capture still runs with that follower
            // unshifted.
            continue;
        }
        // The stored value is in nanoseconds and is turned into samples at this capture's rate, so
        // one calibration serves every rate.
        delays[k] = orvel_chain::delay_samples(*ns, rate);
        std::fprintf(stderr, "chain delay %s to %s: %.1f ns (%lld samples)\n", set.at(0).serial().c_str(),
                     set.at(k).serial().c_str(), *ns, static_cast<long long>(delays[k]));
    }
    return delays;
}

}  // namespace

// Order matters here: option checks, then opening the instruments, then the run, then placement on
// one time axis, then reporting, then writing. Each early return happens before any file is
// written.
int run_multi_capture(const capture_options& o) {
    // Everything that needs no instrument is checked first.
    const capture_request r = request_of(o);
    const arrangement how = o.chain ? arrangement::chain : arrangement::wired_trigger;
    const bool external_timebase = o.timebase == "external";
    const auto arming = orvel_chain::plan_arming(how, o.devices.size(), r.trigger_a, r.trigger_b, external_timebase);
    // `--follower-timeout` is parsed as seconds, scaled to milliseconds and rounded. For example,
    // "0.0004" gives 0.4 ms, which rounds to 0 and is rejected on the next line.
    const auto follower_timeout = std::chrono::milliseconds(
        o.follower_timeout
            ? std::llround(parse_duration(*o.follower_timeout) * 1000)
            : std::chrono::duration_cast<std::chrono::milliseconds>(orvel_chain::default_follower_timeout).count());
    if (follower_timeout.count() <= 0) throw std::invalid_argument("--follower-timeout must be longer than 0");
    const double tolerance_ppm =
        o.clock_tolerance ? parse_ppm(*o.clock_tolerance) : orvel_chain::default_clock_tolerance_ppm;
    const auto targets = output_targets(o);
    const auto window = csv_window(o, r, targets);
    output_plan outputs(o, targets);
    const uint64_t svg_span = svg_span_of(o, r.rate);

    progress_line line(o.progress);
    line.show("opening the instruments...");
    instrument_set set(o.devices);
    line.clear();
    std::fprintf(stderr, "capturing from %s%s\n", set.description().c_str(),
                 how == arrangement::chain ? " (chained, experimental)" : "");
    // Channel numbers here run across the whole set, so `count` is the total over all instruments,
    // not one instrument's count.
    const unsigned count = set.channel_count();
    std::vector<channel_pick> picks;
    try {
        picks = o.channels ? parse_channels(*o.channels, count) : all_channels(count);
    } catch (const std::invalid_argument& e) {
        // The channels count across every instrument here.
        std::string text = e.what();
        const std::string one = "this instrument has ";
        // The parser's message speaks of one instrument. The count is for the whole set, so the
        // wording is changed and the error is thrown again.
        if (const auto at = text.find(one); at != std::string::npos)
            text.replace(at, one.size(), "these instruments have ");
        throw std::invalid_argument(text);
    }
    const auto default_names = all_channels(count);
    // A pick still carrying its default name takes the instrument's own channel name. A name the
    // user gave is kept.
    for (auto& p : picks)
        if (p.name == default_names[p.number].name) p.name = set.channel_name(p.number);
    const std::vector<size_t> svg_slots = svg_slots_of(o, picks, count);
    // Only a chain uses calibrated delays. With a wired trigger, every instrument is placed with a
    // delay of 0.
    const std::vector<int64_t> delays =
        how == arrangement::chain ? chain_delays(set, r.rate) : std::vector<int64_t>(set.size(), 0);

    const auto run = set.run(r, how, arming, follower_timeout, line);
    const auto& held = run.held;

    // `place_on_axis` chooses the axis instrument and an offset per instrument. An empty offset
    // means that instrument holds no samples from a trigger, and its channels are dropped from the
    // files.
    const orvel_chain::axis_placement placement = orvel_chain::place_on_axis(held, delays);
    const std::optional<std::size_t> axis = placement.axis;
    std::string left_out;
    // The loop runs only when an axis exists. It builds a list such as "B (serial), C (serial)".
    for (std::size_t k = 0; axis && k < set.size(); ++k)
        if (!placement.offsets[k])
            left_out += (left_out.empty() ? "" : ", ") + instrument_set::letter(k) + " (" + set.at(k).serial() + ")";

    const auto& how_ended = run.how;
    const auto name_of = [&](std::size_t k) { return instrument_set::letter(k) + " (" + set.at(k).serial() + ")"; };
    for (const std::string& why : how_ended.rearm_reasons)
        std::fprintf(stderr, "orvel: started every instrument again: %s\n", why.c_str());
    // A possible mismatch of trigger edges ends the command before anything is written, whatever
    // else happened.
    if (how_ended.misaligned) {
        std::fprintf(
            stderr,
            "orvel: the instruments may have caught different trigger edges (%s); refused after %zu fresh "
            "starts, no file written. A wired trigger must not repeat within the arming window (the "
            "pre-trigger time and %lld ms after the last instrument is armed); use --chain for a repeating "
            "trigger\n",
            how_ended.misalignment.c_str(), how_ended.rearm_reasons.size(),
            static_cast<long long>((orvel_chain::trigger_report_latency + orvel_chain::countdown_slack).count()));
        return exit_failure;
    }

    // Who failed and why, who was stopped and why: each instrument's own
    // ending, one line each. The reason the files give is all of them.
    std::string reason;
    // Each instrument's ending is joined with "; " into one reason, which the files carry as their
    // short reason.
    const auto add_reason = [&](const std::string& text) { reason += (reason.empty() ? "" : "; ") + text; };
    if (how_ended.interrupted) {
        add_reason("aborted by the user");
        std::fprintf(stderr, "orvel: aborted by the user\n");
    }
    for (std::size_t k = 0; k < set.size() && k < how_ended.members.size(); ++k) {
        const orvel_chain::member_status& m = how_ended.members[k];
        std::string said;
        // `timed_out` is an optional index, so this matches only the one instrument that timed
        // out.
        if (how_ended.timed_out == k) {
            said = "instrument " + name_of(k) + " did not trigger within " +
                   capture_file::duration_text(static_cast<double>(follower_timeout.count()) / 1000.0) +
                   " of the first trigger";
            if (external_timebase) said += " (with --timebase external, is a clock wired to its time-base input?)";
        } else if (m.failed) {
            said = "instrument " + name_of(k) + " " + (m.error != OK ? "failed: " + describe(m.error) : m.error_text);
            if (m.error != OK && !m.error_text.empty()) said += " (" + m.error_text + ")";
        }
        if (!said.empty()) add_reason(said);
        // The tool's own stop is added after `add_reason`, so it reaches the console line but not
        // the files' reason. It is left out when the user interrupted or this instrument timed
        // out.
        if (!m.stopped_by_tool.empty() && !how_ended.interrupted && how_ended.timed_out != k)
            said += std::string(said.empty() ? "instrument " + name_of(k) + " was " : "; it was ") + m.stopped_by_tool;
        if (!said.empty()) std::fprintf(stderr, "orvel: %s\n", said.c_str());
        if (m.stop_unacknowledged)
            std::fprintf(stderr,
                         "orvel: warning: instrument %s holds its whole capture but did not acknowledge the stop: it "
                         "may still be sampling (%s)\n",
                         name_of(k).c_str(), m.error_text.c_str());
    }
    const int failed_code = how_ended.failed ? how_ended.error : OK;
    // Priority is: interrupt, then the failing error code, then completeness. An incomplete run
    // with no error code gives exit_failure.
    int exit_status = how_ended.interrupted ? exit_interrupted
                      : failed_code != OK   ? exit_code_for(failed_code)
                      : how_ended.complete  ? exit_ok
                                            : exit_failure;
    if (!axis) {
        std::fprintf(stderr, "orvel: no instrument holds samples from a trigger; no file written\n");
        // With no axis there is nothing to write, so even a run reported as ok ends as
        // exit_failure.
        return exit_status == exit_ok ? exit_failure : exit_status;
    }
    if (!left_out.empty())
        std::fprintf(stderr, "orvel: left out of the files, as they hold no samples from a trigger: %s\n",
                     left_out.c_str());

    capture_file::capture_info info;
    info.sample_rate = r.rate;
    // The files take their length and trigger sample from the axis instrument alone. Other
    // instruments are fitted onto that range.
    info.samples = held[*axis].total;
    info.trigger = static_cast<uint64_t>(held[*axis].trigger);
    info.device = set.description() + "; time axis of " + instrument_set::letter(*axis);
    std::vector<std::pair<std::size_t, unsigned>> where;  // instrument and own channel of each slot
    // SIZE_MAX marks picks whose instrument was left out. The SVG slot mapping below uses it to
    // drop them.
    std::vector<size_t> slot_of_pick(picks.size(), SIZE_MAX);
    for (std::size_t i = 0; i < picks.size(); ++i) {
        const auto at = set.locate(picks[i].number);
        if (!placement.offsets[at.first]) continue;
        slot_of_pick[i] = info.channels.size();
        info.channels.push_back({picks[i].number, picks[i].name});
        where.push_back(at);
    }
    // The instruments' own failures outrank the left-out notice as the files' short reason.
    if (!reason.empty())
        info.short_reason = reason;
    else if (!left_out.empty())
        info.short_reason = "left out, holding no samples from a trigger: " + left_out;
    for (std::size_t k = 0; k < set.size(); ++k)
        if (placement.offsets[k] && k != *axis)
            std::fprintf(stderr, "%s: trigger at its sample %lld, placed at %+lld samples on %s's axis\n",
                         instrument_set::letter(k).c_str(), static_cast<long long>(held[k].trigger),
                         static_cast<long long>(*placement.offsets[k]), instrument_set::letter(*axis).c_str());
    if (external_timebase) {
        // Only about the followers in the files.
        std::string placed;
        std::size_t followers = 0;
        // Followers are slots 1 and up. The leader supplies the time base, so it is not counted.
        for (std::size_t k = 1; k < set.size(); ++k)
            if (placement.offsets[k]) {
                placed += (placed.empty() ? "" : ", ") + instrument_set::letter(k);
                ++followers;
            }
        // `followers + 1 == size` means every follower was placed, so a single general line is
        // printed.
        if (followers + 1 == set.size())
            std::fprintf(stderr, "the followers ran on the time base wired to them\n");
        else if (followers > 0)
            std::fprintf(stderr, "%s ran on the time base wired to %s\n", placed.c_str(),
                         followers == 1 ? "it" : "them");
    } else {
        // With free clocks, the drift bound grows with the distance from the trigger to the far
        // end of the capture, at the given tolerance.
        const uint64_t drift = orvel_chain::drift_bound(info.samples, *info.trigger, tolerance_ppm);
        std::fprintf(stderr,
                     "alignment: the instruments' clocks run free; at ±%g ppm each they may drift apart by up to %llu "
                     "samples (%s) at the capture's far end from the trigger\n",
                     tolerance_ppm, static_cast<unsigned long long>(drift),
                     capture_file::duration_text(static_cast<double>(drift) / static_cast<double>(r.rate)).c_str());
    }
    std::fprintf(stderr, "%s %llu samples at %s, trigger at sample %llu\n",
                 info.is_short() ? "captured (short)" : "captured", static_cast<unsigned long long>(info.samples),
                 capture_file::rate_text(r.rate).c_str(), static_cast<unsigned long long>(*info.trigger));
    // Each channel holds, on the axis, what its instrument captured: from its
    // first sample to its last, and nothing where its group never saw the
    // trigger. The files show the rest as not held, never as a level.
    std::vector<std::size_t> empty;
    for (std::size_t k = 0; k < set.size(); ++k) {
        // Instruments with no channel in the files get no coverage message.
        const bool in_files = std::any_of(where.begin(), where.end(), [k](const auto& w) { return w.first == k; });
        if (!placement.offsets[k] || !in_files) continue;
        const auto span = orvel_chain::span_on_axis(held[k].total, *placement.offsets[k], info.samples);
        // A span covering the whole axis needs no message.
        if (span.first == 0 && span.end == info.samples) continue;
        // An empty span means the offset puts every sample of this instrument outside the axis.
        if (span.first == span.end) {
            // A trigger or a chain delay that puts an instrument wholly off
            // the axis cannot be right: its channels are written as not held
            // and the capture fails.
            std::fprintf(stderr, "orvel: %s\n",
                         orvel_chain::placement_fault(instrument_set::letter(k), held[k].total, *placement.offsets[k],
                                                      info.samples)
                             .c_str());
            // This only turns an ok status into a failure; an earlier, more specific status is
            // kept.
            if (exit_status == exit_ok) exit_status = exit_failure;
        } else
            std::fprintf(stderr,
                         "orvel: %s's channels hold samples %llu to %llu of the files only: it captured no other\n",
                         instrument_set::letter(k).c_str(), static_cast<unsigned long long>(span.first),
                         static_cast<unsigned long long>(span.end - 1));
    }
    for (std::size_t slot = 0; slot < info.channels.size(); ++slot) {
        const auto [k, own] = where[slot];
        const auto span = orvel_chain::span_on_axis(held[k].total, *placement.offsets[k], info.samples);
        // A channel the instrument marks as holding nothing gets an empty range, {0, 0}, instead
        // of the instrument's span.
        if (channel_holds_nothing(set.at(k).handle(), static_cast<uint8_t>(own))) {
            info.channels[slot].held = {0, 0};
            empty.push_back(slot);
        } else {
            info.channels[slot].held = {span.first, span.end};
        }
    }
    if (!empty.empty())
        std::fprintf(stderr, "orvel: %s %s never saw the trigger\n", capture_file::slot_names(info, empty).c_str(),
                     empty.size() == 1 ? "holds nothing: its group" : "hold nothing: their group");

    std::vector<size_t> svg_kept;
    // SVG slots index the picks; they are translated to file slots, and picks left out of the
    // files are skipped.
    for (size_t s : svg_slots)
        if (slot_of_pick[s] != SIZE_MAX) svg_kept.push_back(slot_of_pick[s]);
    interrupt_guard interrupts;
    background_reader reader;
    // The writer calls `open` for each slot, starting at an axis sample. It captures `set`,
    // `where`, `placement` and `reader` by reference, so it must not outlive this function.
    const auto open = [&](size_t slot, uint64_t from) -> std::unique_ptr<capture_file::edge_source> {
        const auto [k, own] = where[slot];
        void* h = set.at(k).handle();
        const auto channel = static_cast<uint8_t>(own);
        // The axis instrument's own samples already lie on the axis, so they are read unshifted.
        if (k == *axis) return std::make_unique<api_edge_source>(h, channel, from, &reader);
        // For other instruments, `shifted_source` applies the placement offset and opens the
        // instrument at its own sample through the inner factory.
        return std::make_unique<capture_file::shifted_source>(
            [&, h, channel](uint64_t own_from) {
                return std::make_unique<api_edge_source>(h, channel, own_from, &reader);
            },
            *placement.offsets[k], from);
    };
    capture_file::svg_options svg = svg_window(info, svg_span);
    svg.slots = svg_kept;
    const written w = outputs.write(set, where, info, open, svg, window, line);
    // An interrupt while writing overrides every earlier status.
    if (w.interrupted) {
        std::fprintf(stderr, "orvel: interrupted while writing the files; the ones not reported as written were not\n");
        return exit_interrupted;
    }
    // A capture failure takes priority over a file-writing failure.
    if (exit_status != exit_ok) return exit_status;
    return w.failed ? exit_file : exit_ok;
}

}  // namespace orvel_cli
