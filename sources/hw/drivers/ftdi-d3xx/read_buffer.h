#pragma once
// The bytes of a bridge read. Growing it leaves the new bytes uninitialised:
// the read overwrites them and the buffer is then cut to what arrived, so no
// byte of it is ever read before it is written. Zeroing up to 16 MB before
// every read cost more than the bridge's copy itself.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace d3xx {

template <typename T>
struct default_init_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U>;
    };
    using std::allocator<T>::allocator;
    // Without arguments: default-initialise (for bytes, leave as they are).
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using read_buffer = std::vector<uint8_t, default_init_allocator<uint8_t>>;

}  // namespace d3xx
