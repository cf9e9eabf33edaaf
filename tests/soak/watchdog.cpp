/*
 * Watches blocking steps from a background thread. Each scope records a deadline in open_ under
 * mutex_ and removes it when it ends. run checks about once a second for a step past its deadline,
 * builds a message under the lock, hands it to on_hang after releasing the lock, and ends the
 * process.
 */
#include "watchdog.h"

#include <unistd.h>

#include <utility>

namespace soak {

watchdog::watchdog(std::chrono::seconds bound, std::function<void(const std::string&)> on_hang)
    : bound_(bound), on_hang_(std::move(on_hang)), thread_([this] { run(); }) {}

watchdog::~watchdog() {
    {
        kor::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// The deadline is fixed before the lock is taken. Ids come from a counter, so two steps with the
// same name stay distinct, and the map keeps them in opening order.
watchdog::scope::scope(watchdog& w, std::string what, std::chrono::seconds extra) : w_(w) {
    const auto deadline = std::chrono::steady_clock::now() + w_.bound_ + extra;
    kor::lock_guard lock(w_.mutex_);
    id_ = w_.next_id_++;
    w_.open_.emplace(id_, step{std::move(what), deadline});
}

watchdog::scope::~scope() {
    kor::lock_guard lock(w_.mutex_);
    w_.open_.erase(id_);
}

const watchdog::step* watchdog::overdue(std::chrono::steady_clock::time_point now) const {
    for (const auto& [id, s] : open_)
        if (now > s.deadline) return &s;
    return nullptr;
}

void watchdog::run() {
    std::string message;
    {
        kor::unique_lock lock(mutex_);
        for (;;) {
            // Also wakes on the destructor's notify. An overrun is noticed up to about a second
            // after its deadline.
            wake_.wait_for(lock.native(), std::chrono::seconds(1));
            if (stop_) return;
            if (const step* s = overdue(std::chrono::steady_clock::now())) {
                message =
                    "hang: " + s->what + " has not returned in time (bound " + std::to_string(bound_.count()) + " s)";
                break;
            }
        }
    }
    // on_hang runs without mutex_, so other threads can still open and close scopes while the
    // table prints; _exit then skips every destructor.
    on_hang_(message);
    // Nothing else may run on: the hung call holds what it holds.
    _exit(3);
}

}  // namespace soak
