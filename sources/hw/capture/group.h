#pragma once
// One channel group of a capture: turns the records of the group's stream
// parser into transitions of its channels' stores.
//
// Before the trigger the group keeps a rolling history of records. When its
// stream shows the trigger, the group reports its trigger instant (samples of
// history kept before it, just under the wanted pre-trigger depth), waits for
// the global instant (see trigger_t), and replays its history from the
// global instant before its trigger: it drops the samples it holds beyond
// that, or, when it holds fewer (a group that reported after an abort fixed
// the instant), pads its front with the level of its first kept record. From
// then on it forwards records until the wanted depth is reached.
// A group that never sees the trigger writes nothing: its stores stay empty.
// Records are written to the stores in batches by the group's own worker, so
// the parse thread never waits for them. The first record a capture writes
// opens every channel at sample 0 with its true level, as one record.
//
// Threading: append() runs on one parse thread at a time; the history and
// the pre-trigger state belong to it. consume_trs(), flush() and the getters
// may come from the capture thread meanwhile. The parse thread fills one of
// two fixed batches without any lock and publishes its fill level with a
// release store; whoever hands records over (the parse thread when the batch
// is full, the capture thread for the records published so far) does so
// under consume_mutex_, after the previous hand-over has been written, so the
// worker writes them in stream order and a batch is refilled only once
// nothing reads it. The worker state (channels, runs, last value, time) is
// touched by the one batch in the worker, or under consume_mutex_ once that
// batch is written. reset() must not overlap append().
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "features/trs/manager.h"
#include "hw/capture/channel.h"
#include "hw/capture/failure_slot.h"
#include "hw/capture/trigger.h"
#include "hw/model.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/thread_pool.h"

namespace hw::capture {

inline constexpr unsigned channels_per_group = hw::channels_per_group;
// Bit of the marker signal in a group's value.
inline constexpr unsigned marker_bit = 18;

template <typename Record>
class group_t {
public:
    // The group's channels are first_channel .. first_channel + channel_count - 1
    // on bits 0 .. channel_count - 1 of the values; `watermark` is the capacity
    // of the pre-trigger history in records (it holds one less), reserved at
    // the first reset. A batch the stores refuse is recorded in `failures`.
    group_t(trs::manager& manager, trigger_t& trigger, uint8_t index, unsigned first_channel, unsigned channel_count,
            uint64_t watermark, uint64_t flush_threshold, log_fn log, failure_slot& failures);
    ~group_t();
    group_t(const group_t&) = delete;
    group_t& operator=(const group_t&) = delete;

    // One record of the group's stream, in stream order.
    void append(Record& record);
    // Hands the collected records to the worker (after the previous batch is written).
    void consume_trs() EXCLUDES(consume_mutex_);
    // Hands over the collected records and waits until they are in the stores.
    void flush() EXCLUDES(consume_mutex_);
    // Starts a capture: empty history, batches and state; the stores are
    // emptied and stay so until the first batch is written.
    void reset(int64_t pre_depth, int64_t post_depth) EXCLUDES(consume_mutex_);

    // The group has aligned on the trigger instant: its records go to the
    // stores. Any thread.
    bool aligned() const { return aligned_.load(std::memory_order_acquire); }
    // Aligned, with every sample up to the wanted depth forwarded: the
    // group needs no more records. Never before it has seen the trigger,
    // whatever depth is wanted (0 after the trigger included). Any thread.
    bool at_depth() const {
        return aligned() && accumulated_.load(std::memory_order_relaxed) >= limit_.load(std::memory_order_relaxed);
    }
    // Samples the group still forwards before it has its depth, once it has
    // aligned; -1 before. Any thread.
    int64_t samples_to_depth() const {
        if (!aligned()) return -1;
        return std::max<int64_t>(0,
                                 limit_.load(std::memory_order_relaxed) - accumulated_.load(std::memory_order_relaxed));
    }
    // Waits until the batch in the worker is written.
    void wait_idle() EXCLUDES(consume_mutex_);
    // Samples written to every channel of the group (waits for the worker).
    int64_t get_total_depth() EXCLUDES(consume_mutex_);
    // The sample of the last change written to any channel of the group, -1
    // before the first (waits for the worker). It may equal the total depth:
    // a record's change lies at the end of the samples it counts.
    int64_t get_last_change() EXCLUDES(consume_mutex_);
    // Samples forwarded after the trigger.
    int64_t get_post_trig_depth() const {
        if (!aligned()) return 0;
        return accumulated_.load(std::memory_order_relaxed) - replayed_.load(std::memory_order_relaxed);
    }
    int64_t time_since_last_flush() const;
    uint8_t index() const { return index_; }
    const std::vector<channel_t>& channels() const { return channels_; }

private:
    // The pre-trigger history, a ring of at most capacity_ records.
    void backup(const Record& record);
    Record& history_at(size_t i) { return history_[(head_ + i) % capacity_]; }
    // Aligns on the global trigger instant and replays the history.
    void align();
    // Replays history records from `first` on, `first` becoming sample 0
    // less `excess`: a positive excess is dropped from the front, a negative
    // one padded there with first's value. Ends the pre-trigger phase.
    void replay(size_t first, int64_t excess);
    // Adds a record to the batch being filled, counting its samples as forwarded.
    void forward(const Record& record);
    // Adds a record to the batch being filled (handing it over when full).
    void push_to_batch(const Record& record);
    // What the worker needs of a record: the channel and marker bits of its
    // value and its count, packed in 8 bytes so that handing a batch from the
    // parse thread to the worker moves half the cache lines a record would.
    struct entry {
        uint32_t value;
        uint32_t count;
    };
    // The batch the parse thread fills. Only the parse thread changes
    // current_ (under consume_mutex_), so it may read it without the lock.
    entry* filling() NO_THREAD_SAFETY_ANALYSIS { return batches_[current_].get(); }
    // The parse thread hands over its full batch and starts the other one.
    void seal() EXCLUDES(consume_mutex_);
    // Hands records [from, to) of the current batch to the worker.
    void submit(size_t from, size_t to) REQUIRES(consume_mutex_);
    // The worker's job: writes the batch; a failure is logged and recorded.
    void write_batch_job(const entry* records, size_t count);
    void record_batch_failure(const std::exception_ptr& error, size_t count);
    void write_batch(const entry* records, size_t count);
    // Waits for the batch in the worker.
    void wait_pending() REQUIRES(consume_mutex_);
    void stamp_flush();

