#pragma once
// One channel group's USB3 bridge with a double buffer: the USB reader fills
// the write buffer while the parser works on the read buffer; swap_buffers
// exchanges the two roles.
//
// Threading: the write side (the USB side) serialises everything that moves
// bytes through the bridge: reads into the write buffer, writes to the OUT
// pipe, and opening and closing the bridge, so a close waits for a transfer
// in flight. The parser takes only the read side; swap_buffers takes both,
// write side first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/drivers/ftdi-d3xx/ft245.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace d3xx {

class usb_group_t {
public:
    // Reserves `capacity` bytes in both buffers; std::bad_alloc propagates.
    explicit usb_group_t(uint64_t capacity);
    ~usb_group_t() = default;  // the bridge closes its handle
    usb_group_t(const usb_group_t&) = delete;
    usb_group_t& operator=(const usb_group_t&) = delete;

    // The bridge, for queries (handle, is_open) and for reads through
    // dump_to_buffer(bridge, ...); transfers, opening and closing go through
    // the methods below, which hold the write side.
    ft245& bridge() { return bridge_; }
    err open_bridge(const std::string& serial, const std::string& description, uint16_t timeout = 0,
                    std::optional<uint32_t> location = {}) EXCLUDES(write_mutex_);
    // Closes the bridge once no transfer is in flight; later transfers fail
    // with 3 (device not opened) while the buffers stay valid.
    void close_bridge() EXCLUDES(write_mutex_);
    // Writes `data` to the bridge's OUT pipe (ft245::write) under the write
    // side, so that the bridge cannot be closed under it.
    err write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout) EXCLUDES(write_mutex_);

    void swap_buffers() EXCLUDES(write_mutex_, read_mutex_);
    // Reserved capacity of the read buffer.
    uint64_t capacity() EXCLUDES(read_mutex_);

    // Reads up to `size` bytes from the group's own bridge (or `bridge`) into
    // the write buffer, which then holds exactly the bytes received (a read
    // may end short).
    err dump_to_buffer(uint64_t size, uint32_t timeout_ms) EXCLUDES(write_mutex_);
    err dump_to_buffer(ft245& bridge, uint64_t size, uint32_t timeout_ms) EXCLUDES(write_mutex_);

    // Copies of the buffers.
    std::vector<uint8_t> get_write_buffer() EXCLUDES(write_mutex_);
    std::vector<uint8_t> get_read_buffer() EXCLUDES(read_mutex_);
    // Calls `f` with a view of the read buffer, without copying it, under the
    // read-side mutex; returns what `f` returns. The view is valid only
    // during the call.
    template <typename F>
    std::invoke_result_t<F, std::span<const uint8_t>> with_read_buffer(F&& f) EXCLUDES(read_mutex_) {
        kor::lock_guard lock(read_mutex_);
        return std::forward<F>(f)(std::span<const uint8_t>(*read_));
    }

    // Empties the write buffer, keeping its capacity.
    void clear_write_buffer() EXCLUDES(write_mutex_);
    // Empties both buffers, keeping their capacity: what an earlier user read
    // (and perhaps never parsed) is not taken for new data.
    void clear_buffers() EXCLUDES(write_mutex_, read_mutex_);

private:
    ft245 bridge_;
    kor::mutex write_mutex_ ACQUIRED_BEFORE(read_mutex_);
    kor::mutex read_mutex_;
    read_buffer buffers_[2];
    // Each role points at one of buffers_; swap_buffers exchanges them while
    // holding both sides.
    read_buffer* write_ GUARDED_BY(write_mutex_) PT_GUARDED_BY(write_mutex_) = &buffers_[0];
    read_buffer* read_ GUARDED_BY(read_mutex_) PT_GUARDED_BY(read_mutex_) = &buffers_[1];
};

}  // namespace d3xx
