#include "hw/capture/group.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "hw/exception.h"
#include "hw/logic_trs.h"
#include "kor_cpp/utils/contract.h"

namespace hw::capture {

namespace {

// Changes of a channel collected before they go to its store in one run:
// large enough that the store's lock and publication are rare, small enough
// that every channel's run stays in cache.
constexpr size_t run_capacity = 256;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

template <typename Record>
group_t<Record>::group_t(trs::manager& manager, trigger_t& trigger, uint8_t index, unsigned first_channel,
                         unsigned channel_count, uint64_t watermark, uint64_t flush_threshold, log_fn log,
                         failure_slot& failures)
    : manager_(manager),
      trigger_(trigger),
      failures_(failures),
      index_(index),
      flush_threshold_(flush_threshold),
      value_bits_((channel_count >= marker_bit ? (uint64_t{1} << marker_bit) - 1 : (uint64_t{1} << channel_count) - 1) |
                  (uint64_t{1} << marker_bit)),
      capacity_(static_cast<size_t>(std::max<uint64_t>(watermark, 2) - 1)),
      log_(std::move(log)),
      channel_bits_(channel_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << channel_count) - 1) {
    KOR_CONTRACT(channel_count <= marker_bit);
    channels_.reserve(channel_count);
    for (unsigned c = 0; c < channel_count; ++c)
        channels_.emplace_back(manager, static_cast<uint8_t>(first_channel + c), uint64_t{c});
    static_assert(sizeof(Record::count) <= sizeof(uint32_t), "a record's count must fit a batch entry");
    runs_ = std::make_unique<trs::change[]>(channel_count * run_capacity);
    for (auto& b : batches_) b = std::make_unique<entry[]>(flush_threshold_);
    filling_ = filling();
    stamp_flush();
}

template <typename Record>
group_t<Record>::~group_t() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
}

template <typename Record>
void group_t<Record>::stamp_flush() {
    last_flush_ns_.store(now_ns(), std::memory_order_relaxed);
}

template <typename Record>
int64_t group_t<Record>::time_since_last_flush() const {
    return (now_ns() - last_flush_ns_.load(std::memory_order_relaxed)) / 1000000;
}

template <typename Record>
void group_t<Record>::reset(int64_t pre_depth, int64_t post_depth) {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
    pre_trigger_ = true;
    aligned_.store(false, std::memory_order_release);
    replayed_.store(0);
    post_depth_.store(post_depth);
    // The history is reserved once, at the first capture: reserving touches
    // no memory, the ring fills it as records come.
    history_.reserve(capacity_);
    head_ = 0;
    count_ = 0;
    current_ = 0;
    filling_ = filling();
    taken_ = 0;
    published_.store(0);
    for (channel_t& ch : channels_) ch.reset();
    last_value_ = 0;
    time_ = 0;
    last_change_ = -1;
    opened_ = false;
    pre_depth_.store(pre_depth);
    limit_.store(pre_depth + post_depth);
    accumulated_.store(0);
    stamp_flush();
}

template <typename Record>
void group_t<Record>::backup(const Record& record) {
    if (count_ < capacity_) {
        const size_t pos = (head_ + count_) % capacity_;
        if (pos == history_.size())
            history_.push_back(record);
        else
            history_[pos] = record;
        ++count_;
    } else {
        history_[head_] = record;  // the oldest record goes
        head_ = (head_ + 1) % capacity_;
    }
}

template <typename Record>
void group_t<Record>::seal() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();  // also frees the other batch: its records are written
    stamp_flush();
    submit(taken_, published_.load(std::memory_order_relaxed));
    current_ ^= 1;
    filling_ = filling();
    taken_ = 0;
    published_.store(0, std::memory_order_relaxed);
}

template <typename Record>
void group_t<Record>::submit(size_t from, size_t to) {
    if (to <= from) return;
    const entry* records = batches_[current_].get() + from;
    pending_ = pool_.submit([this, records, n = to - from] { write_batch_job(records, n); });
}

