#pragma once
// A timed mutex (TimedLockable) built on a plain mutex and a condition
// variable. Used instead of std::timed_mutex because the latter's deadline
// lock is invisible to ThreadSanitizer, which then reports every unlock.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kor_cpp/utils/thread_annotations.h"

namespace kor {

class CAPABILITY("mutex") timed_mutex {
public:
    timed_mutex() = default;
    timed_mutex(const timed_mutex&) = delete;
    timed_mutex& operator=(const timed_mutex&) = delete;

    void lock() ACQUIRE() {
        std::unique_lock g(mutex_);
        released_.wait(g, [this] { return !locked_; });
        locked_ = true;
    }
    bool try_lock() TRY_ACQUIRE(true) {
        std::lock_guard g(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
        std::unique_lock g(mutex_);
        if (!released_.wait_until(g, deadline, [this] { return !locked_; })) return false;
        locked_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) TRY_ACQUIRE(true) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    void unlock() RELEASE() {
        {
            std::lock_guard g(mutex_);
            locked_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool locked_ = false;
};

}  // namespace kor
