/*
 * Runs several instruments through one capture via the orvelapi library, turning the flags it
 * polls into a verdict per instrument and for the whole capture. The constructor completes each
 * member's settings from its arming and derives its pre-trigger and total times. launch starts the
 * members (followers before the leader in a chain), then follow calls poll in a loop, applying the
 * trigger time-out, the early-trigger check with its re-arming, and the stall check, until every
 * launched member has finished. states_ holds the host-clock view of each member, progress_ is
 * what the progress callback sees, and ended_ gathers the outcome that result returns; results,
 * place_on_axis and span_on_axis then read and align the samples held.
 */
#include "multi_capture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvel_chain {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The pause between two polling rounds in launch and follow.
constexpr auto poll_interval = 50ms;
// A capture thread that is idle without saying done or failed has ended.
constexpr auto idle_limit = 2s;
// How long instruments asked to stop before a fresh start may take.
constexpr auto rearm_stop_limit = 60s;

// Empty when the library cannot give the text.
std::string last_error_text(void* handle) {
    char text[512] = "";
    if (orvelapi_get_last_error_text(handle, text, sizeof text) != OK) return {};
    return text;
}

// Converts fractional seconds to the steady clock's duration, so they can be added to its time
// points.
clock_type::duration seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

// A getter that fails reads as false: a flag the library cannot report counts as not set.
bool flag(ihwapi_err_code_t (*get)(void*, bool*), void* handle) {
    bool value = false;
    return get(handle, &value) == OK && value;
}

}  // namespace

// The flags here are sticky: once set, only launch_one clears them, by replacing the whole state.
struct multi_capture::state {
    bool launched = false;
    bool finished = false;  // ended: complete, failed, or stopped by this class
    bool triggered = false;
    bool done = false;
    bool armed = false;
    // Instants on the host's clock: the first read that showed it armed (or
    // triggered) and its triggered flag, after the read; the last read that
    // showed it not triggered, before the read (at first, the launch).
    clock_type::time_point armed_at{};
    clock_type::time_point triggered_at{};
    clock_type::time_point untriggered_at{};
    bool idle = false;
    clock_type::time_point idle_since{};
    // Pre_seconds and duration_seconds come from the constructor and are carried over by
    // launch_one; the rest is reset at each launch.
    double pre_seconds = 0;
    double duration_seconds = 0;  // the whole capture at its sample clock
    // The post-trigger count seen at the last poll, compared with the fresh one to tell progress.
    uint64_t post = 0;
    clock_type::time_point progress_at{};  // post last grew, or another instrument was still running
};

multi_capture::multi_capture(std::vector<member> members, arrangement how, std::chrono::milliseconds follower_timeout)
    : members_(std::move(members)),
      how_(how),
      follower_timeout_(follower_timeout),
      states_(members_.size()),
      progress_(members_.size()) {
    ended_.members.resize(members_.size());
    for (std::size_t k = 0; k < members_.size(); ++k) {
        orvelapi_settings_t& s = members_[k].settings;
        const member_arming& a = members_[k].arming;
        s.ext_trig_out_polarity = a.trig_out_polarity;
        s.timebase_src = a.external_timebase ? TIMEBASE_EXTERNAL : TIMEBASE_INTERNAL;
        // The library keeps a tenth of the depth before the trigger when
        // asked for none.
        const uint64_t pre =
            s.post_trig_depth < s.sampling_depth ? s.sampling_depth - s.post_trig_depth : s.sampling_depth / 10;
        // A zero sample clock gives zero times rather than a division by zero.
        states_[k].pre_seconds = s.s_clk ? static_cast<double>(pre) / s.s_clk : 0;
        states_[k].duration_seconds = s.s_clk ? static_cast<double>(s.sampling_depth) / s.s_clk : 0;
        // At least 1, so that poll's p.post >= p.post_wanted test needs at least one post-trigger
        // sample.
        progress_[k].post_wanted = std::max<uint64_t>(s.post_trig_depth, 1);
    }
}

multi_capture::~multi_capture() = default;

