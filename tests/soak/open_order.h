#pragma once
// Opens in bus order. Every instrument's USB3 bridges carry the same serial
// numbers, and the library opens the first bridge of the D3XX list that no
// handle holds; so an instrument gets its own bridges only when every
// instrument listed before it is held open at that moment. The workers of a
// cycle attach their instruments in worker order and open in turn: worker k
// opens once workers 0 .. k-1 have opened (or given up), and no worker lets
// its instrument go before every worker has had its turn.
//
// Threading: any thread may wait or pass; the turn is guarded by the mutex.
#include <chrono>
#include <condition_variable>

#include "kor_cpp/utils/thread_annotations.h"

namespace soak {

class open_order {
public:
    // Waits until it is worker k's turn (k = the number of workers: until
    // every worker has had its turn); false when `bound` passes first.
    bool wait_turn(unsigned k, std::chrono::seconds bound) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        kor::unique_lock lock(mutex_);
        while (next_ < k)
            if (turned_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return next_ >= k;
        return true;
    }
    // Worker k is done opening, whether it succeeded or not.
    void pass(unsigned k) EXCLUDES(mutex_) {
        {
            kor::lock_guard lock(mutex_);
            if (next_ <= k) next_ = k + 1;
        }
        turned_.notify_all();
    }

private:
    kor::mutex mutex_;
    std::condition_variable turned_;
    unsigned next_ GUARDED_BY(mutex_) = 0;
};

}  // namespace soak
