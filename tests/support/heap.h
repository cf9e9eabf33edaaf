#pragma once
// Test objects that hold mutexes live on the heap: a std::mutex ends without
// telling ThreadSanitizer, so two objects reusing one stack slot in
// successive tests would look like one mutex taken in both orders.
#include <memory>
#include <utility>

namespace test_support {

template <class T>
class heap {
public:
    template <class... A>
    explicit heap(A&&... a) : p_(std::make_unique<T>(std::forward<A>(a)...)) {}
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    operator T&() const { return *p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace test_support
