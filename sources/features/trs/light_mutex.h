#pragma once
// A small lock for very short critical sections on hot paths (one store step,
// one append). Taking it costs one atomic exchange and releasing it one
// release store, about half of what a std::mutex costs. A waiter spins
// briefly, then yields its time slice, so a holder that was preempted is not
// starved. It carries the capability attribute, so clang's thread-safety
// analysis checks the data it guards; lock it with kor::lock_guard.
#include <atomic>
#include <thread>

#include "kor_cpp/utils/thread_annotations.h"

namespace trs {

class CAPABILITY("mutex") light_mutex {
public:
    light_mutex() = default;
    light_mutex(const light_mutex&) = delete;
    light_mutex& operator=(const light_mutex&) = delete;

    void lock() noexcept ACQUIRE() {
        while (flag_.exchange(true, std::memory_order_acquire)) wait_until_unlocked();
    }
    bool try_lock() noexcept TRY_ACQUIRE(true) {
        return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept RELEASE() { flag_.store(false, std::memory_order_release); }

private:
    // Waits, without taking the lock, until it looks free.
    void wait_until_unlocked() const noexcept {
        for (int spins = 0; flag_.load(std::memory_order_relaxed); ++spins) {
            if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
    }

    std::atomic<bool> flag_{false};
};

}  // namespace trs
