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

// How one instrument's part of the capture ended.
struct member_status {
    bool launched = false;
    // It holds its whole capture (done, every post-trigger sample).
    bool complete = false;
    // Its capture failed or ended without completing: `error` (its library
    // code; OK when it ended early without one) and `error_text` say why.
    bool failed = false;
    int error = OK;
    std::string error_text;
    // Complete, but the instrument did not acknowledge the stop (error
    // NOT_RESPONDING): it may still be sampling.
    bool stop_unacknowledged = false;
    // Stopped by the tool before it ended on its own, and why (empty when not).
    std::string stopped_by_tool;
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
    // Per instrument: how its part ended. One instrument's failure does not
    // end the others: they run to their end.
    std::vector<member_status> members;
    // A wired trigger: an instrument may have triggered before another was
    // armed (a trigger that repeats within the arming window), so their
    // triggers may be different edges; after `rearms` fresh starts the
    // capture is refused, and `misalignment` says why. Nothing may be placed.
    bool misaligned = false;
    std::string misalignment;
    // Why each fresh start was made (one line each).
    std::vector<std::string> rearm_reasons;
};

// What an instrument holds once stopped.
struct member_result {
    uint64_t total = 0;  // samples
    uint64_t post = 0;   // of which after the trigger
    bool triggered = false;
    int64_t trigger = 0;    // sample of the trigger, when triggered
    bool complete = false;  // it holds its whole capture
};

// Where each instrument's samples lie on the shared time axis. The axis is
// the first complete instrument that triggered and holds samples (the first
// one that triggered and holds samples when none is complete, so that a
// failed one's short capture never cuts the healthy ones); every other one
// that did is placed by its trigger instant and chain delay. One that did not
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

// A wired trigger: the most time from an instrument's trigger to the host
// seeing its triggered flag, besides the library's pre-trigger countdown
// (which may hold the flag back to the pre-trigger part's time plus two
// steps of 100 ms after the arming): the instrument's report, its decoding,
// the library's wake-up and one poll. A trigger flag first seen less than
// this, plus the countdown, after another instrument was confirmed armed (run
// flag acknowledged, pre-trigger part filled) may belong to an earlier edge
// than the other one caught: the arming window.
inline constexpr std::chrono::milliseconds trigger_report_latency{300};
inline constexpr std::chrono::milliseconds countdown_slack{200};
// A wired trigger: fresh starts of every instrument after a possible early
// trigger, before the capture is refused.
inline constexpr unsigned max_rearms = 2;
// An instrument whose post-trigger samples have not grown for this long,
// while every other one has ended and its capture's duration at its sample
// clock has passed since its trigger, is stalled: the tool stops it.
inline constexpr std::chrono::seconds stall_limit{20};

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
    // leader only once each follower is armed (its run flag acknowledged,
    // which a lost acknowledgement delays by its resend) and has filled its
    // pre-trigger part, so that none misses the leader's trigger. Returns the
    // outcome when the launch could not finish (a failure or an
    // interruption; what was launched then still runs: call stop_all), else
    // nothing.
    std::optional<outcome> launch(const interrupted_fn& interrupted, const progress_fn& progress);
    // Follows the instruments until each has ended (done, failed, or stopped
    // by this class: a follower that did not trigger in time, a stalled one,
    // followers whose leader failed before its trigger) or the caller
    // interrupts. One instrument's failure never ends the others. With a
    // wired trigger, once every instrument has triggered, checks that none
    // may have triggered before another was armed; when one may have, starts
    // them all afresh (up to max_rearms times), then refuses (misaligned).
    outcome follow(const interrupted_fn& interrupted, const progress_fn& progress);
    // Asks every launched instrument that is still running to stop and waits
    // up to `limit` for them; false when one did not stop in time. (The
    // outcome already names those it stops.)
    bool stop_all(std::chrono::milliseconds limit);
    // What each instrument holds (after stop_all or a complete capture).
    // Throws std::runtime_error naming the instrument when it cannot be read.
    std::vector<member_result> results() const;

    const std::vector<member>& members() const { return members_; }

private:
    struct state;
    // Reads every launched instrument's flags into progress_ and states_,
    // marking those that have failed or ended early.
    void poll();
    // False when the launch was refused (the member is marked failed).
    bool launch_one(std::size_t k);
    // Ends member k: asks it to stop and marks it stopped by the tool for `why`.
    void stop_member(std::size_t k, const std::string& why);
    // A wired trigger, every instrument triggered: why one may have
    // triggered before another was armed (empty when none may have).
    std::string early_trigger() const;
    // Stops every instrument and launches them all again.
    bool rearm();
    // Marks member k failed with `code` and `text`.
    void fail(std::size_t k, int code, std::string text);
    // The outcome so far; what still runs is marked as to be stopped, for
    // `stop_reason` (or at the user's request).
    outcome result(bool interrupted, const std::string& stop_reason);

    std::vector<member> members_;
    arrangement how_;
    std::chrono::milliseconds follower_timeout_;
    std::vector<state> states_;
    std::vector<member_progress> progress_;
    outcome ended_;  // what follow() or launch() gives
    std::optional<std::size_t> first_failed_;
    bool checked_alignment_ = false;
};

}  // namespace orvel_chain
