#pragma once
// Clang thread-safety annotations, and a mutex and scoped locks that carry
// them, so that `-Wthread-safety` checks which lock guards which data. With
// other compilers the annotations expand to nothing.
#include <mutex>

#if defined(__clang__)
#define KOR_TSA(x) __attribute__((x))
#else
#define KOR_TSA(x)
#endif

#define CAPABILITY(x) KOR_TSA(capability(x))
#define SCOPED_CAPABILITY KOR_TSA(scoped_lockable)
#define GUARDED_BY(x) KOR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KOR_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KOR_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KOR_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KOR_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KOR_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KOR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KOR_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KOR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KOR_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KOR_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KOR_TSA(no_thread_safety_analysis)

namespace kor {

// std::mutex with the capability attribute.
class CAPABILITY("mutex") mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For std::condition_variable waits: the caller holds this mutex.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Scoped lock of any annotated lockable (kor::mutex, kor::timed_mutex).
template <class Mutex>
class SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~lock_guard() RELEASE() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Mutex& m_;
};

// Scoped lock of a kor::mutex that a std::condition_variable can wait on:
// `cv.wait(lock.native(), pred)`. The analysis sees the mutex held for the
// whole scope, which is what the waiting code may assume when it runs.
class SCOPED_CAPABILITY unique_lock {
public:
    explicit unique_lock(mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~unique_lock() RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kor
