#pragma once
// The trigger instant shared by the channel groups of one capture. Each group
// reports the instant at which its own stream shows the trigger (counted from
// the start of its kept history); once every group has reported, the earliest
// one becomes the global instant, on which all groups align.
//
// After abort() the groups no longer wait for each other: the global instant
// is the earliest of the instants reported so far, or, when none has been,
// the first one reported afterwards. It is fixed once known, and on_trigger
// is called with it exactly once per capture. A group that reports later
// with a smaller instant pads its front so that it still starts at the same
// instrument sample as the others (see group_t).
//
// Threading: the groups report and wait from their parse threads; abort(),
// release() and reset() come from the capture thread. Every member below is
// guarded by lock_, except the callbacks, which are set at construction.
// on_trigger and log are called with lock_ held.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kor_cpp/utils/thread_annotations.h"

namespace hw::capture {

using log_fn = std::function<void(const std::string&)>;
using trigger_fn = std::function<void(int64_t)>;

class trigger_t {
public:
    trigger_t(uint8_t groups, log_fn log, trigger_fn on_trigger);

    // Records group's instant. The last group to report (or any group after
    // an abort, while no instant is known) fixes the global instant, hands
    // it to on_trigger and releases the waiting groups.
    void set_trig_instant(uint8_t group, int64_t instant) EXCLUDES(lock_);
    // Waits until the global instant is known, or until abort() or release(),
    // and returns it (0 when none is known).
    int64_t get_global_trigger_instant() EXCLUDES(lock_);
    // The global instant, if it is known yet.
    std::optional<int64_t> global_instant() const EXCLUDES(lock_);
    // Every group has reported.
    bool trigged() const EXCLUDES(lock_);
    bool group_trigged(uint8_t group) const EXCLUDES(lock_);
    // Ends the wait for the groups that have not reported: the global instant
    // is fixed from the groups that have (see above). Until reset().
    void abort() EXCLUDES(lock_);
    // Wakes every waiting group without fixing an instant (for shutdown).
    void release() EXCLUDES(lock_);
    void reset() EXCLUDES(lock_);
    uint8_t get_groups_count() const { return groups_count_; }

private:
    struct entry {
        bool trigged = false;
        int64_t instant = 0;
    };

    entry& checked_entry(uint8_t group) REQUIRES(lock_);
    // Fixes the global instant as the earliest reported one, if any group
    // has reported and none is fixed yet.
    void fix_global_instant() REQUIRES(lock_);

    const uint8_t groups_count_;
    const log_fn log_;
    const trigger_fn on_trigger_;

    mutable kor::mutex lock_;
    std::condition_variable release_;
    bool triggered_ GUARDED_BY(lock_) = false;  // the global instant is known
    bool aborted_ GUARDED_BY(lock_) = false;    // abort() since reset()
    bool released_ GUARDED_BY(lock_) = false;   // release() since reset()
    int64_t global_instant_ GUARDED_BY(lock_) = 0;
    std::vector<entry> groups_ GUARDED_BY(lock_);
};

}  // namespace hw::capture
