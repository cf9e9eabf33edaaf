/*
 * Runs every registered callback on one detached thread. add stores an entry under a rising id and
 * wakes the thread; run keeps picking the earliest due entry, sleeps until it is due, then calls
 * its function with the mutex released. running_ and running_owner_ record what is executing, so
 * cancel and cancel_owner can wait on the same mutex and condition variable until that callback
 * returns. Calls made from the timer thread itself skip that wait, since it would never end there.
 */
#include "model/timer_service.h"

#include <pthread.h>

#include <algorithm>

namespace orvel_virtual::detail {

timer_service::timer_service() {
    std::thread t([this] { run(); });
    // Read before detach, after which t no longer carries the thread's id.
    thread_id_ = t.get_id();
    t.detach();
}

uint64_t timer_service::add(const void* owner, std::chrono::milliseconds delay, std::chrono::milliseconds period,
                            std::function<void()> fn) {
    std::lock_guard lock(m_);
    const uint64_t id = next_id_++;
    timers_.emplace(id, entry{owner, clock::now() + delay, period, std::move(fn)});
    cv_.notify_all();
    return id;
}

void timer_service::wait_not_running(std::unique_lock<std::mutex>& lock, uint64_t id) {
    if (std::this_thread::get_id() == thread_id_) return;
    cv_.wait(lock, [&] { return running_ != id; });
}

void timer_service::cancel(uint64_t id) {
    std::unique_lock lock(m_);
    timers_.erase(id);
    wait_not_running(lock, id);
}

void timer_service::cancel_owner(const void* owner, bool wait) {
    std::unique_lock lock(m_);
    std::erase_if(timers_, [&](const auto& kv) { return kv.second.owner == owner; });
    if (!wait || std::this_thread::get_id() == thread_id_) return;
    // running_ is 0 while nothing runs, so the wait ends as soon as no callback is running or the
    // running one belongs to another owner.
    cv_.wait(lock, [&] { return running_ == 0 || running_owner_ != owner; });
}

void timer_service::run() {
    pthread_setname_np(pthread_self(), "virtual-timers");
    std::unique_lock lock(m_);
    for (;;) {
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto next = timers_.begin();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due < next->second.due) next = it;
        // A copy: the entry may be erased while this thread waits.
        const clock::time_point due = next->second.due;
        if (clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        const uint64_t id = next->first;
        running_ = id;
        running_owner_ = next->second.owner;
        // fn is copied because, once the lock is released, cancel may erase the entry or the
        // reschedule below may change it.
        std::function<void()> fn = next->second.fn;
        if (next->second.period.count() > 0) {
            // A periodic timer that fell behind does not fire in a burst.
            next->second.due = std::max(next->second.due + next->second.period, clock::now());
        } else
            timers_.erase(next);
        lock.unlock();
        fn();
        lock.lock();
        running_ = 0;
        running_owner_ = nullptr;
        cv_.notify_all();
    }
}

}  // namespace orvel_virtual::detail