template <typename Record>
void group_t<Record>::align() {
    KOR_CONTRACT(count_ > 0);  // the trigger record itself is in the history
    // Walk back from the trigger record to the record F at which the history
    // reaches the pre-trigger depth. The samples F counts hold the value of
    // the record before it, which therefore opens the history: sample 0 falls
    // inside F's span, however long (a quiet group's idle run can span the
    // whole pre-trigger part). Without a record before F, or when the depth
    // is never reached, the oldest record opens it.
    const int64_t pre_depth = pre_depth_.load();
    size_t first = 0;
    int64_t sum = 0;
    for (size_t i = count_; i-- > 0;) {
        sum += history_at(i).count;
        if (sum >= pre_depth) {
            first = i > 0 ? i - 1 : 0;
            break;
        }
    }
    int64_t held = 0;  // samples of history after `first`, up to the trigger record
    for (size_t i = first + 1; i < count_; ++i) held += history_at(i).count;
    // The group's instant: just below the pre-trigger depth, or all it holds.
    const int64_t instant = std::max<int64_t>(0, std::min(held, pre_depth - 1));
    trigger_.set_trig_instant(index_, instant);
    // Every group starts at the global instant before its trigger: the
    // excess of history is dropped from the front, a shortfall padded.
    replay(first, held - trigger_.get_global_trigger_instant());
}

template <typename Record>
void group_t<Record>::forward(const Record& record) {
    accumulated_.store(accumulated_.load(std::memory_order_relaxed) + record.count, std::memory_order_relaxed);
    push_to_batch(record);
}

template <typename Record>
void group_t<Record>::replay(size_t first, int64_t excess) {
    history_at(first).count = 0;  // first opens the history
    size_t from = first;
    if (excess > 0) {
        // Walk forward dropping records while their counts stay below the
        // excess; the record that reaches it is cut.
        int64_t front_trim = excess;
        Record dropped = history_at(from);
        while (from < count_ && static_cast<int64_t>(history_at(from).count) < front_trim) {
            front_trim -= history_at(from).count;
            dropped = history_at(from);
            ++from;
        }
        if (from == count_) KOR_CONTRACT(front_trim == 0);
        Record& cut = history_at(from);
        cut.count = static_cast<decltype(cut.count)>(cut.count - front_trim);
        // The new sample 0 holds the value of the last dropped record, unless
        // the cut record itself falls on it.
        if (cut.count > 0) {
            Record start = dropped;
            start.count = 0;
            push_to_batch(start);
        }
    } else if (excess < 0) {
        // Too little history: the first record's level holds from sample 0
        // on, so the record itself still lands on its instrument sample.
        Record pad = history_at(from);
        push_to_batch(pad);
        using count_t = decltype(pad.count);
        for (int64_t left = -excess; left > 0;) {
            pad.count = static_cast<count_t>(std::min<int64_t>(left, std::numeric_limits<count_t>::max()));
            left -= pad.count;
            forward(pad);
        }
    }
    for (size_t i = from; i < count_; ++i) forward(history_at(i));
    head_ = 0;
    count_ = 0;
    pre_trigger_ = false;
    replayed_.store(accumulated_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    aligned_.store(true, std::memory_order_release);
}

template <typename Record>
void group_t<Record>::wait_pending() {
    if (!pending_.valid()) return;
    try {
        pending_.get();  // the job records the failures of the stores itself
    } catch (...) {
        failures_.record(std::current_exception());  // even that failed
    }
}

template <typename Record>
void group_t<Record>::write_batch_job(const entry* records, size_t count) {
    try {
        write_batch(records, count);
    } catch (...) {
        record_batch_failure(std::current_exception(), count);
    }
}

template <typename Record>
void group_t<Record>::record_batch_failure(const std::exception_ptr& error, size_t count) {
    // The batch is lost; the capture goes on with the next one and the
    // failure, naming the group, waits in the slot for the capture
    // procedure. An instrument error keeps its code.
    const std::string what = "capture group " + std::to_string(index_) + ": writing " + std::to_string(count) +
                             " records to the stores failed";
    hw::exception failure(hw::unknown, what);
    try {
        std::rethrow_exception(error);
    } catch (const hw::exception& e) {
        failure = hw::exception(e.code(), what + ": " + e.message());
    } catch (const std::exception& e) {
        failure = hw::exception(hw::unknown, what + ": " + e.what());
    } catch (...) {
    }
    failures_.record(std::make_exception_ptr(failure));
    if (log_) log_(failure.message());
}

template <typename Record>
void group_t<Record>::consume_trs() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
    stamp_flush();
    // Records below the published level are complete and never rewritten
    // before the batch is sealed, which needs this lock.
    const size_t published = published_.load(std::memory_order_acquire);
    submit(taken_, published);
    taken_ = std::max(taken_, published);
}