    trs::manager& manager_;
    trigger_t& trigger_;
    failure_slot& failures_;
    const uint8_t index_;
    const uint64_t flush_threshold_;
    // The bits of a value that the stores get: the channels and the marker.
    const uint64_t value_bits_;
    const size_t capacity_;
    log_fn log_;

    // Parse-thread state.
    bool pre_trigger_ = true;
    std::atomic<bool> aligned_{false};  // !pre_trigger_, for the other threads
    std::vector<Record> history_;
    size_t head_ = 0, count_ = 0;

    // Samples forwarded, and those of them the history replayed at the
    // alignment (stored before aligned_): the rest came after the trigger.
    std::atomic<int64_t> pre_depth_{0}, post_depth_{0}, limit_{0}, accumulated_{0}, replayed_{0};
    std::atomic<int64_t> last_flush_ns_{0};

    // Batches: the parse thread fills batches_[current_] up to
    // flush_threshold_ records; records below taken_ are with the worker.
    kor::mutex consume_mutex_ ACQUIRED_BEFORE(failures_.mutex_);
    std::unique_ptr<entry[]> batches_[2];
    size_t current_ GUARDED_BY(consume_mutex_) = 0;  // read without it by the parse thread, see filling()
    entry* filling_ = nullptr;                       // filling(), kept by the parse thread
    std::atomic<size_t> published_{0};               // records filled; written by the parse thread only
    size_t taken_ GUARDED_BY(consume_mutex_) = 0;
    std::future<void> pending_ GUARDED_BY(consume_mutex_);  // the hand-over in the worker

    // Worker state, on cache lines of its own: the parse thread writes the
    // members above for every record.
    alignas(64) std::vector<channel_t> channels_;
    uint64_t channel_bits_;
    // Changes of each channel collected by write_batch and handed to its
    // store a run at a time: channel c's run starts at runs_[c * run_capacity].
    std::unique_ptr<trs::change[]> runs_;
    uint64_t last_value_ = 0;
    int64_t time_ = 0;
    int64_t last_change_ = -1;
    bool opened_ = false;  // the channels hold their level at sample 0

    kor::thread_pool pool_{2};  // last: its workers stop before the members above go
};

// The per-record path of the parse thread, defined here so that callers inline it.

template <typename Record>
inline void group_t<Record>::append(Record& record) {
    if (pre_trigger_) {
        backup(record);
        if (record.trig) align();
        return;
    }
    const int64_t accumulated = accumulated_.load(std::memory_order_relaxed);
    if (accumulated >= limit_.load(std::memory_order_relaxed)) return;  // the wanted depth is reached
    accumulated_.store(accumulated + record.count, std::memory_order_relaxed);
    push_to_batch(record);
}

template <typename Record>
inline void group_t<Record>::push_to_batch(const Record& record) {
    // Only the channel bits and the marker bit are written to the stores.
    const size_t filled = published_.load(std::memory_order_relaxed);
    filling_[filled] = {static_cast<uint32_t>(record.value & value_bits_), static_cast<uint32_t>(record.count)};
    published_.store(filled + 1, std::memory_order_release);
    if (filled + 1 == flush_threshold_) seal();
}

}  // namespace hw::capture
