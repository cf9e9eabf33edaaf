#pragma once
// One thread for the firmware timers of every instrument on the bench.
// Started with the bench, so that the threads a process holds do not change
// with the first timer; lives as long as the process (the bench is never
// destroyed, so no thread is left touching freed state at exit).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvel_virtual::detail {

class timer_service {
public:
    using clock = std::chrono::steady_clock;
    timer_service();
    // `owner` groups timers for cancel_owner. `fn` runs on the timer thread.
    uint64_t add(const void* owner, std::chrono::milliseconds delay, std::chrono::milliseconds period,
                 std::function<void()> fn);
    // After return the timer never runs again, and is not running (unless
    // called from inside the timer's own callback).
    void cancel(uint64_t id);
    // With `wait`, also waits until no timer of `owner` is running.
    void cancel_owner(const void* owner, bool wait);

private:
    struct entry {
        const void* owner;
        clock::time_point due;
        std::chrono::milliseconds period;
        std::function<void()> fn;
    };
    void run();
    void wait_not_running(std::unique_lock<std::mutex>& lock, uint64_t id);

    std::mutex m_;
    std::condition_variable cv_;
    std::map<uint64_t, entry> timers_;
    uint64_t next_id_ = 1;
    uint64_t running_ = 0;
    const void* running_owner_ = nullptr;
    std::thread::id thread_id_;  // set before any timer can run or be cancelled
};

}  // namespace orvel_virtual::detail
