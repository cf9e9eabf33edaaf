#pragma once
// The trigger instant shared by the channel groups of one capture. Each group
// reports the instant at which its own stream shows the trigger (counted from
// the start of its kept history); once every group has reported, the earliest
// one becomes the global instant, on which all groups align.
//
// Threading: the groups report and wait from their parse threads; abort() and
// reset() come from the capture thread. Everything is guarded by one mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hw::capture {

using log_fn = std::function<void(const std::string&)>;
using trigger_fn = std::function<void(int64_t)>;

class trigger_t {
public:
    trigger_t(uint8_t groups, log_fn log, trigger_fn on_trigger);

    // Records group's instant; the last group to report computes the global
    // instant, hands it to on_trigger and releases the waiting groups.
    void set_trig_instant(uint8_t group, int64_t instant);
    // Waits until the global instant is known and returns it; nullopt when
    // abort() released the wait first.
    std::optional<int64_t> wait_global_instant();
    // The same wait; after an abort, the instant as it stands.
    int64_t get_gobal_trigger_instant();
    // Every group has reported.
    bool trigged() const;
    bool group_trigged(uint8_t group) const;
    // Releases every waiting group, now and until reset().
    void abort();
    void reset();
    uint8_t get_groups_count() const { return static_cast<uint8_t>(groups_.size()); }

private:
    struct entry {
        bool trigged = false;
        int64_t instant = 0;
    };

    mutable std::mutex lock_;
    std::condition_variable release_;
    bool triggered_ = false;  // the global instant is known
    bool aborted_ = false;
    std::vector<entry> groups_;
    std::atomic<int64_t> global_instant_{0};
    log_fn log_;
    trigger_fn on_trigger_;
};

}  // namespace hw::capture
