#pragma once
// The captured history of one logic channel: a compact byte stream of
// transitions (sample index and new level), cut into chunks of 500 slices.
//
// Encoding: a record is one slice per six bits of its time offset, low group
// first; every slice but the last has the continuation bit set and every
// slice carries the level. The offset is measured from the previous record's
// sample (from 0 for the first record), so transitions closer than 64 samples
// take one byte. A record may spill into the next chunk.
//
// Every chunk carries `abs_time`, the sample that its first starting record
// is measured from: the sample of the last record that began before the
// chunk (0 for the first chunk). A record's sample is therefore abs_time plus
// the offsets of the records that begin in the chunk up to and including it,
// which makes any record reachable from its chunk alone; stepping to the
// next or previous record adds or subtracts one offset.
//
// Threading (the annotations below say which lock guards what):
// - Writers (append, append_idle) take data_lock. They are expected to be
//   serialised per channel by the owner as well (the manager's channel locks).
//   A batch of transitions takes the lock and publishes once for all of them.
// - Readers (iterators) hold iter_lock across a whole step and read slices
//   below the published slice count without data_lock: bytes below that count
//   never change until clear(), and every record is published whole, so a
//   reader never sees a torn record.
// - clear() and assignment replace the chunk table under iter_lock and
//   data_lock both, so either lock keeps the table alive; the memory they
//   release is freed after unlocking.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "features/trs/chunk_table.h"
#include "features/trs/light_mutex.h"
#include "features/trs/transition.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace trs {

class iterator;

// A transition to record: the channel goes to `level` (bit 0) at `sample`.
struct change {
    int64_t sample = 0;
    uint8_t level = 0;
};

class store {
public:
    store();
    ~store();
    // Deep copies: the same chunks (base times and slices), the same length,
    // last level and uncaptured flag. Assignment replaces the target's
    // contents at once; assignment to itself does nothing.
    store(const store& other);
    store& operator=(const store& other);
    // Takes over `other`'s contents at once and leaves `other` empty.
    // `other` must not be in use by another thread.
    store& operator=(store&& other);

    // Records a transition of the channel to `level` (bit 0) at `sample`.
    // The first record of an empty store is preceded by one at the chunk
    // base with the opposite level: the level the channel had before.
    // Samples must not go back: `sample` >= samples_count().
    void append(int64_t sample, uint8_t level);
    // Records the transitions in order, as many single appends would, but
    // under one lock and published to readers together. The samples must not
    // go back, from samples_count() on; otherwise the whole run is refused
    // and nothing is written.
    void append(std::span<const change> changes);
    // Extends the history to `sample` without a transition; on an empty
    // store it writes the initial level at the chunk base.
    void append_idle(int64_t sample, uint8_t level);
    // Forgets everything (the last level is kept).
    void clear();

    int64_t samples_count() const noexcept { return n_samples_.load(std::memory_order_acquire); }
    // The state at the end of the history: {last level, samples_count(), false, false}.
    transition last_idle() const;
    int64_t get_slices_count() const noexcept { return slices_count_.load(std::memory_order_acquire); }
    // Checked reads; an index past the end throws std::out_of_range.
    slice get_slice(int64_t chunk, int64_t index) const;
    int64_t get_abs_time(int64_t chunk) const;
    int64_t chunks_count() const;

    bool is_empty() const noexcept { return get_slices_count() == 0; }
    void set_uncaptured(bool uncaptured) noexcept { uncaptured_.store(uncaptured, std::memory_order_seq_cst); }
    bool is_uncaptured() const noexcept { return uncaptured_.load(std::memory_order_seq_cst); }

    // Bytes held by the store (chunks, their index and the store itself).
    std::size_t memory_bytes() const;

private:
    friend class iterator;

    // Writes one slice; a full newest chunk is first followed by a new one
    // based at `chunk_base`.
    void append_slice(slice s, int64_t chunk_base) REQUIRES(data_lock_);
    // Encodes one record without publishing it.
    void encode(int64_t sample, uint8_t level) REQUIRES(data_lock_);
    void grow(int64_t sample) REQUIRES(data_lock_);
    void publish() noexcept REQUIRES(data_lock_);
    void reset_contents() REQUIRES(iter_lock_, data_lock_);
    void swap_contents(store& other) EXCLUDES(iter_lock_, data_lock_);
    // The chunk table as writers and the checked reads use it. It is replaced
    // only while data_lock_ is held too, so data_lock_ alone keeps it; the
    // analysis cannot express "either lock", hence the opt-out.
    chunk_table& table() const noexcept REQUIRES(data_lock_) NO_THREAD_SAFETY_ANALYSIS { return *chunks_; }

    std::atomic<bool> uncaptured_{false};
    mutable light_mutex iter_lock_ ACQUIRED_BEFORE(data_lock_);
    mutable light_mutex data_lock_;
    std::unique_ptr<chunk_table> chunks_ GUARDED_BY(iter_lock_);  // see table()
    chunk* newest_ GUARDED_BY(data_lock_) = nullptr;              // the chunk being written
    int32_t newest_used_ GUARDED_BY(data_lock_) = 0;              // slices written in it
    int64_t written_ GUARDED_BY(data_lock_) = 0;                  // slices written in all chunks
    int64_t last_chunk_time_ GUARDED_BY(data_lock_) = 0;          // abs_time of the newest chunk
    int64_t last_record_sample_ GUARDED_BY(data_lock_) = 0;       // what the next record is measured from
    std::atomic<int64_t> n_samples_{0};
    uint8_t last_level_ GUARDED_BY(data_lock_) = 0;
    // Published slice count: what readers may read. Updated after each
    // complete record, so it always lies on a record boundary.
    std::atomic<int64_t> slices_count_{0};
    // Bumped by every clear or assignment, so iterators drop cached chunk
    // pointers.
    uint64_t generation_ GUARDED_BY(iter_lock_) = 0;
};

}  // namespace trs
