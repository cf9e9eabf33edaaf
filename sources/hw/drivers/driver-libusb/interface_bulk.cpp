#include "hw/drivers/driver-libusb/interface_bulk.h"

#include <libusb.h>

#include <algorithm>
#include <climits>

namespace libusb {

interface_bulk::interface_bulk(driver& owner, uint8_t number, uint8_t ep_out, uint8_t ep_in)
    : driver_(owner), handles_(owner.handles()), number_(number), ep_out_(ep_out), ep_in_(ep_in) {}

std::optional<transfer_result> interface_bulk::send(std::span<const uint8_t> data, unsigned timeout_ms) {
    // libusb does not write to an OUT buffer.
    return transfer(handles_.send_mutex, ep_out_, const_cast<uint8_t*>(data.data()), data.size(), timeout_ms);
}

std::optional<transfer_result> interface_bulk::receive(std::span<uint8_t> buffer, unsigned timeout_ms) {
    return transfer(handles_.recv_mutex, ep_in_, buffer.data(), buffer.size(), timeout_ms);
}

std::optional<transfer_result> interface_bulk::transfer(std::mutex& m, uint8_t ep, uint8_t* data, std::size_t size,
                                                        unsigned timeout_ms) {
    std::lock_guard lock(m);
    libusb_device_handle* h = handles_.peek();
    if (h == nullptr) return std::nullopt;
    handles_.claim(h, number_);
    const int length = int(std::min<std::size_t>(size, INT_MAX));
    int transferred = 0;
    const int rc = libusb_bulk_transfer(h, ep, data, length, &transferred, timeout_ms);
    if (rc < 0 && rc != LIBUSB_ERROR_TIMEOUT && rc != LIBUSB_ERROR_OTHER) handles_.raise(rc);
    transfer_result r;
    r.status = rc < 0 ? rc : 0;
    // Never trust a count beyond the buffer.
    r.transferred = std::size_t(std::clamp(transferred, 0, length));
    return r;
}

}  // namespace libusb
