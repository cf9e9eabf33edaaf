#pragma once
// One capture, from a finished configuration to the last transition in the
// stores: loads the trigger tables and the configuration into the instrument,
// arms it, counts the pre-trigger time down, waits for the instrument to
// report the trigger, then drains every group's sample memory over its USB3
// bridge, parses each group's blocks on a worker of its own and feeds the
// capture groups until the post-trigger depth is reached, the instrument
// reports an overflow or the caller aborts.
//
// Every way out other than success releases the capture groups, waits for
// the parse jobs, stops the workers, trims the stores (once streaming has
// begun) and clears the run flag before the failure is stored,
// `capture_done` is set and the operation lock is released: a poller never
// sees a finished capture without its error.
//
// Endings: `capture_done` is set by every ending once streaming has begun
// (a complete capture, an overflow, the host memory budget reached, an abort,
// a failed bridge, a silent instrument or bridge, a lost link), and only
// then: it means the stores
// hold a trimmed, consistent prefix of the capture (all of it when the run
// succeeded). Endings before streaming leave the stores empty and the flag
// clear. Stopping the instrument at the end is best effort: its failure is
// logged, and reported only when nothing else went wrong; over a link known
// to be dead no stop is sent.
//
// Bounds: an abort is seen within one step of a wait, or between two bridge
// reads (each bounded by a short time-out); while the configuration loads,
// between two commands. While the run flag is set, an instrument that sends
// no status report for report_quiet is asked for one, and after twice that
// the run fails with 12. The silence rule, 13: a group whose bridge delivers
// nothing for no_data while its memory holds at least a block, or whose
// bridge has delivered no byte since the trigger once the capture's duration
// at the sampling clock (depth / s_clk) and no_data more have passed, unless
// another group is still reading its way to the trigger.
//
// Reads: a group asks for what its memory holds (in blocks, or a request
// that doubles while reads come back full), but never for much more than its
// window still needs, judged from the bytes per sample of its blocks parsed
// after the trigger, with a margin; a short guess only costs another read.
// A group that has its depth is neither read nor parsed any further.
//
// Memory: the transition stores of the process share one budget
// (trs::memory_budget), whose limit is fixed when the run begins. Once the
// stores hold it, checked before every pass reads more, the run ends as an
// overflow does, with memory_budget_reached; so does every other capture
// running in the process at that moment.
//
// Threading: do_capture runs on the device core's capture thread and holds
// the operation lock `busy` for its whole run. abort() and the flag getters
// may be called from any thread. Parse jobs run on a pool with one thread per
// group; a group never has two jobs at once, and its bridge buffers are only
// swapped once its job has finished.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/orvel/communication.h"
#include "hw/orvel/internal/config_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "hw/orvel/internal/trigger_loader.h"
#include "hw/orvel/status.h"
#include "hw/orvel/trigger_mode.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_exception.h"
#include "kor_cpp/utils/timed_mutex.h"

namespace orvel {

// What a capture needs of the instrument's timing; the defaults are the
// instrument's. Tests shorten them.
struct capture_timing {
    std::chrono::milliseconds busy_wait{5000};  // for the operation lock
    std::chrono::milliseconds step{100};        // countdown step and longest sleep of a loop
    // One bridge read. Short, so that an abort waits for one read at most;
    // a read of max_read_bytes ends well within it at the bridge's wire
    // rate, so a bridge that keeps up is never cut short by it.
    uint32_t read_timeout_ms = 100;
    std::chrono::milliseconds link_dead{1000};  // a command link down longer than this ends the capture
    // While the run flag is set: no status report for this long, and one is
    // asked for; none for twice this long, and the instrument is not responding.
    std::chrono::milliseconds report_quiet{1000};
    // While streaming: a group whose memory holds at least a block and whose
    // bridge delivers nothing for this long has no data to give (13); so has
    // one whose bridge has delivered nothing since the trigger this long
    // after the capture's duration at its sampling clock.
    std::chrono::milliseconds no_data{5000};
    std::chrono::milliseconds config_settle{100};  // after the configuration packet
};

// Refuses what a capture cannot run, before anything is sent:
// hw::exception invalid_config for no group, no master group, a sampling
// clock or depth of 0, a post-trigger depth above the depth, or a depth whose
// countdown arithmetic would overflow; invalid_argument for a trigger mode
// other than 0 and 1.
void check_capture_config(const config& cfg, hw::trigger_mode_t mode);

template <typename Capture>
class capture {
public:
    using message_sink_t = std::function<void(std::string)>;
    using progress_t = kor::progress<uint8_t, 100>;

