#pragma once
// Bounded counting semaphore with finite and infinite waits. A notify on a
// full semaphore is lost, so a maximum of 1 behaves like an event flag.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kor_cpp/utils/timeout.h"

namespace kor {

class semaphore {
public:
    explicit semaphore(int32_t count = 0, int32_t max_count = 1);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Takes one count; false when the time-out passes first (a finite wait
    // gives up also when the semaphore's own lock cannot be had in time).
    bool wait(timeout t);
    // Adds one count (saturating at the maximum) and wakes every waiter.
    void notify();
    // Forgets any pending count.
    void clear();
    int32_t count() const;
    int32_t max_count() const { return max_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int32_t count_;
    const int32_t max_;
};

}  // namespace kor
