#pragma once
// Ownership of one libusb device handle and the locks around its use.
//
// Threading: the transmit thread holds send_mutex and the receive thread
// recv_mutex for the duration of one bulk transfer, so one OUT and one IN
// transfer may be in flight together. Closing takes both (receive first), so
// a handle is only ever closed while no transfer uses it. An I/O error seen
// by one thread forgets the handle without closing it (the other thread may
// still be inside a transfer on it); forgotten handles are closed later, when
// both transfer mutexes are held.
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hw/drivers/driver-libusb/device.h"

namespace libusb {

class handle_manager {
public:
    handle_manager() = default;
    handle_manager(const handle_manager&) = delete;
    handle_manager& operator=(const handle_manager&) = delete;
    ~handle_manager();

    std::mutex send_mutex;   // one OUT transfer
    std::mutex recv_mutex;   // one IN transfer
    std::mutex claim_mutex;  // around claiming
    // Set while the handle is being closed or reopened: the transfer threads
    // skip their transfers.
    std::atomic<bool> busy{false};

    // The open handle; using it while none is held is a contract failure.
    libusb_device_handle* get() const;
    // The open handle or null.
    libusb_device_handle* peek() const { return handle_.load(); }
    bool has_handle() const { return handle_.load() != nullptr; }

    // Adopts a freshly opened handle (closing any forgotten ones first; the
    // caller holds both transfer mutexes or no transfer can run yet).
    void adopt(libusb_device_handle* h, const device& identity);
    // Closes the held handle and every forgotten one, empties the claimed
    // list. The caller holds both transfer mutexes.
    void close_all();

    device identity() const;

    // Claims the interface on `h` once; a failure throws through raise() and
    // leaves the interface unclaimed, so the next transfer tries again.
    void claim(libusb_device_handle* h, uint8_t interface_number);
    void clear_claimed();

    // Throws libusb::exception(code). LIBUSB_ERROR_IO and
    // LIBUSB_ERROR_NO_DEVICE first forget the handle (without closing it) and
    // empty the claimed list, so the transfer threads see the link as closed
    // until the device is reopened.
    [[noreturn]] void raise(int32_t code);

private:
    std::atomic<libusb_device_handle*> handle_{nullptr};

    mutable std::mutex identity_mutex_;
    device identity_;

    std::mutex claimed_mutex_;
    std::vector<uint8_t> claimed_;

    std::mutex stale_mutex_;
    std::vector<libusb_device_handle*> stale_;
};

}  // namespace libusb
