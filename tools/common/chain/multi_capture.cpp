#include "multi_capture.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvel_chain {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto poll_interval = 50ms;
// A capture thread that is idle without saying done or failed has ended.
constexpr auto idle_limit = 2s;

std::string last_error_text(void* handle) {
    char text[512] = "";
    if (orvelapi_get_last_error_text(handle, text, sizeof text) != OK) return {};
    return text;
}

bool flag(ihwapi_err_code_t (*get)(void*, bool*), void* handle) {
    bool value = false;
    return get(handle, &value) == OK && value;
}

}  // namespace

struct multi_capture::state {
    bool launched = false;
    bool triggered = false;
    bool done = false;
    bool configured = false;
    clock_type::time_point configured_at{};
    bool idle = false;
    clock_type::time_point idle_since{};
    double pre_seconds = 0;
};

multi_capture::multi_capture(std::vector<member> members, arrangement how, std::chrono::milliseconds follower_timeout)
    : members_(std::move(members)),
      how_(how),
      follower_timeout_(follower_timeout),
      states_(members_.size()),
      progress_(members_.size()) {
    for (std::size_t k = 0; k < members_.size(); ++k) {
        orvelapi_settings_t& s = members_[k].settings;
        const member_arming& a = members_[k].arming;
        s.ext_trig_out_polarity = a.trig_out_polarity;
        s.timebase_src = a.external_timebase ? TIMEBASE_EXTERNAL : TIMEBASE_INTERNAL;
        const uint64_t pre = s.sampling_depth - std::min(s.sampling_depth, s.post_trig_depth);
        states_[k].pre_seconds = s.s_clk ? static_cast<double>(pre) / s.s_clk : 0;
        progress_[k].post_wanted = std::max<uint64_t>(s.post_trig_depth, 1);
    }
}

multi_capture::~multi_capture() = default;

std::optional<outcome> multi_capture::launch_one(std::size_t k) {
    member& m = members_[k];
    const ihwapi_err_code_t code =
        orvelapi_launch_new_capture_simple_trigger(m.handle, m.arming.trigger_a, m.arming.trigger_b, m.settings);
    if (code != OK) {
        outcome out;
        out.failed = k;
        out.error = code;
        out.error_text = last_error_text(m.handle);
        return out;
    }
    states_[k].launched = true;
    return std::nullopt;
}

std::optional<outcome> multi_capture::launch(const interrupted_fn& interrupted, const progress_fn& progress) {
    if (how_ == arrangement::wired_trigger) {
        for (std::size_t k = 0; k < members_.size(); ++k)
            if (auto failed = launch_one(k)) return failed;
        return std::nullopt;
    }
    // A chain: every follower armed and past its pre-trigger part before the leader starts.
    for (std::size_t k = 1; k < members_.size(); ++k)
        if (auto failed = launch_one(k)) return failed;
    for (;;) {
        if (interrupted()) {
            outcome out;
            out.interrupted = true;
            return out;
        }
        if (auto ended = poll()) return ended;
        bool ready = true;
        const auto now = clock_type::now();
        for (std::size_t k = 1; k < members_.size(); ++k) {
            const state& st = states_[k];
            if (!st.configured || now - st.configured_at < std::chrono::duration<double>(st.pre_seconds)) ready = false;
        }
        progress(progress_);
        if (ready) break;
        std::this_thread::sleep_for(poll_interval);
    }
    return launch_one(0);
}

