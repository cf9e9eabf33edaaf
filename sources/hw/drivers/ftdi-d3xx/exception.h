#pragma once
#include <cstdint>
#include <exception>

namespace d3xx {

// D3XX status numbering: 0 success, 2 device not found, 3 device not opened,
// other values as the library reports them.
using err = uint8_t;

class exception : public std::exception {
public:
    explicit exception(err status) : status_(status) {}
    err status() const { return status_; }
    const char* what() const noexcept override { return "FTDI-D3XX Error"; }

private:
    err status_;
};

}  // namespace d3xx
