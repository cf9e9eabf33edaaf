#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace d3xx {

// D3XX status numbering: 0 success, 2 device not found, 3 device not opened,
// other values as the library reports them.
using err = uint8_t;

// A failed bridge call, carrying the D3XX status and a message naming the
// operation (which bridge, which pipe).
class exception : public std::exception {
public:
    explicit exception(err status, std::string message = {}) : status_(status), message_(std::move(message)) {}
    err status() const { return status_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return "FTDI-D3XX Error"; }

private:
    err status_;
    std::string message_;
};

}  // namespace d3xx
