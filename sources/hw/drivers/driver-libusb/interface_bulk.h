#pragma once
// One bulk interface of the opened device: its number and its two endpoint
// addresses, and single transfers on them under the handle manager's locks.
#include <cstdint>
#include <optional>
#include <span>

#include "hw/drivers/driver-libusb/driver.h"

namespace libusb {

struct transfer_result {
    int32_t status = 0;           // 0, LIBUSB_ERROR_TIMEOUT or LIBUSB_ERROR_OTHER
    std::size_t transferred = 0;  // bytes actually moved (also on a time-out); may be short
    uint64_t generation = 0;      // of the handle the transfer ran on (handle_manager)
};

class interface_bulk {
public:
    explicit interface_bulk(driver& owner, uint8_t number = 2, uint8_t ep_out = 0x04, uint8_t ep_in = 0x84);

    driver& owner() const { return driver_; }
    handle_manager& handles() const { return handles_; }
    uint8_t number() const { return number_; }
    uint8_t ep_out() const { return ep_out_; }
    uint8_t ep_in() const { return ep_in_; }

    // One OUT (send) or IN (receive) transfer, under the send or receive
    // mutex, claiming the interface first if needed. Nothing happens (empty
    // result) when no handle is held. LIBUSB_ERROR_TIMEOUT and
    // LIBUSB_ERROR_OTHER are reported in the result; every other negative
    // status throws libusb::exception (an I/O error also forgets the handle).
    // Either may move fewer bytes than asked: the result says how many. With
    // `generation`, nothing happens either unless the handle is still the
    // one of that generation (the rest of a message goes to no other
    // connection than its start).
    std::optional<transfer_result> send(std::span<const uint8_t> data, unsigned timeout_ms,
                                        std::optional<uint64_t> generation = std::nullopt)
        EXCLUDES(handles_.send_mutex);
    std::optional<transfer_result> receive(std::span<uint8_t> buffer, unsigned timeout_ms)
        EXCLUDES(handles_.recv_mutex);

private:
    // The caller holds the transfer mutex of the direction (send or receive).
    std::optional<transfer_result> transfer(uint8_t ep, uint8_t* data, std::size_t size, unsigned timeout_ms,
                                            std::optional<uint64_t> generation);

    driver& driver_;
    handle_manager& handles_;
    uint8_t number_;
    uint8_t ep_out_;
    uint8_t ep_in_;
};

}  // namespace libusb
