#pragma once
// Bounded FIFO of objects shared by producers and one consumer. Producers
// wait for a free slot, the consumer for a queued object, both with time-outs.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace kor {

template <typename T>
class objqueue {
public:
    explicit objqueue(int32_t capacity) : free_slots_(capacity, capacity), queued_(0, capacity) {}

    // False when no slot frees up within the time-out; nothing is queued then.
    bool push(T item, timeout t) {
        if (!free_slots_.wait(t)) return false;
        {
            kor::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        queued_.notify();
        return true;
    }

    // The oldest object, or nothing when none arrives within the time-out.
    std::optional<T> pop(timeout t) {
        if (!queued_.wait(t)) return std::nullopt;
        std::optional<T> item;
        {
            kor::lock_guard lock(mutex_);
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        free_slots_.notify();
        return item;
    }

    // Drops every queued object and gives their slots back.
    void clear() {
        while (pop(timeout(0))) {
        }
    }

    std::size_t size() const {
        kor::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable kor::mutex mutex_;
    std::deque<T> items_ GUARDED_BY(mutex_);
    semaphore free_slots_;
    semaphore queued_;
};

}  // namespace kor
