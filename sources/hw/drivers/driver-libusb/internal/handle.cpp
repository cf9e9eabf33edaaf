/*
 * Implements handle_manager, which keeps one libusb handle under handle_mutex_ with a generation
 * counter, a list of forgotten handles, the device identity and the claimed interfaces. A transfer
 * reads current() and claim(), and sends its failures to raise(). For LIBUSB_ERROR_IO and
 * LIBUSB_ERROR_NO_DEVICE, raise() moves the handle into stale_ without closing it. close_all()
 * closes the held and stale handles and must run with both transfer mutexes held. adopt() calls it
 * before installing a new handle.
 */
#include "hw/drivers/driver-libusb/internal/handle.h"

#include <algorithm>

#include "hw/drivers/driver-libusb/exception.h"
#include "kor_cpp/utils/contract.h"

namespace libusb {

// Both transfer mutexes are taken in the same receive-then-send order as driver::close(), so a
// transfer in flight finishes before its handle is closed.
handle_manager::~handle_manager() {
    kor::lock_guard recv_lock(recv_mutex);
    kor::lock_guard send_lock(send_mutex);
    close_all();
}

handle_manager::current_t handle_manager::current() const {
    kor::lock_guard lock(handle_mutex_);
    return {handle_, generation_};
}

libusb_device_handle* handle_manager::get() const {
    libusb_device_handle* h = peek();
    KOR_CONTRACT(h != nullptr);
    return h;
}

// The generation advances twice: once in close_all() and once on install. From 5 it goes to 6 and
// then to 7, so a caller holding 5 sees a mismatch.
void handle_manager::adopt(libusb_device_handle* h, const device& identity) {
    close_all();
    {
        kor::lock_guard lock(identity_mutex_);
        identity_ = identity;
    }
    kor::lock_guard lock(handle_mutex_);
    handle_ = h;
    ++generation_;
}

// Held and stale handles are swapped out under handle_mutex_ and closed after it is released. The
// generation advances even when nothing was held.
void handle_manager::close_all() {
    std::vector<libusb_device_handle*> to_close;
    {
        kor::lock_guard lock(handle_mutex_);
        to_close.swap(stale_);
        if (handle_ != nullptr) to_close.push_back(handle_);
        handle_ = nullptr;
        ++generation_;
    }
    // No transfer runs on any of them: the caller holds both transfer mutexes.
    for (libusb_device_handle* h : to_close) libusb_close(h);
    clear_claimed();
}

device handle_manager::identity() const {
    kor::lock_guard lock(identity_mutex_);
    return identity_;
}

// claim_mutex keeps the check, the libusb claim and the record together, so two transfer threads
// never claim the same interface at once.
void handle_manager::claim(libusb_device_handle* h, uint8_t interface_number) {
    KOR_CONTRACT(h != nullptr);
    kor::lock_guard claim_lock(claim_mutex);
    {
        kor::lock_guard lock(claimed_mutex_);
        if (std::find(claimed_.begin(), claimed_.end(), interface_number) != claimed_.end()) return;
    }
    const int rc = libusb_claim_interface(h, interface_number);
    // raise() throws, so a failed claim is never recorded and the next transfer retries it.
    if (rc < 0) raise(rc, "claiming interface " + std::to_string(interface_number));
    kor::lock_guard lock(claimed_mutex_);
    if (std::find(claimed_.begin(), claimed_.end(), interface_number) == claimed_.end())
        claimed_.push_back(interface_number);
}

void handle_manager::clear_claimed() {
    kor::lock_guard lock(claimed_mutex_);
    claimed_.clear();
}

// Any other code throws without touching the handle, generation or claims.
void handle_manager::raise(int32_t code, const std::string& what) {
    // A device that is gone answers nothing on this handle again: treat it
    // like an I/O error, so that the transfer threads idle until a reopen.
    if (code == LIBUSB_ERROR_IO || code == LIBUSB_ERROR_NO_DEVICE) {
        {
            kor::lock_guard lock(handle_mutex_);
            if (handle_ != nullptr) {
                // The handle stays open because the other direction may still be inside a transfer
                // on it. The next close_all() closes it.
                stale_.push_back(handle_);
                handle_ = nullptr;
                ++generation_;
            }
        }
        clear_claimed();
    }
    throw exception(code, what + ": " + libusb_error_name(code));
}

}  // namespace libusb
