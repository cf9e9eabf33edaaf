#pragma once
// Failure of the instrument layers, carrying a hardware error code n that the
// exported interface reports as 1000 + n, and a message naming what failed
// (which endpoint, which bridge, which group) for the log and the caller's
// last-error text.
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "orvel_api.h"

namespace hw {

#define ORVEL_HW_ERROR_ENTRY_(api_name, lib_name, n) lib_name = n,
enum error_code : int32_t { ORVEL_HW_ERROR_LIST(ORVEL_HW_ERROR_ENTRY_) };
#undef ORVEL_HW_ERROR_ENTRY_

// Name of a hardware code ("NOT_RESPONDING"), or "hardware error n".
std::string error_name(int32_t code);

// The code is guarded by a mutex because the exception may be rethrown and
// read on another thread than the one that threw it (the core's exception
// slot). what() keeps the fixed text every caller compares against; message()
// says what failed.
class exception : public std::exception {
public:
    explicit exception(int32_t code, std::string message = {}) : code_(code), message_(std::move(message)) {}
    exception(const exception& other) : std::exception(other), code_(other.code()), message_(other.message()) {}
    exception& operator=(const exception& other) {
        if (this != &other) {
            const int32_t c = other.code();
            std::string m = other.message();
            std::lock_guard lock(mutex_);
            code_ = c;
            message_ = std::move(m);
        }
        return *this;
    }

    int32_t code() const {
        std::lock_guard lock(mutex_);
        return code_;
    }
    // "what failed: NAME (code n)", or the code's name when nothing was said.
    std::string message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }
    const char* what() const noexcept override { return "Hardware Error"; }

private:
    mutable std::mutex mutex_;
    int32_t code_;
    std::string message_;
};

}  // namespace hw
