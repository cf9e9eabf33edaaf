#include "hw/drivers/driver-libusb/internal/handle.h"

#include <algorithm>

#include "hw/drivers/driver-libusb/exception.h"
#include "kor_cpp/utils/contract.h"

namespace libusb {

handle_manager::~handle_manager() { close_all(); }

libusb_device_handle* handle_manager::get() const {
    libusb_device_handle* h = handle_.load();
    KOR_CONTRACT(h != nullptr);
    return h;
}

void handle_manager::adopt(libusb_device_handle* h, const device& identity) {
    close_all();
    {
        std::lock_guard lock(identity_mutex_);
        identity_ = identity;
    }
    handle_.store(h);
}

void handle_manager::close_all() {
    std::vector<libusb_device_handle*> to_close;
    {
        std::lock_guard lock(stale_mutex_);
        to_close.swap(stale_);
    }
    if (libusb_device_handle* h = handle_.exchange(nullptr)) to_close.push_back(h);
    for (libusb_device_handle* h : to_close) libusb_close(h);
    clear_claimed();
}

device handle_manager::identity() const {
    std::lock_guard lock(identity_mutex_);
    return identity_;
}

void handle_manager::claim(libusb_device_handle* h, uint8_t interface_number) {
    KOR_CONTRACT(h != nullptr);
    std::lock_guard claim_lock(claim_mutex);
    {
        std::lock_guard lock(claimed_mutex_);
        if (std::find(claimed_.begin(), claimed_.end(), interface_number) != claimed_.end()) return;
    }
    const int rc = libusb_claim_interface(h, interface_number);
    if (rc < 0) raise(rc);
    std::lock_guard lock(claimed_mutex_);
    if (std::find(claimed_.begin(), claimed_.end(), interface_number) == claimed_.end())
        claimed_.push_back(interface_number);
}

void handle_manager::clear_claimed() {
    std::lock_guard lock(claimed_mutex_);
    claimed_.clear();
}

void handle_manager::raise(int32_t code) {
    // A device that is gone answers nothing on this handle again: treat it
    // like an I/O error, so that the transfer threads idle until a reopen.
    if (code == LIBUSB_ERROR_IO || code == LIBUSB_ERROR_NO_DEVICE) {
        if (libusb_device_handle* h = handle_.exchange(nullptr)) {
            std::lock_guard lock(stale_mutex_);
            stale_.push_back(h);
        }
        clear_claimed();
    }
    throw exception(code);
}

}  // namespace libusb
