#pragma once
// Runs one capture on several open instruments through the exported C
// interface: launches them in the order the arrangement needs, follows them
// together, and ends them all when one fails, the user interrupts, or a
// follower does not trigger in time. Used from one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain_plan.h"
#include "orvel_api.h"

namespace orvel_chain {

struct member {
    void* handle = nullptr;  // an open instrument; the caller keeps it
    std::string serial;
    orvelapi_settings_t settings{};  // the common settings, completed by launch() from `arming`
    member_arming arming;
};

enum class member_phase { configuring, filling, waiting, streaming, done };

struct member_progress {
    member_phase phase = member_phase::configuring;
    double fill_left = 0;  // seconds of pre-trigger filling still expected (filling)
    uint64_t post = 0;     // samples after the trigger so far (streaming, done)
    uint64_t post_wanted = 0;
};

// How a capture across instruments ended.
struct outcome {
    bool complete = false;     // every instrument done
    bool interrupted = false;  // by the caller
    // The first instrument that failed (its library code) or whose capture
    // ended without completing (code OK).
    std::optional<std::size_t> failed;
    int error = OK;
    std::string error_text;
    // A follower that had not triggered `follower_timeout` after the first
    // trigger (a chain: the leader's).
    std::optional<std::size_t> timed_out;
};

// What an instrument holds once stopped.
struct member_result {
    uint64_t total = 0;  // samples
    uint64_t post = 0;   // of which after the trigger
    bool triggered = false;
    int64_t trigger = 0;  // sample of the trigger, when triggered
};

// Where each instrument's samples lie on the shared time axis. The axis is
// the first instrument that triggered and holds samples; every other one that
// did is placed by its trigger instant and chain delay. One that did not
// trigger, or was stopped before it held a sample, cannot be placed.
struct axis_placement {
    std::optional<std::size_t> axis;
    std::vector<std::optional<int64_t>> offsets;  // per instrument: its sample 0 on the axis
};
// `delays`: per instrument, the samples its trigger input sees the leader's trigger late.
axis_placement place_on_axis(const std::vector<member_result>& held, const std::vector<int64_t>& delays);

// The samples [first, end) of an axis of `axis_samples` samples that an
// instrument holding `held` samples, its sample 0 at `offset` on the axis,
// covers: its own first sample to its last, nothing before or after (first
// == end when it covers none).
struct axis_span {
    uint64_t first = 0;
    uint64_t end = 0;
};
axis_span span_on_axis(uint64_t held, int64_t offset, uint64_t axis_samples);

// Default of the follower time-out.
inline constexpr std::chrono::seconds default_follower_timeout{10};

class multi_capture {
public:
    using interrupted_fn = std::function<bool()>;
    using progress_fn = std::function<void(const std::vector<member_progress>&)>;

    // Member 0 is the leader (in a wired trigger, the one whose axis the others join).
    multi_capture(std::vector<member> members, arrangement how, std::chrono::milliseconds follower_timeout);
    ~multi_capture();
    multi_capture(const multi_capture&) = delete;
    multi_capture& operator=(const multi_capture&) = delete;

    // Launches every instrument. In a chain the followers go first, and the
    // leader only once each follower is configured and has filled its
    // pre-trigger part, so that none misses the leader's trigger. Returns the
    // outcome when the launch could not finish (a failure or an
    // interruption; what was launched then still runs: call stop_all), else
    // nothing.
    std::optional<outcome> launch(const interrupted_fn& interrupted, const progress_fn& progress);
    // Follows the instruments until all are done or the capture ends otherwise.
    outcome follow(const interrupted_fn& interrupted, const progress_fn& progress);
    // Asks every launched instrument that is still running to stop and waits
    // up to `limit` for them; false when one did not stop in time.
    bool stop_all(std::chrono::milliseconds limit);
    // What each instrument holds (after stop_all or a complete capture).
    // Throws std::runtime_error naming the instrument when it cannot be read.
    std::vector<member_result> results() const;

    const std::vector<member>& members() const { return members_; }

private:
    struct state;
    // Reads every launched instrument's flags into progress_; an outcome when
    // one has failed or ended early.
    std::optional<outcome> poll();
    std::optional<outcome> launch_one(std::size_t k);

    std::vector<member> members_;
    arrangement how_;
    std::chrono::milliseconds follower_timeout_;
    std::vector<state> states_;
    std::vector<member_progress> progress_;
};

}  // namespace orvel_chain
