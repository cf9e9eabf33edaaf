#pragma once
// Walks the records of one store forwards and backwards while a writer may
// still append to it. Records closer together than the resolution can be
// folded into "burst" results (level 2) for displays; a resolution of 10.0
// (minimum gap 0) returns every record in order.
//
// Threading: every stepping operation holds the store's iter_lock for its
// whole duration; the store may grow between steps and `last` is judged
// against the slice count of that moment. One iterator object is not meant
// to be shared between threads; copies are independent and read the same
// store. The positioning operations take no lock of their own: they are the
// steps' building blocks and require the caller to hold step_lock().
#include <cstdint>

#include "features/trs/light_mutex.h"
#include "features/trs/store.h"
#include "features/trs/transition.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace trs {

class iterator {
public:
    struct idata {
        int32_t chunk = 0;
        int32_t index = 0;
    };

    explicit iterator(const store& s) : store_(&s) {}

    // Stepping.
    void restart(int64_t start_sample, double resolution, int64_t stop_sample) EXCLUDES(step_lock());
    transition next() EXCLUDES(step_lock());
    transition prev() EXCLUDES(step_lock());
    transition current() const EXCLUDES(step_lock());
    transition last_idle() const EXCLUDES(step_lock());
    bool current_tr_is_not_last() EXCLUDES(step_lock());
    // Whether next() would return a record not returned yet: right after
    // restart(), whether the store holds any; afterwards, what
    // current_tr_is_not_last() says. Unlike that one it never moves.
    bool has_next() EXCLUDES(step_lock());

    // The lock every step holds: the store's iter_lock. A clear or an
    // assignment of the store waits for it.
    light_mutex& step_lock() const noexcept RETURN_CAPABILITY(store_->iter_lock_) { return store_->iter_lock_; }

    // Positioning.
    void load() REQUIRES(step_lock());
    void increment();
    void decrement();
    void rewind() REQUIRES(step_lock());
    void locate(int64_t global);
    void load_at(int64_t global) REQUIRES(step_lock());
    void load_at(int64_t target, int64_t low, int64_t high) REQUIRES(step_lock());
    void load_next() REQUIRES(step_lock());
    void load_prev() REQUIRES(step_lock());
    bool is_first_slice() const noexcept { return pos_.chunk == 0 && pos_.index == 0; }
    bool is_last_slice() const noexcept { return slices_index(pos_) >= slices_count() - 1; }
    static int64_t slices_index(idata p) noexcept { return int64_t(p.chunk) * chunk_size + p.index; }
    int64_t slices_count() const noexcept { return store_->get_slices_count(); }
    bool is_empty() const noexcept { return store_->is_empty(); }

    idata position() const noexcept { return pos_; }
    uint8_t level() const noexcept { return level_; }
    int64_t sample() const noexcept { return sample_; }

private:
    transition next_locked() REQUIRES(step_lock());
    transition step_tail_forward(int64_t count) REQUIRES(step_lock());
    transition step_tail_backward(int64_t count) REQUIRES(step_lock());
    void burst_forward() REQUIRES(step_lock());
    void burst_backward() REQUIRES(step_lock());
    void clamp_to_end(int64_t count) REQUIRES(step_lock());
    transition record(int64_t count) const noexcept {
        return {level_, sample_, is_first_slice(), slices_index(pos_) >= count - 1};
    }

    // The chunk `k` of the store, through a one-entry cache that a clear of
    // the store invalidates.
    const chunk* chunk_at(int32_t k) const noexcept REQUIRES(step_lock()) {
        const uint64_t gen = store_->generation_;
        if (k != cached_k_ || gen != cached_gen_) {
            cached_ = store_->chunks_->at(k);
            cached_k_ = k;
            cached_gen_ = gen;
        }
        return cached_;
    }
    slice slice_at(idata p) const noexcept REQUIRES(step_lock()) { return chunk_at(p.chunk)->slices[p.index]; }
    // Decodes the record whose first slice is at `p`: returns its offset,
    // sets level_ and leaves `p` on the record's last slice.
    uint64_t decode_from(idata& p, int64_t count) REQUIRES(step_lock());
    // The offset of the record whose last slice is at `last`; `first` gets
    // its first slice.
    uint64_t offset_back_from(idata last, idata& first) const REQUIRES(step_lock());
    // The current record was decoded here since the last clear, so sample_
    // and offset_ are those of the record at pos_.
    bool loaded() const noexcept REQUIRES(step_lock()) { return loaded_ && loaded_gen_ == store_->generation_; }
    void step_forward(int64_t count) REQUIRES(step_lock());
    void step_backward() REQUIRES(step_lock());

    idata pos_{};
    uint8_t level_ = level_none;
    int64_t sample_ = 0;
    const store* store_;
    double resolution_ = 1.0;
    bool burst_ = false;
    int64_t min_gap_ = 0;
    int64_t stop_sample_ = 0;
    int64_t start_sample_ = 0;
    bool pending_ = false;
    bool loaded_ = false;
    uint64_t loaded_gen_ = 0;
    uint64_t offset_ = 0;  // offset of the current record from the one before

    mutable const chunk* cached_ = nullptr;
    mutable int32_t cached_k_ = -1;
    mutable uint64_t cached_gen_ = 0;
};

}  // namespace trs
