#pragma once
// Firmware of the virtual instrument for the capture side: from the run flag
// on it samples the signals at the configured rate, arms the master group's
// simple triggers once the pre-trigger part is full, keeps each group's stream
// in a sample memory that the host drains through the group's bridge, and
// gives the status report its trigger and memory fields.
//
// A run (run flag set with a configuration received):
//   - sample 0 is the first sample after the run flag; group g stores from
//     sample skew[g] on;
//   - the trigger is armed at sample max(skew) + pre-trigger depth, when every
//     group holds a full pre-trigger part; the search (engine/trigger.h) runs
//     in virtual time (at once) or at the acquisition rate;
//   - at the trigger each group's stream starts at max(its skew, trigger -
//     pre-trigger depth - pre_trigger_margin) and carries the trigger mask packet at
//     the trigger sample; it goes on until the run flag is cleared;
//   - the memory level counts what is acquired and not yet read; in virtual
//     time the acquisition runs up to the end of the post-trigger part (and at
//     most virtual_lookahead bytes ahead of the host), later samples are
//     acquired as the host reads them.
//
// Installed on every instrument at power-up (power-up hook), which also reads
// ORVEL_VIRTUAL_SIGNALS and ORVEL_VIRTUAL_FAULTS at the first power-up.
// Threading: one worker thread per instrument (started by the first run)
// searches the trigger and advances the acquisition; bridge reads run on the
// host's reading thread; everything else on the caller's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvel_virtual/capture.h"
#include "records.h"

namespace orvel_virtual::control {

// The fields of one group entry of the status report that the capture owns.
struct capture_report {
    bool trig_seen = false;
    bool mem_overflow = false;
    uint8_t data_blocks = 0;
};

inline constexpr uint64_t data_block_bytes = 32'000'000;
// How far the acquisition keeps ahead of the host in virtual time.
inline constexpr uint64_t virtual_lookahead = 8 * data_block_bytes;

class acquisition {
public:
    static acquisition& of(instrument& inst);

    acquisition();
    ~acquisition();
    acquisition(const acquisition&) = delete;
    acquisition& operator=(const acquisition&) = delete;

    // Power-up hook: ends the run, installs the bridge sources, and at the
    // first power-up applies the environment (refusing to attach on a
    // malformed entry).
    void power_up(instrument& inst);

    // Run flag set (with the configuration received last) and cleared.
    void start(instrument& inst, const std::optional<capture_settings>& settings);
    void stop();

    // Status fields per group entry; empty while no run took place since
    // power-up (the firmware's own settings apply then).
    std::vector<capture_report> report() const;

    void set_options(const capture_options& o);
    capture_options options() const;
    void set_signals(signal_set s);
    signal_set signals() const;
    std::optional<run_truth> last_run() const;
    bool wait_triggered(std::chrono::milliseconds timeout) const;

    struct shared;

private:
    std::shared_ptr<shared> s_;
};

// Applies one name of ORVEL_VIRTUAL_FAULTS to `inst`; false for an unknown name.
bool apply_fault(instrument& inst, std::string_view name);
// The names apply_fault knows (capture and link faults, then file faults).
std::vector<std::string_view> fault_names();

}  // namespace orvel_virtual::control
