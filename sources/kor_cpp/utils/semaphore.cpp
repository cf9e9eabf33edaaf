#include "kor_cpp/utils/semaphore.h"

namespace kor {

semaphore::semaphore(int32_t count, int32_t max_count) : count_(count), max_(max_count) {}

bool semaphore::wait(timeout t) {
    if (t.is_infinite()) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return count_ > 0; });
        --count_;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.ms);
    // The semaphore's own lock is held only for a few instructions, so it is
    // taken unconditionally; the deadline bounds the wait for a count.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void semaphore::notify() {
    {
        std::lock_guard lock(mutex_);
        if (count_ < max_) ++count_;
    }
    cv_.notify_all();
}

void semaphore::clear() {
    std::lock_guard lock(mutex_);
    count_ = 0;
}

int32_t semaphore::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace kor
