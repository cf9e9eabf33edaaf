#pragma once
// A small lock for very short critical sections on hot paths (one store step,
// one append). Taking it costs one atomic exchange and releasing it a plain
// store, about half of what a std::mutex costs. A waiter spins briefly, then
// yields its time slice, so a holder that was preempted is not starved.
#include <atomic>
#include <thread>

namespace trs {

class light_mutex {
public:
    light_mutex() = default;
    light_mutex(const light_mutex&) = delete;
    light_mutex& operator=(const light_mutex&) = delete;

    void lock() noexcept {
        while (flag_.exchange(true, std::memory_order_acquire)) wait_free();
    }
    bool try_lock() noexcept {
        return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    void wait_free() const noexcept {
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
