#pragma once
// One captured exception, stored by a failing worker thread and read (and
// rethrown) later by another thread.
#include <exception>
#include <mutex>

namespace kor {

class thread_exception {
public:
    // Call inside a catch block: keeps the exception being handled, replacing
    // any earlier one.
    void capture_exception() {
        std::lock_guard lock(mutex_);
        stored_ = std::current_exception();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        stored_ = nullptr;
    }
    std::exception_ptr get() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void rethrow_if_any() const {
        if (auto e = get()) std::rethrow_exception(e);
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr stored_;
};

}  // namespace kor
