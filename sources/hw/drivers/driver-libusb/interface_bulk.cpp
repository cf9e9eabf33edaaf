#include "hw/drivers/driver-libusb/interface_bulk.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace libusb {

interface_bulk::interface_bulk(driver& owner, uint8_t number, uint8_t ep_out, uint8_t ep_in)
    : driver_(owner), handles_(owner.handles()), number_(number), ep_out_(ep_out), ep_in_(ep_in) {}

std::optional<transfer_result> interface_bulk::send(std::span<const uint8_t> data, unsigned timeout_ms,
                                                    std::optional<uint64_t> generation) {
    kor::lock_guard lock(handles_.send_mutex);
    // libusb does not write to an OUT buffer.
    return transfer(ep_out_, const_cast<uint8_t*>(data.data()), data.size(), timeout_ms, generation);
}

std::optional<transfer_result> interface_bulk::receive(std::span<uint8_t> buffer, unsigned timeout_ms) {
    kor::lock_guard lock(handles_.recv_mutex);
    return transfer(ep_in_, buffer.data(), buffer.size(), timeout_ms, std::nullopt);
}

std::optional<transfer_result> interface_bulk::transfer(uint8_t ep, uint8_t* data, std::size_t size,
                                                        unsigned timeout_ms, std::optional<uint64_t> generation) {
    // The handle cannot be closed while this direction's mutex is held; it
    // may be forgotten by the other direction's I/O error, and then stays
    // valid until the next close.
    const handle_manager::current_t now = handles_.current();
    libusb_device_handle* h = now.handle;
    if (h == nullptr || (generation && *generation != now.generation)) return std::nullopt;
    handles_.claim(h, number_);
    const int length = int(std::min<std::size_t>(size, INT_MAX));
    int transferred = 0;
    const int rc = libusb_bulk_transfer(h, ep, data, length, &transferred, timeout_ms);
    if (rc < 0 && rc != LIBUSB_ERROR_TIMEOUT && rc != LIBUSB_ERROR_OTHER) {
        char name[8];
        std::snprintf(name, sizeof name, "0x%02X", unsigned(ep));
        handles_.raise(rc, std::string("bulk ") + ((ep & 0x80) != 0 ? "IN transfer from" : "OUT transfer to") +
                               " endpoint " + name + " of interface " + std::to_string(number_));
    }
    transfer_result r;
    r.status = rc < 0 ? rc : 0;
    r.generation = now.generation;
    // Never trust a count beyond the buffer.
    r.transferred = std::size_t(std::clamp(transferred, 0, length));
    return r;
}

}  // namespace libusb
