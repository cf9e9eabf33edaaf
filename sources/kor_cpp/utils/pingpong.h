#pragma once
// Two buffers: the front one is filled while the back one is drained.
// Each side has its own mutex; swap() takes front then back.
#include <mutex>
#include <utility>

namespace kor {

template <typename T>
class pingpong_t {
public:
    T& front() { return *front_; }
    T& back() { return *back_; }
    std::mutex& front_mutex() { return front_mutex_; }
    std::mutex& back_mutex() { return back_mutex_; }

    void swap() {
        std::scoped_lock lock(front_mutex_, back_mutex_);
        std::swap(front_, back_);
    }

private:
    T a_{};
    T b_{};
    T* front_ = &a_;
    T* back_ = &b_;
    std::mutex front_mutex_;
    std::mutex back_mutex_;
};

}  // namespace kor