template <typename Record>
void group_t<Record>::flush() {
    consume_trs();
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
}

template <typename Record>
void group_t<Record>::wait_idle() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
}

template <typename Record>
int64_t group_t<Record>::get_total_depth() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
    int64_t depth = std::numeric_limits<int64_t>::max();
    for (const channel_t& ch : channels_) depth = std::min(depth, ch.time);
    return channels_.empty() ? time_ : depth;
}

template <typename Record>
int64_t group_t<Record>::get_last_change() {
    kor::lock_guard consume(consume_mutex_);
    wait_pending();
    return last_change_;
}

template <typename Record>
void group_t<Record>::write_batch(const entry* records, size_t count) {
    // The batch goes in under the channel locks, taken once for all of it in
    // channel order (other writers hold one channel lock at a time).
    struct channel_locks {
        explicit channel_locks(std::vector<channel_t>& chs) : chs_(chs) {
            for (channel_t& ch : chs_) ch.builder.lock->lock();
        }
        ~channel_locks() {
            for (channel_t& ch : chs_) ch.builder.lock->unlock();
        }
        std::vector<channel_t>& chs_;
    } locks(channels_);

    // Each channel's changes are collected and stored a run at a time. The
    // lengths are local: the parse thread works on nearby cache lines.
    size_t run_length[channels_per_group] = {};
    auto store_run = [this, &run_length](size_t c) {
        const size_t length = std::exchange(run_length[c], 0);
        if (length != 0)
            channels_[c].builder.store->append(std::span<const trs::change>(&runs_[c * run_capacity], length));
    };

    const int64_t limit = limit_.load();
    int64_t time = time_;
    uint64_t last = last_value_;
    if (!opened_ && count != 0) {
        // The capture's first record (count 0) opens every channel at sample
        // 0 with its level, one record each, on the still empty stores.
        last = records->value & channel_bits_;
        for (size_t c = 0; c < channels_.size(); ++c)
            channels_[c].builder.store->append_idle(time, static_cast<uint8_t>((last >> c) & 1));
        opened_ = true;
    }
    // Group 0 feeds the manager's marker track; changes are handed over as
    // they come, the samples between them in one step.
    const bool markers = index_ == 0;
    uint8_t marker_level = markers ? manager_.marker_level() : 0;
    int64_t marker_count = 0;

    // Members in locals: the stores into the runs could alias them, which
    // would reload them for every record.
    const uint64_t channel_bits = channel_bits_;
    trs::change* const runs = runs_.get();
    int64_t last_change = last_change_;
    for (const entry* p = records; p != records + count; ++p) {
        const entry& r = *p;
        if (time >= limit) break;
        const int64_t t = time + static_cast<int64_t>(r.count);
        if (t >= limit) {
            // Every channel ends exactly at the limit. The record's change
            // lies at or past it, outside the capture: it is not written.
            if (markers) marker_count += limit - time;
            time = limit;
            break;
        }
        const uint64_t changed = (r.value ^ last) & channel_bits;
        if (changed != 0) last_change = t;
        for (uint64_t diff = changed; diff != 0; diff &= diff - 1) {
            const auto c = static_cast<size_t>(std::countr_zero(diff));
            size_t& length = run_length[c];
            runs[c * run_capacity + length] = {t, static_cast<uint8_t>((r.value >> c) & 1)};
            if (++length == run_capacity) store_run(c);
        }
        last = r.value & channel_bits;
        time = t;
        if (markers) {
            marker_count += r.count;
            const auto level = static_cast<uint8_t>((r.value >> marker_bit) & 1);
            if (level != marker_level) {
                manager_.append_marker(marker_count, level);
                marker_count = 0;
                marker_level = level;
            }
        }
    }
    last_change_ = last_change;
    for (size_t c = 0; c < channels_.size(); ++c) store_run(c);
    if (markers && marker_count != 0) manager_.append_marker(marker_count, marker_level);
    // Channel c sits on bit c: its state is that of the last value written.
    for (channel_t& ch : channels_) {
        ch.level = static_cast<uint8_t>((last >> ch.bit) & 1);
        ch.last = last & ch.mask;
        ch.time = time;
        ch.builder.store->append_idle(time, ch.level);
    }
    time_ = time;
    last_value_ = last;
}

template class group_t<logic_trs<uint64_t, uint32_t>>;

}  // namespace hw::capture
