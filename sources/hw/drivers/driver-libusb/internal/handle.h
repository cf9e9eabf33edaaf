#pragma once
// Ownership of one libusb device handle and the locks around its use.
//
// The transmit thread holds send_mutex and the receive thread recv_mutex for
// the duration of one bulk transfer, so one OUT and one IN transfer may be in
// flight together. Closing takes both (receive first), so a handle is only
// ever closed while no transfer uses it. An I/O error seen by one thread
// forgets the handle without closing it (the other thread may still be inside
// a transfer on it); forgotten handles are closed later, when both transfer
// mutexes are held.
//
// Every change of the handle (adopted, closed, forgotten) starts a new
// generation, so that the users of the link can tell a connection from the
// one before it and drop what they kept of the old one.
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hw/drivers/driver-libusb/device.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace libusb {

class handle_manager {
public:
    // The handle and the generation it belongs to, read together.
    struct current_t {
        libusb_device_handle* handle = nullptr;
        uint64_t generation = 0;
    };

    handle_manager() = default;
    handle_manager(const handle_manager&) = delete;
    handle_manager& operator=(const handle_manager&) = delete;
    ~handle_manager();

    kor::mutex recv_mutex ACQUIRED_BEFORE(send_mutex);   // one IN transfer
    kor::mutex send_mutex ACQUIRED_BEFORE(claim_mutex);  // one OUT transfer
    kor::mutex claim_mutex;                              // around claiming
    // Set while the handle is being closed or reopened: the transfer threads
    // skip their transfers.
    std::atomic<bool> busy{false};

    // The open handle; using it while none is held is a contract failure.
    libusb_device_handle* get() const;
    // The open handle or null.
    libusb_device_handle* peek() const { return current().handle; }
    bool has_handle() const { return peek() != nullptr; }
    current_t current() const;
    uint64_t generation() const { return current().generation; }

    // Adopts a freshly opened handle (closing any forgotten ones first).
    void adopt(libusb_device_handle* h, const device& identity) REQUIRES(recv_mutex, send_mutex);
    // Closes the held handle and every forgotten one, empties the claimed list.
    void close_all() REQUIRES(recv_mutex, send_mutex);

    device identity() const;

    // Claims the interface on `h` once; a failure throws through raise() and
    // leaves the interface unclaimed, so the next transfer tries again. The
    // caller is inside a transfer (holds the send or the receive mutex).
    void claim(libusb_device_handle* h, uint8_t interface_number);
    void clear_claimed();

    // Throws libusb::exception(code, what). LIBUSB_ERROR_IO and
    // LIBUSB_ERROR_NO_DEVICE first forget the handle (without closing it) and
    // empty the claimed list, so the transfer threads see the link as closed
    // until the device is reopened.
    [[noreturn]] void raise(int32_t code, const std::string& what);

private:
    mutable kor::mutex handle_mutex_;
    libusb_device_handle* handle_ GUARDED_BY(handle_mutex_) = nullptr;
    uint64_t generation_ GUARDED_BY(handle_mutex_) = 0;
    // Handles forgotten after an I/O error, closed with the next close_all.
    std::vector<libusb_device_handle*> stale_ GUARDED_BY(handle_mutex_);

    mutable kor::mutex identity_mutex_;
    device identity_ GUARDED_BY(identity_mutex_);

    kor::mutex claimed_mutex_;
    std::vector<uint8_t> claimed_ GUARDED_BY(claimed_mutex_);
};

}  // namespace libusb