bool multi_capture::launch_one(std::size_t k) {
    member& m = members_[k];
    state& st = states_[k];
    // Everything but the times derived in the constructor starts afresh, so a re-armed member
    // carries nothing from its previous capture.
    st = state{.pre_seconds = st.pre_seconds, .duration_seconds = st.duration_seconds};
    progress_[k] = member_progress{.post_wanted = progress_[k].post_wanted};
    ended_.members[k] = member_status{};
    // untriggered_at starts at the launch, so early_trigger has a bound before the first poll has
    // seen the flag clear.
    st.untriggered_at = clock_type::now();
    st.progress_at = st.untriggered_at;
    const ihwapi_err_code_t code =
        orvelapi_launch_new_capture_simple_trigger(m.handle, m.arming.trigger_a, m.arming.trigger_b, m.settings);
    if (code != OK) {
        member_status& ms = ended_.members[k];
        ms.failed = true;
        ms.error = code;
        ms.error_text = last_error_text(m.handle);
        st.finished = true;
        // Only the earliest failure is kept; result reports its error and text for the whole
        // capture.
        if (!first_failed_) first_failed_ = k;
        return false;
    }
    st.launched = true;
    ended_.members[k].launched = true;
    return true;
}

std::optional<outcome> multi_capture::launch(const interrupted_fn& interrupted, const progress_fn& progress) {
    // With a wired trigger every member waits for the same external edge, so launch order does not
    // matter; the first failure ends the launch with its outcome.
    if (how_ == arrangement::wired_trigger) {
        for (std::size_t k = 0; k < members_.size(); ++k)
            if (!launch_one(k)) return result(false, "instrument " + members_[k].serial + " could not be launched");
        return std::nullopt;
    }
    // A chain: every follower armed and past its pre-trigger part before the leader starts.
    for (std::size_t k = 1; k < members_.size(); ++k)
        if (!launch_one(k)) return result(false, "instrument " + members_[k].serial + " could not be launched");
    // Returns an outcome only when the launch ends early; std::nullopt means every member runs and
    // the caller goes on to follow.
    for (;;) {
        if (interrupted()) return result(true, {});
        poll();
        progress(progress_);
        for (std::size_t k = 1; k < members_.size(); ++k)
            if (states_[k].finished)
                return result(false, "follower " + members_[k].serial + " failed before the leader was started");
        bool ready = true;
        const auto now = clock_type::now();
        for (std::size_t k = 1; k < members_.size(); ++k) {
            const state& st = states_[k];
            // A follower is ready once armed for its pre-trigger time: e.g. 2000 samples at 1 MHz
            // need 2 ms after armed_at.
            if (!st.armed || now - st.armed_at < std::chrono::duration<double>(st.pre_seconds)) ready = false;
        }
        if (ready) break;
        std::this_thread::sleep_for(poll_interval);
    }
    // The leader is started last, so the edge on its trigger output finds every follower already
    // waiting.
    if (!launch_one(0)) return result(false, "the leader " + members_[0].serial + " could not be launched");
    return std::nullopt;
}

// The same bookkeeping as a failed launch in launch_one, but with a given code; callers pass OK
// for failures the library did not report.
void multi_capture::fail(std::size_t k, int code, std::string text) {
    member_status& ms = ended_.members[k];
    ms.failed = true;
    ms.error = code;
    ms.error_text = std::move(text);
    states_[k].finished = true;
    if (!first_failed_) first_failed_ = k;
}

