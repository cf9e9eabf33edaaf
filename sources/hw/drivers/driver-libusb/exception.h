#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace libusb {

// A failed libusb call, carrying libusb's (negative) error number and a
// message naming the operation (which transfer, which endpoint).
class exception : public std::exception {
public:
    explicit exception(int32_t code, std::string message = {}) : code_(code), message_(std::move(message)) {}
    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return "LIBUSB Error"; }

private:
    int32_t code_;
    std::string message_;
};

}  // namespace libusb
