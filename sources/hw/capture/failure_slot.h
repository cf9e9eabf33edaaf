#pragma once
// The first failure of a capture's store writes. A batch that the stores
// refuse is lost; the slot keeps the first such failure until it is cleared,
// so that the capture can fail with it instead of losing data silently.
//
// Threading: recorded from the groups' batch workers (and by a group holding
// its hand-over lock), read and cleared from the capture thread; guarded by
// its own mutex, under which no other lock is taken.
#include <exception>

#include "kor_cpp/utils/thread_annotations.h"

namespace hw::capture {

template <typename Record>
class group_t;

class failure_slot {
public:
    // Keeps `failure` unless an earlier one is kept.
    void record(std::exception_ptr failure) EXCLUDES(mutex_) {
        kor::lock_guard lock(mutex_);
        if (!first_) first_ = std::move(failure);
    }
    std::exception_ptr first() const EXCLUDES(mutex_) {
        kor::lock_guard lock(mutex_);
        return first_;
    }
    void clear() EXCLUDES(mutex_) {
        kor::lock_guard lock(mutex_);
        first_ = nullptr;
    }

private:
    template <typename Record>
    friend class group_t;  // orders its lock before this one

    mutable kor::mutex mutex_;
    std::exception_ptr first_ GUARDED_BY(mutex_);
};

}  // namespace hw::capture
