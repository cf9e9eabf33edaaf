#pragma once
// What a call threw: the hardware error code and message, for tests that
// compare failures in tables.
#include <functional>
#include <string>

#include "hw/exception.h"

namespace test_support {

// The hw::exception code `f` threw, or 0 when it returned normally. Other
// exceptions pass through.
inline int32_t code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const hw::exception& e) {
        return e.code();
    }
    return 0;
}

// The message of the exception of type E that `f` threw, or "" when it
// returned normally. E has a message() (hw::, libusb:: or d3xx::exception).
template <class E = hw::exception>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return {};
}

}  // namespace test_support
