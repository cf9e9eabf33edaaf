/*
 * Keeps one transition store and one write lock per channel, lends them to a resizer, and starts a
 * worker thread that watches the stores. Most public calls take the manager lock, check the
 * channel number, and return a reader, writer or editor bound to one store. Every poll period the
 * worker compares the sample counts and the data version with what it last saw. On a difference it
 * bumps the event counter, which releases threads in wait_samples(), and notifies the data
 * semaphore. The marker track has its own mutex and does not touch the stores.
 */
#include "features/trs/manager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "kor_cpp/utils/contract.h"

namespace trs {

namespace {

// The worker notices changes only at this rate, so a waiter can be released up to one period after
// the data grows.
constexpr auto poll_period = std::chrono::milliseconds(100);

std::size_t checked_count(std::size_t ch_count) {
    // This runs in the initializer list, so a count of 0 or 256 and up fails before any store or
    // lock is allocated.
    KOR_CONTRACT((ch_count > 0) && (ch_count < 256));
    return ch_count;
}

}  // namespace

manager::manager(std::size_t channels, kor::semaphore& data_semaphore)
    : ch_count_(checked_count(channels)),
      stores_(channels),
      channel_locks_(std::make_unique<kor::mutex[]>(channels)),
      data_semaphore_(&data_semaphore) {
    std::vector<resizer::channel> channels_to_resize;
    channels_to_resize.reserve(ch_count_);
    // Pairs each lock with its store by index. Neither array is resized later, so these pointers
    // stay valid for the manager's life.
    for (std::size_t ch = 0; ch < ch_count_; ++ch) channels_to_resize.push_back({&channel_locks_[ch], &stores_[ch]});
    resizer_ = std::make_unique<resizer>(std::move(channels_to_resize));
    // The version is read here, not on the worker: a change made before the
    // worker first runs must still count as a change.
    worker_ = std::thread([this, version = get_data_version()] { detect_change_worker(version); });
}

manager::~manager() {
    {
        // The flag is cleared under the stop mutex, which sleep_poll_period() also holds while it
        // checks the flag. Without it the worker could miss this notify between its check and its
        // wait.
        kor::lock_guard stop(stop_mutex_);
        running_ = false;
    }
    stop_cv_.notify_all();
    // The join must come before the members are destroyed, because the worker reads stores_ and
    // the event members.
    worker_.join();
}

void manager::check_channel(std::size_t channel) const {
    if (channel >= ch_count_)
        throw std::out_of_range("trs::manager: channel " + std::to_string(channel) + " out of range");
}

void manager::init(double sampling_period, uint32_t channel) {
    kor::lock_guard lock(lock_);
    // Both checks run before any assignment, so a throw leaves the period and the stores
    // untouched.
    if (sampling_period == 0.0) throw std::runtime_error("invalid sampling period");
    if (channel != all_channels) check_channel(channel);
    sampling_period_ = sampling_period;
    clear_locked(channel);
}

void manager::clear(uint32_t channel) {
    kor::lock_guard lock(lock_);
    if (channel != all_channels) check_channel(channel);
    clear_locked(channel);
}

void manager::clear_locked(uint32_t channel) {
    // Without the version bump, a store cleared and refilled to the same count within one poll
    // would look unchanged to the worker.
    ++data_version_;
    if (channel == all_channels) {
        for (store& s : stores_) s.clear();
        // The marker mutex is taken inside the manager lock, the order that ACQUIRED_BEFORE
        // declares.
        kor::lock_guard markers(marker_mutex_);
        marker_level_ = 0;
        marker_time_ = 0;
        markers_.clear();
    } else {
        stores_[channel].clear();
    }
}

uint64_t manager::get_data_version() const {
    kor::lock_guard lock(lock_);
    return data_version_;
}

std::size_t manager::channels_count() const {
    kor::lock_guard lock(lock_);
    return stores_.size();
}

int64_t manager::available_samples_count() const {
    kor::lock_guard lock(lock_);
    int64_t n = std::numeric_limits<int64_t>::max();
    for (const store& s : stores_)
        if (!(s.is_uncaptured() && s.is_empty())) n = std::min(n, s.samples_count());
    return n == std::numeric_limits<int64_t>::max() ? 0 : n;
}

int64_t manager::maximum_samples_count() const {
    kor::lock_guard lock(lock_);
    int64_t n = 0;
    for (const store& s : stores_) n = std::max(n, s.samples_count());
    return n;
}

double manager::get_sampling_period() const {
    kor::lock_guard lock(lock_);
    return sampling_period_;
}

void manager::modify_sampling_period(double sampling_period) {
    kor::lock_guard lock(lock_);
    sampling_period_ = sampling_period;
}

bool manager::is_channel_uncaptured(std::size_t channel) const {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    return stores_[channel].is_uncaptured();
}

void manager::set_channel_uncaptured(std::size_t channel, bool uncaptured) {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    stores_[channel].set_uncaptured(uncaptured);
}

iterator manager::create_iterator(std::size_t channel) const {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    return iterator(stores_[channel]);
}

std::vector<iterator> manager::create_iterators() const {
    kor::lock_guard lock(lock_);
    std::vector<iterator> out;
    out.reserve(stores_.size());
    for (const store& s : stores_) out.emplace_back(s);
    return out;
}

builder manager::create_builder(std::size_t channel) {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    // The builder gets the same native mutex the resizer locks, so appends and a rebuild of that
    // channel never overlap.
    return {&channel_locks_[channel].native(), &stores_[channel]};
}

std::vector<builder> manager::create_builders() {
    kor::lock_guard lock(lock_);
    std::vector<builder> out;
    out.reserve(stores_.size());
    for (std::size_t ch = 0; ch < ch_count_; ++ch) out.push_back({&channel_locks_[ch].native(), &stores_[ch]});
    return out;
}

bus_iterator manager::create_bus_iterator(const kor::unique_list<uint64_t>& channels) const {
    kor::lock_guard lock(lock_);
    std::vector<const store*> stores;
    // The list is read once. Each number is range-checked as it comes, so a bad number throws even
    // when the list is also too long.
    for (const uint64_t ch : channels.snapshot()) {
        if (ch >= ch_count_) throw std::out_of_range("trs::manager: channel " + std::to_string(ch) + " out of range");
        stores.push_back(&stores_[ch]);
    }
    if (stores.size() > bus_iterator::max_channels) throw std::out_of_range("trs::manager: more than 64 bus channels");
    return bus_iterator(stores);
}

bitsampler manager::create_bitsampler(std::size_t channel) const {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    return bitsampler(stores_[channel]);
}

std::vector<bitsampler> manager::create_bitsamplers() const {
    kor::lock_guard lock(lock_);
    std::vector<bitsampler> out;
    out.reserve(stores_.size());
    for (const store& s : stores_) out.emplace_back(s);
    return out;
}

uint32_t manager::get_baud(std::size_t channel) const {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    // The estimate uses the sampling period in effect at the time of this call.
    return auto_baud(stores_[channel], sampling_period_).baud();
}

editor manager::create_editor(std::size_t channel, kor::undo_redo& history, kor::semaphore& changed) const {
    kor::lock_guard lock(lock_);
    check_channel(channel);
    return editor(stores_[channel], history, changed);
}

void manager::resize(int64_t n_samples, bool uncaptured) {
    kor::lock_guard lock(lock_);
    // The manager lock keeps clear() and init() out for the whole resize. The per-channel locks
    // inside the resizer hold off the builders.
    resizer_->resize(n_samples, uncaptured);
}

bool manager::wait_samples(kor::timeout t) {
    kor::unique_lock event(event_mutex_);
    // The counter is read under the mutex the worker increments under, so a change noticed after
    // this line is never missed.
    const uint64_t seen = event_;
    waiters_.fetch_add(1);
    bool released = true;
    if (t.is_infinite()) {
        while (event_ == seen) event_cv_.wait(event.native());
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.ms);
        while (event_ == seen) {
            if (event_cv_.wait_until(event.native(), deadline) == std::cv_status::timeout) {
                // A change that lands exactly at the deadline still counts as a release.
                released = event_ != seen;
                break;
            }
        }
    }
    // The count covers only the time spent waiting, including a wait that times out.
    waiters_.fetch_sub(1);
    return released;
}

