#pragma once
// The one frame every exported function runs its body in: the body runs on
// the caller's thread; a normal return gives OK and any exception becomes an
// error code here, so none crosses the exported interface.
#include <exception>
#include <string>
#include <utility>

#include "orvel_api.h"

namespace api_utils {

// Code for an exception: hw::exception n -> 1000 + n, libusb::exception e ->
// 2000 - e, d3xx::exception s -> 3000 + s, anything else UNKNOWN_ERROR.
ihwapi_err_code_t error_code_of(std::exception_ptr e) noexcept;

// One line for the log and the caller's last-error text: the code, its name
// and the message naming the failed operation, e.g.
// "1012 NOT_RESPONDING: no acknowledgement from endpoint 1 (configuration) after 2
// sends of 500 ms".
std::string describe_error(std::exception_ptr e);

template <typename Body>
ihwapi_err_code_t call(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return OK;
    } catch (...) {
        return error_code_of(std::current_exception());
    }
}

}  // namespace api_utils
