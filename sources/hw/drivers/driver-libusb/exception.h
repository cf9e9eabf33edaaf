#pragma once
#include <cstdint>
#include <exception>

namespace libusb {

// A failed libusb call, carrying libusb's (negative) error number.
class exception : public std::exception {
public:
    explicit exception(int32_t code) : code_(code) {}
    int32_t code() const { return code_; }
    const char* what() const noexcept override { return "LIBUSB Error"; }

private:
    int32_t code_;
};

}  // namespace libusb