    // Bytes of one block of the instrument's sample memory.
    static constexpr uint64_t data_block_bytes = 32'000'000;
    // Read when the instrument reports no block waiting.
    static constexpr uint64_t min_read_bytes = 3200;
    // The most one read asks for: about 45 ms at a USB3 bridge's wire rate,
    // and as long to parse while the next read runs.
    static constexpr uint64_t max_read_bytes = 16'000'000;
    static constexpr uint32_t flush_outdated_ms = 50;

    // `reports` tells which status reports arrived after the run flag was
    // set, and asks for one when the instrument has gone quiet. `failure_slot`, when given, receives the failure of a
    // run before capture_done and the end of the run become visible.
    capture(communication& comm, config_loader& loader, Capture& groups, status_t& dev_status,
            kor::semaphore& status_changed, kor::timed_mutex& busy, hw::status& status, progress_t& progress,
            message_sink_t message_sink, status_getter& reports, kor::thread_exception* failure_slot = nullptr,
            capture_timing timing = {});
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Before a run: progress 0, status "Preparing", no abort pending, every
    // flag false; with `mode` reset_before_arming the stores are emptied too,
    // so a run that ends before it has begun leaves nothing of the last one.
    void reset(hw::trigger_mode_t mode = hw::trigger_mode_t::reset_before_arming);
    // Runs one capture; returns on success, throws otherwise (hw::exception,
    // or d3xx::exception with the status of a failed bridge read).
    void do_capture(config cfg, std::string serial, hw::trigger_mode_t mode);
    // Asks a run to stop; it ends with hw::exception 8 (aborted).
    void abort() { abort_request_.notify(); }

    bool config_done() const { return config_done_.load(); }
    // The instrument has acknowledged the run flag of this run: it samples
    // from then on (and arms its trigger once its pre-trigger part is full).
    bool armed() const { return armed_.load(); }
    bool capture_done() const { return capture_done_.load(); }
    bool triggered() const { return triggered_.load(); }
    bool running() const { return running_.load(); }
    bool overrun() const { return overrun_.load(); }
    // Post-trigger samples that every group holds so far; once the capture's
    // data is final, what the stores hold from the trigger position on.
    int64_t post_trig_samples() const { return post_trig_samples_.load(); }
    const capture_timing& timing() const { return timing_; }

private:
    class run;

    void message(std::string text) const;
    // Stores the exception being handled into the failure slot.
    void store_failure() const noexcept;

    communication& comm_;
    config_loader& config_loader_;
    Capture& groups_;
    status_t& dev_status_;
    kor::semaphore& status_changed_;
    kor::timed_mutex& busy_;
    hw::status& status_;
    progress_t& progress_;
    trigger_loader trigger_loader_;
    message_sink_t message_sink_;
    status_getter& reports_;
    kor::thread_exception* failure_slot_;
    const capture_timing timing_;

    std::atomic<bool> config_done_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> capture_done_{false};
    std::atomic<bool> triggered_{false};
    kor::semaphore abort_request_{0, 1};
    std::atomic<bool> running_{false};
    std::atomic<int64_t> post_trig_samples_{0};
    std::atomic<bool> streaming_reported_{false};
    std::atomic<bool> overrun_{false};
};

}  // namespace orvel