bool manager::sleep_poll_period() {
    kor::unique_lock stop(stop_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + poll_period;
    while (running_)
        if (stop_cv_.wait_until(stop.native(), deadline) == std::cv_status::timeout) return running_;
    return false;
}

void manager::detect_change_worker(uint64_t seen_version) {
    // The snapshot starts at zero, so stores that already hold samples count as a change on the
    // first poll.
    std::vector<int64_t> snapshot(ch_count_, 0);
    while (sleep_poll_period()) {
        bool changed = false;
        for (std::size_t ch = 0; ch < ch_count_; ++ch) {
            // This read takes no manager lock because each store locks itself.
            const int64_t n = stores_[ch].samples_count();
            if (n != snapshot[ch]) changed = true;
            snapshot[ch] = n;
        }
        const uint64_t version = get_data_version();
        // Example: counts unchanged and the version still 3 means no wake-up. A clear that moves
        // the version to 4 wakes waiters once.
        if (!changed && version == seen_version) continue;
        seen_version = version;
        {
            // Every thread waiting now sees the counter move; later ones wait
            // for the next change.
            kor::lock_guard event(event_mutex_);
            ++event_;
        }
        event_cv_.notify_all();
        // The semaphore is notified once per change noticed, whether or not any thread is waiting.
        data_semaphore_->notify();
    }
}

void manager::append_marker(int64_t count, uint8_t level) {
    kor::lock_guard markers(marker_mutex_);
    marker_time_ += count;
    // Only level changes are stored. Example: from level 0, (10, 1) records {10, 1}. A following
    // (5, 1) moves the time to 15 and records nothing.
    if (level != marker_level_) markers_.push_back({marker_time_, level});
    marker_level_ = level;
}

std::vector<marker> manager::markers() const {
    kor::lock_guard markers(marker_mutex_);
    return markers_;
}

uint8_t manager::marker_level() const {
    kor::lock_guard markers(marker_mutex_);
    return marker_level_;
}

int64_t manager::marker_time() const {
    kor::lock_guard markers(marker_mutex_);
    return marker_time_;
}

}  // namespace trs
