#pragma once
// One channel group's USB3 bridge with a double buffer: the USB reader fills
// the write buffer while the parser works on the read buffer; swap_buffers
// exchanges the two roles.
//
// Threading: the reader side takes only the write-side mutex, the parser
// only the read-side mutex; swap_buffers takes both, write side first.
#include <cstdint>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/drivers/ftdi-d3xx/ft245.h"

namespace d3xx {

class usb_group_t {
public:
    // Reserves `capacity` bytes in both buffers; std::bad_alloc propagates.
    explicit usb_group_t(uint64_t capacity);
    ~usb_group_t() = default;  // the bridge closes its handle
    usb_group_t(const usb_group_t&) = delete;
    usb_group_t& operator=(const usb_group_t&) = delete;

    ft245& bridge() { return bridge_; }
    // Closes the bridge once no read is in flight; later reads fail with 3
    // (device not opened) while the buffers stay valid.
    void close_bridge();

    void swap_buffers();
    // Reserved capacity of the read buffer.
    uint64_t capacity();

    // Reads up to `size` bytes from the group's own bridge (or `bridge`) into
    // the write buffer, which then holds exactly the bytes received.
    err dump_to_buffer(uint64_t size, uint32_t timeout_ms);
    err dump_to_buffer(ft245& bridge, uint64_t size, uint32_t timeout_ms);

    // Copies of the buffers.
    std::vector<uint8_t> get_write_buffer();
    std::vector<uint8_t> get_read_buffer();
    // Calls `f` with a view of the read buffer, without copying it, under the
    // read-side mutex; returns what `f` returns. The view is valid only
    // during the call.
    template <typename F>
    std::invoke_result_t<F, std::span<const uint8_t>> with_read_buffer(F&& f) {
        std::lock_guard lock(read_mutex_);
        return std::forward<F>(f)(std::span<const uint8_t>(*read_));
    }

    // Empties the write buffer, keeping its capacity.
    void clear_write_buffer();

private:
    ft245 bridge_;
    std::mutex read_mutex_;
    std::mutex write_mutex_;
    std::vector<uint8_t> buffers_[2];
    std::vector<uint8_t>* write_ = &buffers_[0];
    std::vector<uint8_t>* read_ = &buffers_[1];
};

}  // namespace d3xx
