/*
 * Wraps one ft245 bridge with two buffers. Bridge transfers, opening and closing are serialised
 * under the write mutex, and parser access under the read mutex. dump_to_buffer fills the buffer
 * that write_ points at. swap_buffers then exchanges the pointers, so the parser sees those bytes
 * while the next transfer fills the other buffer. Methods taking both mutexes take the write mutex
 * first.
 */
#include "hw/drivers/ftdi-d3xx/usb_group.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace d3xx {

usb_group_t::usb_group_t(uint64_t capacity) {
    // Both buffers are reserved because swapping exchanges their roles.
    buffers_[0].reserve(capacity);
    buffers_[1].reserve(capacity);
}

err usb_group_t::open_bridge(const std::string& serial, const std::string& description, uint16_t timeout,
                             std::optional<uint32_t> location) {
    kor::lock_guard lock(write_mutex_);
    // Holding the write side makes an open wait for any transfer in flight.
    return bridge_.open(serial, description, timeout, location);
}

void usb_group_t::close_bridge() {
    kor::lock_guard lock(write_mutex_);
    bridge_.close();
}

err usb_group_t::write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout) {
    kor::lock_guard lock(write_mutex_);
    return bridge_.write(data, written, timeout);
}

void usb_group_t::swap_buffers() {
    kor::lock_guard write_lock(write_mutex_);
    kor::lock_guard read_lock(read_mutex_);
    // Only the pointers move: no bytes are copied.
    std::swap(write_, read_);
}

uint64_t usb_group_t::capacity() {
    kor::lock_guard lock(read_mutex_);
    return read_->capacity();
}

err usb_group_t::dump_to_buffer(uint64_t size, uint32_t timeout_ms) {
    return dump_to_buffer(bridge_, size, timeout_ms);
}

err usb_group_t::dump_to_buffer(ft245& bridge, uint64_t size, uint32_t timeout_ms) {
    // Timeouts above the pipe's 16-bit range saturate: 70000 ms becomes 65535 ms.
    const auto timeout = uint16_t(std::min<uint32_t>(timeout_ms, std::numeric_limits<uint16_t>::max()));
    kor::lock_guard lock(write_mutex_);
    // The write side is held even for another bridge, because the target is this group's write
    // buffer.
    return bridge.read(*write_, size, timeout);
}

std::vector<uint8_t> usb_group_t::get_write_buffer() {
    kor::lock_guard lock(write_mutex_);
    // The copy converts to a vector with the standard allocator.
    return std::vector<uint8_t>(write_->begin(), write_->end());
}

std::vector<uint8_t> usb_group_t::get_read_buffer() {
    kor::lock_guard lock(read_mutex_);
    return std::vector<uint8_t>(read_->begin(), read_->end());
}

void usb_group_t::clear_write_buffer() {
    kor::lock_guard lock(write_mutex_);
    write_->clear();
}

void usb_group_t::clear_buffers() {
    kor::lock_guard write_lock(write_mutex_);
    kor::lock_guard read_lock(read_mutex_);
    write_->clear();
    read_->clear();
}

}  // namespace d3xx