void multi_capture::poll() {
    for (std::size_t k = 0; k < members_.size(); ++k) {
        state& st = states_[k];
        member_progress& p = progress_[k];
        if (!st.launched || st.finished) continue;
        void* h = members_[k].handle;
        // Taken before the flags are read, so untriggered_at never lies after the moment a clear
        // flag was seen.
        const auto before = clock_type::now();
        // The library stores a failure before it sets capture done, and sets
        // ready after both: read in the other order, what is read is final.
        const bool ready = flag(orvelapi_get_ready_flag, h);
        // Done stays set once seen, even if a later read fails.
        st.done = st.done || flag(orvelapi_get_capture_done_flag, h);
        const int code = orvelapi_get_last_error(h);
        const bool config_done = flag(orvelapi_get_config_done_flag, h);
        const bool armed = flag(orvelapi_get_armed_flag, h);
        const bool triggered = flag(orvelapi_get_triggered_flag, h);
        const auto now = clock_type::now();
        // Armed_at is set once, the first time armed or triggered is seen, as a triggered member
        // must have been armed.
        if ((armed || triggered) && !st.armed) {
            st.armed = true;
            st.armed_at = now;
        }
        // Each clear read moves untriggered_at forward; once triggered is seen, triggered_at is
        // set once and untriggered_at stops moving.
        if (!triggered) {
            st.untriggered_at = before;
        } else if (!st.triggered) {
            st.triggered = true;
            st.triggered_at = now;
        }
        if (st.triggered || st.done) {
            uint64_t total = 0, post = 0;
            // A failed read keeps the previous count in p.post.
            if (orvelapi_get_available_samples(h, &total, &post) == OK) p.post = post;
        }
        if (p.post != st.post) {
            st.post = p.post;
            st.progress_at = now;
        }
        if (st.done) {
            p.phase = member_phase::done;
        } else if (st.triggered) {
            p.phase = member_phase::streaming;
        } else if (!config_done || !st.armed) {
            p.phase = member_phase::configuring;
        } else {
            // Example: 2 ms of pre-trigger samples, armed 0.5 ms ago, gives 1.5 ms left and the
            // filling phase.
            p.fill_left = st.pre_seconds - std::chrono::duration<double>(now - st.armed_at).count();
            p.phase = p.fill_left > 0 ? member_phase::filling : member_phase::waiting;
        }
        member_status& ms = ended_.members[k];
        if (code != OK) {
            if (!ready) continue;  // the capture thread is ending: its flags are not final yet
            // Done with every wanted post-trigger sample in: counted complete and kept out of
            // first_failed_, though the code is recorded.
            if (st.done && code == NOT_RESPONDING && p.post >= p.post_wanted) {
                // Every sample is in; only the stop went unacknowledged.
                ms.complete = true;
                ms.stop_unacknowledged = true;
                ms.error = code;
                ms.error_text = last_error_text(h);
                st.finished = true;
                continue;
            }
            fail(k, code, last_error_text(h));
            continue;
        }
        if (st.done) {
            ms.complete = true;
            st.finished = true;
            continue;
        }
        // The capture thread ended without saying done or failed.
        if (config_done && ready) {
            if (!st.idle) st.idle_since = now;
            st.idle = true;
            if (now - st.idle_since > idle_limit) fail(k, OK, "the capture ended before it was complete");
        } else {
            st.idle = false;
        }
    }
}

void multi_capture::stop_member(std::size_t k, const std::string& why) {
    if (!states_[k].launched || states_[k].finished) return;
    // Requests the abort without waiting; finished is set at once so poll skips the member, and
    // stop_all waits for it to become ready.
    orvelapi_request_abort(members_[k].handle);
    states_[k].finished = true;
    ended_.members[k].stopped_by_tool = why;
}

// Returns a text for the first triggered member k found that may have triggered before another
// member j was armed, else empty.
std::string multi_capture::early_trigger() const {
    for (std::size_t k = 0; k < members_.size(); ++k) {
        const state& tk = states_[k];
        if (!tk.triggered) continue;
        for (std::size_t j = 0; j < members_.size(); ++j) {
            const state& tj = states_[j];
            if (j == k || !tj.armed) continue;
            // j was armed by armed_at + its pre-trigger part at the latest. k's
            // flag was still clear at untriggered_at, and a flag is set at
            // most the report latency after the trigger, or at the end of
            // k's countdown: k triggered after j was armed when its flag was
            // clear later than that.
            const auto armed_by = tj.armed_at + seconds(tj.pre_seconds);
            const auto window = seconds(tk.pre_seconds) + countdown_slack + trigger_report_latency;
            // Example: j armed by t = 10.0 s and a window of 0.3 s; k last seen clear at 10.5 s
            // gives 10.2 > 10.0 and passes, but at 10.2 s gives 9.9 and is reported.
            if (tk.untriggered_at - window > armed_by) continue;
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tk.triggered_at - armed_by);
            return "instrument " + members_[k].serial + " reported its trigger " +
                   (gap.count() > 0 ? std::to_string(gap.count()) + " ms after" : "before") + " instrument " +
                   members_[j].serial + " was armed, within the " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()) +
                   " ms a trigger report may take: it may have caught an earlier trigger than " + members_[j].serial +
                   " did";
        }
    }
    return {};
}

