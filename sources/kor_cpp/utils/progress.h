#pragma once
// A percentage written by a worker and read by pollers. A change wakes the
// threads blocked in wait_change() and notifies an optional semaphore.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kor_cpp/utils/semaphore.h"

namespace kor {

template <typename T, T Max>
class progress {
public:
    explicit progress(semaphore* on_change = nullptr) : on_change_(on_change) {}

    T get() const { return value_.load(); }

    // Stores min(v, Max); true (and waiters woken) when the value changed.
    bool set(T v) {
        if (v > Max) v = Max;
        {
            std::lock_guard lock(mutex_);
            if (value_.load() == v) return false;
            value_.store(v);
        }
        cv_.notify_all();
        if (on_change_) on_change_->notify();
        return true;
    }

    // Waits until the value differs from `seen`; false on time-out.
    bool wait_change(T seen, timeout t) {
        std::unique_lock lock(mutex_);
        auto changed = [&] { return value_.load() != seen; };
        if (t.is_infinite()) {
            cv_.wait(lock, changed);
            return true;
        }
        return cv_.wait_for(lock, std::chrono::milliseconds(t.ms), changed);
    }

private:
    std::atomic<T> value_{0};
    semaphore* on_change_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace kor
