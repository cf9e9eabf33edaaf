#include "features/trs/store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "kor_cpp/utils/contract.h"

namespace trs {

store::store() { reset_contents(); }

store::~store() = default;

store::store(const store& other) {
    kor::lock_guard iter(other.iter_lock_);  // keeps other's chunks alive while they are read
    int64_t count = 0;
    int64_t chunks = 0;
    {
        kor::lock_guard data(other.data_lock_);
        count = other.written_;
        chunks = other.table().size();
        last_chunk_time_ = other.last_chunk_time_;
        last_record_sample_ = other.last_record_sample_;
        n_samples_.store(other.n_samples_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        last_level_ = other.last_level_;
        uncaptured_.store(other.is_uncaptured(), std::memory_order_relaxed);
    }
    // Bytes below the snapshot never change while other's iter_lock is held,
    // so they are copied without blocking other's writer.
    chunks_ = std::make_unique<chunk_table>();
    for (int64_t k = 0; k < chunks; ++k) {
        const chunk* from = other.chunks_->at(k);
        chunk* to = chunks_->add(from->abs_time);
        const int64_t used = std::clamp<int64_t>(count - k * chunk_size, 0, chunk_size);
        std::memcpy(to->slices, from->slices, std::size_t(used));
        newest_ = to;
        newest_used_ = int32_t(used);
    }
    written_ = count;
    slices_count_.store(count, std::memory_order_release);
}

store& store::operator=(const store& other) {
    if (this != &other) {
        store copy(other);
        swap_contents(copy);
    }  // the old contents are freed here, outside the locks
    return *this;
}

store& store::operator=(store&& other) {
    if (this != &other) {
        swap_contents(other);
        other.clear();  // frees the old contents outside this store's locks
    }
    return *this;
}

void store::swap_contents(store& other) {
    // `other` is not in use by another thread (a private copy, or a store
    // being moved from): its locks are free and taken only so that its
    // fields are read and written under their rules.
    kor::lock_guard iter(iter_lock_);
    kor::lock_guard other_iter(other.iter_lock_);
    kor::lock_guard data(data_lock_);
    kor::lock_guard other_data(other.data_lock_);
    std::swap(chunks_, other.chunks_);
    std::swap(newest_, other.newest_);
    std::swap(newest_used_, other.newest_used_);
    std::swap(written_, other.written_);
    std::swap(last_chunk_time_, other.last_chunk_time_);
    std::swap(last_record_sample_, other.last_record_sample_);
    std::swap(last_level_, other.last_level_);
    n_samples_.store(other.n_samples_.exchange(n_samples_.load()), std::memory_order_release);
    uncaptured_.store(other.uncaptured_.exchange(uncaptured_.load()));
    slices_count_.store(written_, std::memory_order_release);
    other.slices_count_.store(other.written_, std::memory_order_release);
    ++generation_;
    ++other.generation_;
}

void store::reset_contents() {
    chunks_ = std::make_unique<chunk_table>();
    newest_ = nullptr;
    newest_used_ = 0;
    written_ = 0;
    last_record_sample_ = 0;
    grow(0);
    n_samples_.store(0, std::memory_order_release);
    slices_count_.store(0, std::memory_order_release);
}

void store::clear() {
    std::unique_ptr<chunk_table> old;
    {
        kor::lock_guard iter(iter_lock_);
        kor::lock_guard data(data_lock_);
        old = std::move(chunks_);
        reset_contents();
        uncaptured_.store(false);
        ++generation_;
    }
    // `old` is freed here, after both locks are released.
}

void store::grow(int64_t sample) {
    newest_ = table().add(sample);
    newest_used_ = 0;
    last_chunk_time_ = sample;
}

inline void store::append_slice(slice s, int64_t chunk_base) {
    if (newest_used_ == chunk_size) grow(chunk_base);
    newest_->slices[newest_used_++] = s;
    ++written_;
}

inline void store::publish() noexcept { slices_count_.store(written_, std::memory_order_release); }

inline void store::encode(int64_t sample, uint8_t level) {
    // A record that begins a chunk is measured from the previous record.
    if (newest_used_ == chunk_size) grow(last_record_sample_);
    const slice lv = slice((level & 1) << 1);
    if (written_ == 0) append_slice(slice(lv ^ slice_level), 0);  // the level before the first transition
    uint64_t offset = uint64_t(sample - last_record_sample_);
    last_record_sample_ = sample;
    last_level_ = level;
    // Continuation slices that spill into a new chunk open it at this
    // record's sample: the next record is measured from it.
    while (offset >= 64) {
        append_slice(slice(slice_continue | lv | ((offset & 63) << slice_offset_shift)), sample);
        offset >>= slice_offset_bits;
    }
    append_slice(slice(lv | (offset << slice_offset_shift)), sample);
}

void store::append(int64_t sample, uint8_t level) {
    kor::lock_guard data(data_lock_);
    // A sample before the end of the history would give a negative offset
    // and corrupt the stream.
    KOR_CONTRACT(sample >= n_samples_.load(std::memory_order_relaxed));
    encode(sample, level);
    publish();
    n_samples_.store(sample, std::memory_order_release);
}

void store::append(std::span<const change> changes) {
    if (changes.empty()) return;
    kor::lock_guard data(data_lock_);
    // Checked before anything is written, so a bad run leaves the store as it was.
    int64_t from = n_samples_.load(std::memory_order_relaxed);
    for (const change& c : changes) {
        KOR_CONTRACT(c.sample >= from);
        from = c.sample;
    }
    // Records that surely fit in the newest chunk are encoded with the chunk's
    // state in locals (slice stores could alias the members); the others,
    // and the first record of the store, take the general path.
    constexpr int32_t max_record_slices = 11;  // a 63-bit offset in 6-bit groups
    const change* c = changes.data();
    const change* const end = c + changes.size();
    while (c != end) {
        if (written_ == 0 || newest_used_ > chunk_size - max_record_slices) {
            encode(c->sample, c->level);
            ++c;
            continue;
        }
        slice* const base = newest_->slices;
        int32_t used = newest_used_;
        int64_t last_sample = last_record_sample_;
        uint8_t level = last_level_;
        for (; c != end && used <= chunk_size - max_record_slices; ++c) {
            const slice lv = slice((c->level & 1) << 1);
            uint64_t offset = uint64_t(c->sample - last_sample);
            while (offset >= 64) {
                base[used++] = slice(slice_continue | lv | ((offset & 63) << slice_offset_shift));
                offset >>= slice_offset_bits;
            }
            base[used++] = slice(lv | (offset << slice_offset_shift));
            last_sample = c->sample;
            level = c->level;
        }
        written_ += used - newest_used_;
        newest_used_ = used;
        last_record_sample_ = last_sample;
        last_level_ = level;
    }
    // Every record of the run is complete: readers may have them all.
    publish();
    n_samples_.store(from, std::memory_order_release);
}

void store::append_idle(int64_t sample, uint8_t level) {
    kor::lock_guard data(data_lock_);
    KOR_CONTRACT(sample >= n_samples_.load(std::memory_order_relaxed));
    last_level_ = level;
    if (written_ == 0) {
        append_slice(slice((level & 1) << 1), sample);
        publish();
    }
    n_samples_.store(sample, std::memory_order_release);
}

transition store::last_idle() const {
    kor::lock_guard data(data_lock_);
    return {last_level_, n_samples_.load(std::memory_order_relaxed), false, false};
}

int64_t store::chunks_count() const {
    kor::lock_guard data(data_lock_);
    return table().size();
}

slice store::get_slice(int64_t chunk, int64_t index) const {
    kor::lock_guard data(data_lock_);
    if (chunk < 0 || chunk >= table().size() || index < 0 || index >= chunk_size ||
        chunk * chunk_size + index >= written_)
        throw std::out_of_range("trs::store::get_slice: slice index out of range");
    return table().at(chunk)->slices[index];
}

int64_t store::get_abs_time(int64_t chunk) const {
    kor::lock_guard data(data_lock_);
    if (chunk < 0 || chunk >= table().size())
        throw std::out_of_range("trs::store::get_abs_time: chunk index out of range");
    return table().at(chunk)->abs_time;
}

std::size_t store::memory_bytes() const {
    kor::lock_guard data(data_lock_);
    return sizeof(*this) + table().bytes();
}

}  // namespace trs
