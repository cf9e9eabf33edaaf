#pragma once
// One captured exception, stored by a failing worker thread and read (and
// rethrown) later by another thread.
//
// The exception object is shared through std::exception_ptr, whose reference
// count lives in the C++ runtime where ThreadSanitizer cannot see it: a reader
// that keeps a copy while a worker replaces the stored one looks like a read
// racing with a free. Readers on other threads therefore use inspect(), which
// touches the object only under the lock.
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
    // Calls `fn` with the stored exception (null when none) under the lock
    // and returns its result; `fn` must not keep the pointer.
    template <typename F>
    auto inspect(F&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(stored_);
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
