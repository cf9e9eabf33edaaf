#pragma once
// Owns the transition stores of every channel of one instrument, their write
// locks and the sampling period, and hands out the objects that read them
// (iterators), write them (builders) and cut them to a common length
// (resize). A background thread watches the sample counts and wakes the
// threads waiting in wait_samples() and the data semaphore when data grows
// or a store is cleared.
//
// Threading: every public operation takes the manager lock for its own
// duration; it guards the period, the data version and the resizer, not a
// store's contents. Writers hold a channel lock while they append (see
// trs::builder); readers step under the store's own lock; the worker only
// reads sample counts. The annotations below say which lock guards what.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "features/trs/auto_baud.h"
#include "features/trs/bitsampler.h"
#include "features/trs/builder.h"
#include "features/trs/bus_iterator.h"
#include "features/trs/editor.h"
#include "features/trs/iterator.h"
#include "features/trs/resizer.h"
#include "features/trs/store.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/timeout.h"
#include "kor_cpp/utils/undo_redo.h"
#include "kor_cpp/utils/unique_list.h"

namespace trs {

// One change of the marker signal: its new level at a sample.
struct marker {
    int64_t sample = 0;
    uint8_t level = 0;

    friend bool operator==(const marker&, const marker&) = default;
};

class manager {
public:
    static constexpr uint32_t all_channels = 0xFFFF;

    // `channels` from 1 to 255.
    manager(std::size_t channels, kor::semaphore& data_semaphore);
    ~manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // A period of 0 throws "invalid sampling period" and changes nothing;
    // otherwise stores it and clears `channel` (all_channels for every one).
    void init(double sampling_period, uint32_t channel);
    // Clears one store, or every store and the marker track.
    void clear(uint32_t channel);
    uint64_t get_data_version() const;
    std::size_t channels_count() const;
    // Samples that every channel holds already (the smallest count; 0 with
    // none counted). A store flagged uncaptured and empty holds no data at
    // all (a channel group that never saw the trigger) and is not counted.
    int64_t available_samples_count() const;
    int64_t maximum_samples_count() const;
    double get_sampling_period() const;
    void modify_sampling_period(double sampling_period);
    bool is_channel_uncaptured(std::size_t channel) const;
    void set_channel_uncaptured(std::size_t channel, bool uncaptured);

    iterator create_iterator(std::size_t channel) const;
    std::vector<iterator> create_iterators() const;
    builder create_builder(std::size_t channel);
    std::vector<builder> create_builders();
    // Over the stores of the listed channel numbers, in list order.
    bus_iterator create_bus_iterator(const kor::unique_list<uint64_t>& channels) const;
    bitsampler create_bitsampler(std::size_t channel) const;
    std::vector<bitsampler> create_bitsamplers() const;
    // The standard baud rate nearest to the channel's shortest pulse.
    uint32_t get_baud(std::size_t channel) const;
    editor create_editor(std::size_t channel, kor::undo_redo& history, kor::semaphore& changed) const;

    // Cuts or extends every channel to `n_samples`, each ending as a capture
    // of that length ends (trs::resizer::resize_channel); the stores get the
    // uncaptured flag given.
    void resize(int64_t n_samples, bool uncaptured);

    // Waits for the next change noticed by the worker; false when the
    // time-out passes first. Only the threads waiting when a change is
    // noticed are released by it.
    bool wait_samples(kor::timeout t);
    // Threads waiting in wait_samples() now.
    int32_t waiters_count() const noexcept { return waiters_.load(); }

    // Marker track, fed by the capture: advances the marker time by `count`
    // samples and records a change when `level` differs from the current one.
    void append_marker(int64_t count, uint8_t level);
    std::vector<marker> markers() const;
    uint8_t marker_level() const;
    int64_t marker_time() const;

private:
    void check_channel(std::size_t channel) const;
    void clear_locked(uint32_t channel) REQUIRES(lock_);
    void detect_change_worker(uint64_t seen_version) EXCLUDES(lock_, event_mutex_, stop_mutex_);
    // Sleeps one poll period; false once the manager is stopping.
    bool sleep_poll_period() EXCLUDES(stop_mutex_);

    const std::size_t ch_count_;
    // Fixed in size from construction on, and each store locks itself: the
    // worker reads sample counts without the manager lock.
    std::vector<store> stores_;
    mutable kor::mutex lock_ ACQUIRED_BEFORE(marker_mutex_);
    // One per channel, in channel order. Builders hand out the native mutex;
    // the resizer holds it annotated while it rebuilds that channel.
    std::unique_ptr<kor::mutex[]> channel_locks_;
    double sampling_period_ GUARDED_BY(lock_) = 0.0;
    std::unique_ptr<resizer> resizer_ GUARDED_BY(lock_);
    uint64_t data_version_ GUARDED_BY(lock_) = 0;

    // Change notification: waiters sleep until the event counter moves.
    kor::mutex event_mutex_;
    std::condition_variable event_cv_;
    uint64_t event_ GUARDED_BY(event_mutex_) = 0;
    std::atomic<int32_t> waiters_{0};
    kor::semaphore* data_semaphore_;

    kor::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool running_ GUARDED_BY(stop_mutex_) = true;

    mutable kor::mutex marker_mutex_;
    uint8_t marker_level_ GUARDED_BY(marker_mutex_) = 0;
    int64_t marker_time_ GUARDED_BY(marker_mutex_) = 0;
    std::vector<marker> markers_ GUARDED_BY(marker_mutex_);

    std::thread worker_;  // last: starts once everything above exists
};

}  // namespace trs