bool multi_capture::rearm() {
    // Every member is stopped before any restarts; launch_one then starts them in index order,
    // which suits only a wired trigger.
    if (!stop_all(rearm_stop_limit)) return false;
    for (std::size_t k = 0; k < members_.size(); ++k)
        if (!launch_one(k)) return false;
    return true;
}

outcome multi_capture::result(bool interrupted, const std::string& stop_reason) {
    // Writes the verdict into ended_ and returns a copy of it, so a later call can update it
    // again.
    outcome& out = ended_;
    out.interrupted = interrupted;
    out.failed = first_failed_;
    out.error = first_failed_ ? out.members[*first_failed_].error : OK;
    out.error_text = first_failed_ ? out.members[*first_failed_].error_text : std::string();
    // Complete only when not interrupted, not misaligned and every member complete.
    out.complete = !interrupted && !out.misaligned;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        member_status& ms = out.members[k];
        if (!ms.complete) out.complete = false;
        // What still runs is stopped by the caller's stop_all.
        if (states_[k].launched && !states_[k].finished && ms.stopped_by_tool.empty())
            ms.stopped_by_tool = interrupted ? "stopped at the user's request" : "stopped: " + stop_reason;
    }
    return out;
}

outcome multi_capture::follow(const interrupted_fn& interrupted, const progress_fn& progress) {
    bool any_triggered = false;
    clock_type::time_point first_trigger{};
    const auto seconds_text = [](std::chrono::milliseconds d) {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
        return std::string(text);
    };
    for (;;) {
        if (interrupted()) return result(true, {});
        poll();
        progress(progress_);
        const auto now = clock_type::now();

        // A chain whose leader ended before its trigger: the followers can never trigger.
        if (how_ == arrangement::chain && states_[0].finished && !states_[0].triggered)
            for (std::size_t k = 1; k < members_.size(); ++k)
                if (!states_[k].triggered)
                    stop_member(k, "stopped: its leader " + members_[0].serial + " ended before its trigger");

        // The time-out runs from the leader's trigger in a chain, from the
        // first instrument's in a wired trigger.
        const bool started = how_ == arrangement::chain ? states_[0].triggered
                                                        : std::any_of(states_.begin(), states_.end(),
                                                                      [](const state& s) { return s.triggered; });
        // The time-out counts from the host instant the first trigger was seen, not from the
        // launch.
        if (started && !any_triggered) {
            any_triggered = true;
            first_trigger = now;
        }
        if (any_triggered && now - first_trigger > follower_timeout_) {
            // After the time-out, each member still running without a trigger is marked failed and
            // stopped; timed_out keeps the first index.
            for (std::size_t k = 0; k < states_.size(); ++k)
                if (states_[k].launched && !states_[k].triggered && !states_[k].finished) {
                    if (!ended_.timed_out) ended_.timed_out = k;
                    ended_.members[k].failed = true;
                    ended_.members[k].error_text =
                        "did not trigger within " + seconds_text(follower_timeout_) + " of the first trigger";
                    stop_member(k, "stopped: it did not trigger in time");
                }
        }

        // A wired trigger: every instrument must have caught the same edge.
        if (how_ == arrangement::wired_trigger && !checked_alignment_) {
            bool all = true;
            std::size_t triggered = 0;
            for (const state& st : states_) {
                if (st.triggered)
                    ++triggered;
                else if (st.launched && !st.finished)
                    all = false;
            }
            if (all && triggered > 1) {
                checked_alignment_ = true;
                if (std::string why = early_trigger(); !why.empty()) {
                    // Up to max_rearms restarts, each reason recorded; after a restart the check
                    // and the time-out start again. Past that the capture is refused as
                    // misaligned.
                    if (ended_.rearm_reasons.size() < max_rearms) {
                        ended_.rearm_reasons.push_back(why);
                        if (!rearm()) return result(false, "an instrument could not be started again");
                        checked_alignment_ = false;
                        any_triggered = false;
                        std::this_thread::sleep_for(poll_interval);
                        continue;
                    }
                    ended_.misaligned = true;
                    ended_.misalignment = why;
                    return result(false, "the capture was refused");
                }
            }
        }

        // One that makes no progress while every other one has ended.
        for (std::size_t k = 0; k < states_.size(); ++k) {
            state& st = states_[k];
            if (!st.launched || st.finished || !st.triggered) continue;
            bool others_ended = true;
            for (std::size_t j = 0; j < states_.size(); ++j)
                if (j != k && states_[j].launched && !states_[j].finished) others_ended = false;
            // While another member still runs, a slow member is not held to account: its progress
            // instant keeps moving.
            if (!others_ended) {
                st.progress_at = now;
                continue;
            }
            const auto since_trigger = std::chrono::duration<double>(now - st.triggered_at).count();
            // Stopped and failed only when its count has not moved for stall_limit and more than
            // its capture time plus stall_limit has passed since its trigger.
            if (now - st.progress_at > stall_limit &&
                since_trigger > st.duration_seconds + static_cast<double>(stall_limit.count())) {
                const std::string why = "made no progress for " + std::to_string(stall_limit.count()) +
                                        " s while every other instrument had ended";
                stop_member(k, "stopped: it " + why);
                fail(k, OK, why);
            }
        }

        const bool all_ended =
            std::all_of(states_.begin(), states_.end(), [](const state& s) { return !s.launched || s.finished; });
        // Members never launched count as ended, so a partly launched capture can still end here.
        if (all_ended) return result(false, {});
        std::this_thread::sleep_for(poll_interval);
    }
}

