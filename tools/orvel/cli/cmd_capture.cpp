// orvel capture: configure, trigger, stream, then write the capture files from
// the library's transition stores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_error.h"
#include "api_source.h"
#include "capture_output.h"
#include "capture_request.h"
#include "commands.h"
#include "prepared_output.h"
#include "session.h"
#include "terminal.h"
#include "time_text.h"
#include "values.h"
#include "writers.h"

namespace orvel_cli {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How the capture ended.
struct outcome {
    bool complete = false;
    bool interrupted = false;
    int error = OK;  // the library's code when the capture failed
};

// The stores' memory against the host memory budget, for the progress line:
// ", memory 412/1024 MiB"; "" when the library cannot say.
std::string memory_text() {
    uint64_t used = 0, limit = 0;
    if (orvelapi_get_memory_use(&used) != OK || orvelapi_get_memory_limit(&limit) != OK || limit == 0) return "";
    constexpr double mib = 1024.0 * 1024.0;
    char text[64];
    std::snprintf(text, sizeof text, ", memory %.0f/%.0f MiB", static_cast<double>(used) / mib,
                  static_cast<double>(limit) / mib);
    return text;
}

// Follows the capture until it is complete, fails or is interrupted; keeps
// the progress line up to date.
outcome follow(session& s, const capture_request& r, progress_line& line) {
    void* h = s.handle();
    outcome out;
    // (Plain time points with flags: g++ 12 warns falsely on optional ones.)
    clock_type::time_point configured{}, idle_since{};
    bool have_configured = false, idle = false;
    // The rate over the last two seconds: samples arrive in bursts, so a
    // shorter window jumps between 0 and the burst rate.
    std::deque<std::pair<clock_type::time_point, uint64_t>> recent;
    const double pre_seconds = static_cast<double>(r.pre_depth()) / static_cast<double>(r.rate);
    for (;;) {
        if (interrupt_guard::requested()) {
            out.interrupted = true;
            return out;
        }
        if (const auto e = orvelapi_get_last_error(h); e != OK) {
            out.error = e;
            return out;
        }
        bool config_done = false, triggered = false, done = false;
        check(orvelapi_get_config_done_flag(h, &config_done), "following the capture");
        check(orvelapi_get_triggered_flag(h, &triggered), "following the capture");
        check(orvelapi_get_capture_done_flag(h, &done), "following the capture");
        if (done) {
            out.complete = true;
            return out;
        }
        const auto now = clock_type::now();
        if (!config_done) {
            line.show("configuring the instrument...");
        } else if (!triggered) {
            if (!have_configured) {
                configured = now;
                have_configured = true;
            }
            const double left = pre_seconds - std::chrono::duration<double>(now - configured).count();
            if (left > 0)
                line.show("pre-trigger: filling " + capture_file::duration_text(left) + " more");
            else
                line.show("waiting for trigger... (Ctrl-C to stop)");
        } else {
            uint64_t total = 0, post = 0;
            check(orvelapi_get_available_samples(h, &total, &post), "following the capture");
            recent.emplace_back(now, post);
            while (recent.size() > 2 && now - recent[1].first >= 2s) recent.pop_front();
            const double dt = std::chrono::duration<double>(now - recent.front().first).count();
            const double rate_msps =
                dt > 0 ? static_cast<double>(post - std::min(post, recent.front().second)) / dt : 0.0;
            const uint64_t want = std::max<uint64_t>(r.post_depth(), 1);
            const auto percent = static_cast<unsigned>(std::min<uint64_t>(100, post * 100 / want));
            line.show("streaming " + bar(percent, 20) + "  " + mega(static_cast<double>(post)) + " of " +
                      mega(static_cast<double>(want)) + " MS after trigger, " + mega(rate_msps) + " MS/s" +
                      memory_text());
        }
        // The capture thread ended without saying done or failed: stop waiting.
        if (config_done && s.ready()) {
            if (!idle) idle_since = now;
            idle = true;
            if (now - idle_since > 2s) return out;
        } else {
            idle = false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

int run_capture(const capture_options& o) {
    if (o.chain || o.follower_timeout || o.timebase != "internal" || o.clock_tolerance)
        throw std::invalid_argument(
            "--chain, --follower-timeout, --timebase and --clock-tolerance are for several instruments (-d A -d B)");
    // Everything that needs no instrument is checked first.
    const capture_request r = request_of(o);
    const auto targets = output_targets(o);
    const auto window = csv_window(o, r, targets);
    auto outputs = prepare_outputs(targets);
    const uint64_t svg_span = svg_span_of(o, r.rate);

    progress_line line(o.progress);
    line.show("opening the instrument...");
    auto s = open_instrument(o.devices.empty() ? std::nullopt : std::optional(o.devices.front()));
    if (s->attached() > 1) {
        // With several on the bench, say which one this capture comes from.
        line.clear();
        std::fprintf(stderr, "capturing from instrument %s at USB %s (%zu instruments attached)\n", s->serial().c_str(),
                     s->location().empty() ? "?" : s->location().c_str(), s->attached());
    }
    const unsigned count = channel_count(s->model());
    const auto picks = o.channels ? parse_channels(*o.channels, count) : all_channels(count);
    const std::vector<size_t> svg_slots = svg_slots_of(o, picks, count);

    // Ctrl-C stops the capture (not the tool) until the instrument has stopped.
    std::optional<interrupt_guard> interrupts(std::in_place);
    line.show("configuring the instrument...");
    check(s->handle(),
          orvelapi_launch_new_capture_simple_trigger(s->handle(), r.trigger_a, r.trigger_b, make_settings(r)),
          "starting the capture");
    const outcome result = follow(*s, r, line);
    if (!result.complete) {
        line.show(result.interrupted ? "stopping the capture..." : "capture stopped, cleaning up...");
        orvelapi_request_abort(s->handle());
    }
    if (!s->wait_ready(60s)) {
        line.clear();
        std::fprintf(stderr, "orvel: the instrument did not stop within 60 s\n");
    }
    interrupts.reset();

    uint64_t total = 0, post = 0;
    int64_t trigger_pos = 0;
    bool triggered = false;
    check(orvelapi_get_available_samples(s->handle(), &total, &post), "reading the capture's length");
    check(orvelapi_get_trigger_position(s->handle(), &trigger_pos), "reading the trigger position");
    check(orvelapi_get_triggered_flag(s->handle(), &triggered), "reading the trigger state");
    line.clear();

    capture_file::capture_info info;
    info.sample_rate = r.rate;
    info.samples = total;
    // Without a trigger the instrument still reports a position (where it
    // started keeping samples): no trigger is claimed.
    const bool trigger_asked = r.trigger_a.type != TRG_NOTRIG || r.trigger_b.type != TRG_NOTRIG;
    if (trigger_asked && triggered && trigger_pos >= 0) info.trigger = static_cast<uint64_t>(trigger_pos);
    info.device = std::string(model_name(s->model())) + " " + s->serial();
    for (const auto& p : picks) info.channels.push_back({p.number, p.name});
    if (result.interrupted)
        info.short_reason = "aborted by the user";
    else if (result.error == MEMORY_BUDGET_REACHED)
        info.short_reason = "the host memory budget was reached";
    else if (result.error != OK)
        info.short_reason = "capture failed: " + describe(result.error);
    else if (!result.complete)
        info.short_reason = "the capture ended early";

    if (total == 0) {
        // A file of no samples only makes its readers fail: none is written.
        if (result.error != OK) throw api_failure(result.error, "capturing", stored_error_text(s->handle()));
        std::fprintf(stderr, "orvel: %s before any sample arrived; no file written\n",
                     result.interrupted ? "capture aborted by the user" : "the capture ended");
        return result.interrupted ? exit_interrupted : exit_failure;
    }
    std::fprintf(stderr, "%s %llu samples at %s%s\n", info.is_short() ? "captured (short)" : "captured",
                 static_cast<unsigned long long>(total), capture_file::rate_text(r.rate).c_str(),
                 info.trigger    ? (", trigger at sample " + std::to_string(*info.trigger)).c_str()
                 : trigger_asked ? ", not triggered"
                                 : ", no trigger");
    // The channels of a group that never saw the trigger hold nothing: the
    // files show them as such, never as a level.
    std::vector<size_t> empty;
    for (size_t i = 0; i < picks.size(); ++i)
        if (channel_holds_nothing(s->handle(), static_cast<uint8_t>(picks[i].number))) {
            info.channels[i].held = {0, 0};
            empty.push_back(i);
        }
    if (!empty.empty())
        std::fprintf(stderr, "orvel: %s %s never saw the trigger\n", capture_file::slot_names(info, empty).c_str(),
                     empty.size() == 1 ? "holds nothing: its group" : "hold nothing: their group");

    // Written after the capture has stopped. A writer that fails does not
    // stop the others; Ctrl-C, SIGTERM or SIGHUP while writing ends the file
    // being written (its temporary file removed) and leaves the rest unwritten.
    interrupts.emplace();
    // Channel blocks are read on this thread while the writer formats.
    background_reader reader;
    const auto open = [&](size_t slot, uint64_t from) {
        return std::make_unique<api_edge_source>(s->handle(), static_cast<uint8_t>(picks[slot].number), from, &reader);
    };
    capture_file::svg_options svg = svg_window(info, svg_span);
    svg.slots = svg_slots;
    const written w = write_outputs(targets, outputs, info, open, svg, window, line);
    interrupts.reset();
    if (w.interrupted) {
        std::fprintf(stderr, "orvel: interrupted while writing the files; the ones not reported as written were not\n");
        return exit_interrupted;
    }
    if (result.interrupted) {
        std::fprintf(stderr, "orvel: capture aborted by the user; the files hold the %llu samples received\n",
                     static_cast<unsigned long long>(total));
        return exit_interrupted;
    }
    if (result.error == MEMORY_BUDGET_REACHED)
        std::fprintf(stderr,
                     "orvel: the host memory budget ended the capture; the files hold the %llu samples kept. To "
                     "capture more: give a larger --memory if the machine has room, capture fewer samples "
                     "(--samples, --time), or leave busy channels you do not need unconnected (their transitions "
                     "take the memory)\n",
                     static_cast<unsigned long long>(total));
    if (result.error != OK) throw api_failure(result.error, "capturing", stored_error_text(s->handle()));
    return w.failed ? exit_file : exit_ok;
}

}  // namespace orvel_cli
