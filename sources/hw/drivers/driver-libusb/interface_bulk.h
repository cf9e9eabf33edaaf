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
    std::size_t transferred = 0;  // bytes actually moved (also on a time-out)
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
    std::optional<transfer_result> send(std::span<const uint8_t> data, unsigned timeout_ms);
    std::optional<transfer_result> receive(std::span<uint8_t> buffer, unsigned timeout_ms);

private:
    std::optional<transfer_result> transfer(std::mutex& m, uint8_t ep, uint8_t* data, std::size_t size,
                                            unsigned timeout_ms);

    driver& driver_;
    handle_manager& handles_;
    uint8_t number_;
    uint8_t ep_out_;
    uint8_t ep_in_;
};

}  // namespace libusb
