/*
 * Keeps distinct values in insertion order in a vector and takes the mutex in every call; lookups
 * are linear scans, and copies read the source through snapshot() under the source's own lock.
 */
#pragma once
// A small set kept as a vector under a mutex.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kor {

template <typename T>
class unique_list {
public:
    unique_list() = default;
    unique_list(const unique_list& other) : items_(other.snapshot()) {}
    unique_list& operator=(const unique_list& other) {
        if (this != &other) {
            // The copy is made before this mutex is taken, so the two locks are never held
            // together and two lists assigned to each other from two threads cannot deadlock.
            auto copy = other.snapshot();
            std::lock_guard lock(mutex_);
            items_ = std::move(copy);
        }
        return *this;
    }

    // True when the value was added (it was not present yet).
    bool push_unique(const T& value) {
        std::lock_guard lock(mutex_);
        if (std::find(items_.begin(), items_.end(), value) != items_.end()) return false;
        items_.push_back(value);
        return true;
    }
    void remove_unique(const T& value) {
        std::lock_guard lock(mutex_);
        // Removes every equal element; an absent value leaves the list unchanged.
        std::erase(items_, value);
    }
    bool contains(const T& value) const {
        std::lock_guard lock(mutex_);
        return std::find(items_.begin(), items_.end(), value) != items_.end();
    }
    std::vector<T> snapshot() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

}  // namespace kor