std::optional<outcome> multi_capture::poll() {
    const auto now = clock_type::now();
    for (std::size_t k = 0; k < members_.size(); ++k) {
        state& st = states_[k];
        member_progress& p = progress_[k];
        if (!st.launched) continue;
        void* h = members_[k].handle;
        if (const int code = orvelapi_get_last_error(h); code != OK) {
            outcome out;
            out.failed = k;
            out.error = code;
            out.error_text = last_error_text(h);
            return out;
        }
        const bool config_done = flag(orvelapi_get_config_done_flag, h);
        st.triggered = st.triggered || flag(orvelapi_get_triggered_flag, h);
        st.done = st.done || flag(orvelapi_get_capture_done_flag, h);
        if (config_done && !st.configured) {
            st.configured = true;
            st.configured_at = now;
        }
        if (st.triggered || st.done) {
            uint64_t total = 0, post = 0;
            if (orvelapi_get_available_samples(h, &total, &post) == OK) p.post = post;
        }
        if (st.done) {
            p.phase = member_phase::done;
        } else if (st.triggered) {
            p.phase = member_phase::streaming;
        } else if (!config_done) {
            p.phase = member_phase::configuring;
        } else {
            p.fill_left = st.pre_seconds - std::chrono::duration<double>(now - st.configured_at).count();
            p.phase = p.fill_left > 0 ? member_phase::filling : member_phase::waiting;
        }
        // The capture thread ended without saying done or failed.
        if (config_done && !st.done && flag(orvelapi_get_ready_flag, h)) {
            if (!st.idle) st.idle_since = now;
            st.idle = true;
            if (now - st.idle_since > idle_limit) {
                outcome out;
                out.failed = k;
                out.error_text = "the capture ended before it was complete";
                return out;
            }
        } else {
            st.idle = false;
        }
    }
    return std::nullopt;
}

outcome multi_capture::follow(const interrupted_fn& interrupted, const progress_fn& progress) {
    std::optional<clock_type::time_point> first_trigger;
    for (;;) {
        if (interrupted()) {
            outcome out;
            out.interrupted = true;
            return out;
        }
        if (auto ended = poll()) return *ended;
        progress(progress_);
        const auto now = clock_type::now();
        const bool all_done = std::all_of(states_.begin(), states_.end(), [](const state& s) { return s.done; });
        if (all_done) {
            outcome out;
            out.complete = true;
            return out;
        }
        // The time-out runs from the leader's trigger in a chain, from the
        // first instrument's in a wired trigger.
        const bool started = how_ == arrangement::chain ? states_[0].triggered
                                                        : std::any_of(states_.begin(), states_.end(),
                                                                      [](const state& s) { return s.triggered; });
        if (started && !first_trigger) first_trigger = now;
        if (first_trigger && now - *first_trigger > follower_timeout_) {
            for (std::size_t k = 0; k < states_.size(); ++k)
                if (!states_[k].triggered && !states_[k].done) {
                    outcome out;
                    out.timed_out = k;
                    return out;
                }
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

bool multi_capture::stop_all(std::chrono::milliseconds limit) {
    for (std::size_t k = 0; k < members_.size(); ++k)
        if (states_[k].launched && !flag(orvelapi_get_ready_flag, members_[k].handle))
            orvelapi_request_abort(members_[k].handle);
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
        if (!states_[k].launched) continue;
        void* h = members_[k].handle;
        member_result& r = out[k];
        if (orvelapi_get_available_samples(h, &r.total, &r.post) != OK ||
            orvelapi_get_trigger_position(h, &r.trigger) != OK || orvelapi_get_triggered_flag(h, &r.triggered) != OK)
            throw std::runtime_error("reading what instrument " + members_[k].serial +
                                     " captured: " + last_error_text(h));
        r.triggered = r.triggered && r.trigger >= 0;
    }
    return out;
}

axis_placement place_on_axis(const std::vector<member_result>& held, const std::vector<int64_t>& delays) {
    axis_placement out;
    out.offsets.resize(held.size());
    const auto placeable = [&](std::size_t k) { return held[k].triggered && held[k].total > 0; };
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
    const wide first = std::max<wide>(0, offset);
    const wide end = std::min<wide>(static_cast<wide>(axis_samples), static_cast<wide>(offset) + held);
    if (first >= end) return {};
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(end)};
}

}  // namespace orvel_chain
