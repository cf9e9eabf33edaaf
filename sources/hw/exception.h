#pragma once
// Failure of the instrument layers, carrying a hardware error code n that the
// exported interface reports as 1000 + n.
#include <cstdint>
#include <exception>
#include <mutex>

namespace hw {

enum error_code : int32_t {
    not_supported = 1,
    device_not_open = 2,
    device_not_found = 3,
    invalid_serial = 4,
    invalid_config = 5,
    invalid_argument = 6,
    busy = 7,
    aborted = 8,
    power_failure = 9,
    pll_failure = 10,
    flush_timeout = 11,
    not_responding = 12,
    no_data = 13,
    firmware_error = 14,
    firm_updt_failed = 15,
    data_not_aligned = 16,
    hardware_fault = 100,
    unknown = 999,
};

// The code is guarded by a mutex because the exception may be rethrown and
// read on another thread than the one that threw it (the core's exception slot).
class exception : public std::exception {
public:
    explicit exception(int32_t code) : code_(code) {}
    exception(const exception& other) : std::exception(other), code_(other.code()) {}
    exception& operator=(const exception& other) {
        if (this != &other) {
            const int32_t c = other.code();
            std::lock_guard lock(mutex_);
            code_ = c;
        }
        return *this;
    }

    int32_t code() const {
        std::lock_guard lock(mutex_);
        return code_;
    }
    const char* what() const noexcept override { return "Hardware Error"; }

private:
    mutable std::mutex mutex_;
    int32_t code_;
};

}  // namespace hw
