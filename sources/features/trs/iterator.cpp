#include "features/trs/iterator.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"

namespace trs {

namespace {

// Keeps sample + gap arithmetic far from overflow for tiny resolutions.
constexpr int64_t max_gap = int64_t(1) << 56;

}  // namespace

// ---------------------------------------------------------------- stepping

void iterator::restart(int64_t start_sample, double resolution, int64_t stop_sample) {
    if (!(resolution > 0.0))
        throw hw::exception(hw::invalid_argument,
                            "trs::iterator::restart: resolution " + std::to_string(resolution) + " is not positive");
    kor::lock_guard lock(step_lock());
    pos_ = {};
    level_ = level_none;
    sample_ = 0;
    loaded_ = false;
    resolution_ = resolution;
    burst_ = false;
    const double gap = std::floor(3.0 / resolution);
    min_gap_ = gap >= double(max_gap) ? max_gap : int64_t(gap);
    stop_sample_ = stop_sample;
    start_sample_ = start_sample;
    pending_ = true;
}

transition iterator::next() {
    kor::lock_guard lock(step_lock());
    // Fast path: a plain step with no burst folding, decoded in registers.
    const int64_t count = slices_count();
    if (!pending_ && !burst_ && min_gap_ <= 0 && loaded()) {
        int64_t g = slices_index(pos_) + 1;
        if (g < count) {
            int32_t k = int32_t(g / chunk_size);
            int32_t i = int32_t(g % chunk_size);
            const chunk* c = chunk_at(k);
            slice s = c->slices[i];
            uint64_t offset = uint64_t(s >> slice_offset_shift);
            for (int shift = slice_offset_bits; (s & slice_continue) && g + 1 < count; shift += slice_offset_bits) {
                ++g;
                if (++i == chunk_size) {
                    i = 0;
                    c = chunk_at(++k);
                }
                s = c->slices[i];
                if (shift < 64) offset |= uint64_t(s >> slice_offset_shift) << shift;
            }
            const uint8_t level = uint8_t((s >> 1) & 1);
            const int64_t sample = sample_ + int64_t(offset);
            pos_ = {k, i};
            level_ = level;
            sample_ = sample;
            offset_ = offset;
            return {level, sample, false, g >= count - 1};
        }
    }
    return next_locked();
}

transition iterator::next_locked() {
    const int64_t count = slices_count();
    if (count == 0) return {level_none, 0, true, true};
    if (pending_) {
        pending_ = false;
        burst_ = false;
        load_at(start_sample_, 0, count);
        if (sample_ < start_sample_ && slices_index(pos_) < count - 1) load_next();
    } else {
        clamp_to_end(count);
        if (slices_index(pos_) >= count - 1) return record(count);
        if (burst_)
            burst_forward();
        else if (loaded())
            step_forward(count);
        else
            load_next();
    }
    return step_tail_forward(count);
}

transition iterator::step_tail_forward(int64_t count) {
    transition t = record(count);
    // With a minimum gap of 0 no pair of records can be closer than it.
    if (t.last || min_gap_ <= 0) return t;
    const iterator saved = *this;
    load_next();
    const bool close = sample_ - saved.sample_ < min_gap_;
    *this = saved;
    if (close) {
        burst_ = true;
        t.level = level_burst;
    }
    return t;
}

transition iterator::prev() {
    kor::lock_guard lock(step_lock());
    const int64_t count = slices_count();
    if (count == 0) return {level_none, 0, true, true};
    if (pending_) {
        pending_ = false;
        burst_ = false;
        load_at(start_sample_, 0, count);
        if (sample_ > start_sample_ && !is_first_slice()) load_prev();
    } else {
        clamp_to_end(count);
        if (is_first_slice()) return record(count);
        if (burst_)
            burst_backward();
        else
            load_prev();
    }
    return step_tail_backward(count);
}

transition iterator::step_tail_backward(int64_t count) {
    transition t = record(count);
    if (t.first || min_gap_ <= 0) return t;
    const iterator saved = *this;
    load_prev();
    const bool close = saved.sample_ - sample_ < min_gap_;
    *this = saved;
    if (close) {
        burst_ = true;
        t.level = level_burst;
    }
    return t;
}

// Moves to the last record of the run of close records that starts at the
// current one: each jump goes to the last record less than min_gap after the
// current one (every record in between is then part of the run too); the run
// ends when a jump makes no progress, at the last slice, or past stop_sample.
void iterator::burst_forward() {
    burst_ = false;
    const int64_t count = slices_count();
    while (slices_index(pos_) < count - 1 && !(stop_sample_ > 0 && sample_ > stop_sample_)) {
        const int64_t here = slices_index(pos_);
        load_at(sample_ + min_gap_ - 1, here, count);
        if (slices_index(pos_) <= here) break;
    }
}

// Mirror of burst_forward: moves to the earliest record of the run that ends
// at the current one.
void iterator::burst_backward() {
    burst_ = false;
    while (!is_first_slice()) {
        const int64_t here = slices_index(pos_);
        const iterator saved = *this;
        const int64_t target = sample_ - min_gap_;  // records after it are within the gap
        load_at(target, 0, here);
        if (sample_ <= target) load_next();
        if (slices_index(pos_) >= here) {
            *this = saved;
            break;
        }
    }
}

// After a clear the position may lie past the new end: continue from the
// store's last record rather than read past it.
void iterator::clamp_to_end(int64_t count) {
    if (slices_index(pos_) >= count) {
        locate(count - 1);
        load();
    }
}

transition iterator::current() const {
    kor::lock_guard lock(step_lock());
    return record(slices_count());
}

transition iterator::last_idle() const {
    kor::lock_guard lock(step_lock());
    return store_->last_idle();
}

bool iterator::current_tr_is_not_last() {
    kor::lock_guard lock(step_lock());
    if (store_->samples_count() < 1) return false;
    if (pending_) return !next_locked().last;
    return slices_index(pos_) < slices_count() - 1;
}

bool iterator::has_next() {
    kor::lock_guard lock(step_lock());
    if (store_->samples_count() < 1) return false;
    return pending_ || slices_index(pos_) < slices_count() - 1;
}

// ------------------------------------------------------------- positioning

uint64_t iterator::decode_from(idata& p, int64_t count) {
    const chunk* c = chunk_at(p.chunk);
    uint64_t offset = 0;
    int shift = 0;
    for (;;) {
        const slice s = c->slices[p.index];
        if (shift < 64) offset |= uint64_t(s >> slice_offset_shift) << shift;
        shift += slice_offset_bits;
        // Records are published whole, so the count test only guards
        // against a damaged stream.
        if (!(s & slice_continue) || slices_index(p) + 1 >= count) {
            level_ = uint8_t((s >> 1) & 1);
            return offset;
        }
        if (++p.index == chunk_size) {
            p.index = 0;
            c = chunk_at(++p.chunk);
        }
    }
}

uint64_t iterator::offset_back_from(idata last, idata& first) const {
    first = last;
    uint64_t offset = uint64_t(slice_at(last) >> slice_offset_shift);
    while (!(first.chunk == 0 && first.index == 0)) {
        idata before = first;
        if (before.index-- == 0) {
            before.index = chunk_size - 1;
            --before.chunk;
        }
        const slice s = slice_at(before);
        if (!(s & slice_continue)) break;
        offset = (offset << slice_offset_bits) | uint64_t(s >> slice_offset_shift);
        first = before;
    }
    return offset;
}

void iterator::step_forward(int64_t count) {
    idata p = pos_;
    if (++p.index == chunk_size) {
        p.index = 0;
        ++p.chunk;
    }
    offset_ = decode_from(p, count);
    sample_ += int64_t(offset_);
    pos_ = p;
}

void iterator::step_backward() {
    idata first;
    offset_back_from(pos_, first);
    if (first.chunk == 0 && first.index == 0) throw std::runtime_error("can't decrement, already at first slice");
    const int64_t sample = sample_ - int64_t(offset_);
    idata last = first;
    if (last.index-- == 0) {
        last.index = chunk_size - 1;
        --last.chunk;
    }
    idata ignored;
    offset_ = offset_back_from(last, ignored);
    level_ = uint8_t((slice_at(last) >> 1) & 1);
    sample_ = sample;
    pos_ = last;
}

void iterator::load() {
    KOR_CONTRACT(is_empty() == false);
    const int64_t count = slices_count();
    if (slices_index(pos_) >= count) throw std::out_of_range("trs::iterator: slice position past the end of the store");
    if (!is_first_slice()) rewind();
    // The sample is the chunk's abs_time plus the offsets of the records
    // that begin in the chunk, up to this one. A record that began in the
    // previous chunk and spills into this one is skipped.
    const chunk* c = chunk_at(pos_.chunk);
    int64_t base = c->abs_time;
    const int32_t first = pos_.index;
    int32_t j = 0;
    if (pos_.chunk > 0 && (chunk_at(pos_.chunk - 1)->slices[chunk_size - 1] & slice_continue)) {
        c = chunk_at(pos_.chunk);
        while (j < first && (c->slices[j] & slice_continue)) ++j;
        ++j;
    }
    c = chunk_at(pos_.chunk);
    while (j < first) {
        uint64_t offset = 0;
        int shift = 0;
        slice s;
        do {
            s = c->slices[j++];
            if (shift < 64) offset |= uint64_t(s >> slice_offset_shift) << shift;
            shift += slice_offset_bits;
        } while ((s & slice_continue) && j < first);
        base += int64_t(offset);
    }
    idata p = pos_;
    offset_ = decode_from(p, count);
    sample_ = base + int64_t(offset_);
    pos_ = p;
    loaded_ = true;
    loaded_gen_ = store_->generation_;
}

void iterator::increment() {
    KOR_CONTRACT(is_last_slice() == false);
    loaded_ = false;
    if (++pos_.index == chunk_size) {
        pos_.index = 0;
        ++pos_.chunk;
    }
}

void iterator::decrement() {
    if (is_first_slice()) throw std::runtime_error("can't decrement, already at first slice");
    loaded_ = false;
    if (pos_.index-- == 0) {
        pos_.index = chunk_size - 1;
        --pos_.chunk;
    }
}

void iterator::rewind() {
    while (!is_first_slice()) {
        idata before = pos_;
        if (before.index-- == 0) {
            before.index = chunk_size - 1;
            --before.chunk;
        }
        if (!(slice_at(before) & slice_continue)) break;
        pos_ = before;
        loaded_ = false;
    }
}

void iterator::locate(int64_t global) {
    if (global < 0 || global / chunk_size > std::numeric_limits<int32_t>::max())
        throw std::out_of_range("trs::iterator: slice index out of range");
    pos_ = {int32_t(global / chunk_size), int32_t(global % chunk_size)};
    sample_ = 0;
    loaded_ = false;
}

void iterator::load_at(int64_t global) {
    locate(global);
    load();
}

void iterator::load_at(int64_t target, int64_t low, int64_t high) {
    int64_t mid = low + (high - low) / 2;
    while (high - low > 1) {
        locate(mid);
        load();
        if (target < sample_)
            high = mid;
        else
            low = mid;
        mid = low + (high - low) / 2;
    }
    locate(mid);
    load();
}

// From a decoded record these step by one offset; otherwise they decode the
// neighbour from its chunk.
void iterator::load_next() {
    if (loaded() && !is_last_slice()) {
        step_forward(slices_count());
        return;
    }
    increment();
    load();
}

void iterator::load_prev() {
    if (loaded()) {
        step_backward();
        return;
    }
    rewind();
    decrement();
    load();
}

}  // namespace trs
