#pragma once
// A firmware version (major, minor, third) under its own mutex.
#include <mutex>
#include <tuple>

namespace kor {

template <typename T>
class version {
public:
    struct value_t {
        T major = 0;
        T minor = 0;
        T third = 0;
        // Ordered major first, then minor, then third.
        auto operator<=>(const value_t&) const = default;
    };

    void set(T major, T minor, T third = 0) {
        std::lock_guard lock(mutex_);
        value_ = {major, minor, third};
    }
    value_t get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    value_t value_;
};

}  // namespace kor