bool multi_capture::stop_all(std::chrono::milliseconds limit) {
    // All aborts are requested before any wait, so the members stop together rather than one by
    // one.
    for (std::size_t k = 0; k < members_.size(); ++k)
        if (states_[k].launched && !flag(orvelapi_get_ready_flag, members_[k].handle))
            orvelapi_request_abort(members_[k].handle);
    // One deadline for all: a false return can leave later members not yet ready.
    const auto until = clock_type::now() + limit;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        if (!states_[k].launched) continue;
        while (!flag(orvelapi_get_ready_flag, members_[k].handle)) {
            if (clock_type::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    return true;
}

std::vector<member_result> multi_capture::results() const {
    std::vector<member_result> out(members_.size());
    for (std::size_t k = 0; k < members_.size(); ++k) {
        // Members never launched keep a default result.
        if (!states_[k].launched) continue;
        void* h = members_[k].handle;
        member_result& r = out[k];
        if (orvelapi_get_available_samples(h, &r.total, &r.post) != OK ||
            orvelapi_get_trigger_position(h, &r.trigger) != OK || orvelapi_get_triggered_flag(h, &r.triggered) != OK)
            throw std::runtime_error("reading what instrument " + members_[k].serial +
                                     " captured: " + last_error_text(h));
        // Triggered only when the flag is set and the trigger position is not negative; the cast
        // in place_on_axis depends on that.
        r.triggered = r.triggered && r.trigger >= 0;
        r.complete = ended_.members[k].complete;
    }
    return out;
}

// The axis is the first member that triggered, holds samples and is complete, else the first that
// triggered and holds samples; with none, axis stays empty and every offset 0.
axis_placement place_on_axis(const std::vector<member_result>& held, const std::vector<int64_t>& delays) {
    axis_placement out;
    out.offsets.resize(held.size());
    const auto placeable = [&](std::size_t k) { return held[k].triggered && held[k].total > 0; };
    for (std::size_t k = 0; k < held.size() && !out.axis; ++k)
        if (placeable(k) && held[k].complete) out.axis = k;
    for (std::size_t k = 0; k < held.size() && !out.axis; ++k)
        if (placeable(k)) out.axis = k;
    if (!out.axis) return out;
    const std::size_t a = *out.axis;
    for (std::size_t k = 0; k < held.size(); ++k)
        if (placeable(k))
            out.offsets[k] = offset_on_leader_axis(static_cast<uint64_t>(held[a].trigger),
                                                   static_cast<uint64_t>(held[k].trigger), delays[k] - delays[a]);
    return out;
}

axis_span span_on_axis(uint64_t held, int64_t offset, uint64_t axis_samples) {
    // In signed 128 bits: an offset and a count near their limits do not wrap.
    using wide = __int128;
    // Clips the member's samples [offset, offset + held) to the axis [0, axis_samples): offset
    // -100 holding 1000 on an 800-sample axis gives [0, 800); offset 900 gives an empty span.
    const wide first = std::max<wide>(0, offset);
    const wide end = std::min<wide>(static_cast<wide>(axis_samples), static_cast<wide>(offset) + held);
    if (first >= end) return {};
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(end)};
}

}  // namespace orvel_chain
