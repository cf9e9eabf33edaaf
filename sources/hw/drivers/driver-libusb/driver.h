#pragma once
// Thin layer over libusb-1.0: finds instruments on USB 2, opens one and owns
// its device handle. One driver per open instrument; the list of devices this
// process holds open and the lock around descriptor reads are process-wide.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hw/drivers/driver-libusb/device.h"
#include "hw/drivers/driver-libusb/internal/handle.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/unique_list.h"

namespace libusb {

// "1 USB device with the instrument's ids could not be opened: permission
// denied; install the udev rules (see README, Real hardware)": what a user
// reads about `u` and what to do; "" when nothing was left unopened.
std::string unopened_text(const unopened& u);

class driver {
public:
    // Devices held open by any driver of this process, so that enumeration
    // still reports them (a held device cannot be opened again to read its
    // strings).
    static kor::unique_list<device> openned_devices;
    // Serialises every temporary open done to read string descriptors.
    static kor::mutex mutex;

    // libusb_init on the default context; a negative result throws.
    driver();
    // Closes any handle still held, then libusb_exit.
    ~driver();
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    // Instruments with these ids whose serial number begins with `prefix`,
    // plus every device this process holds open; no device twice. A device
    // with these ids that cannot be opened to read its serial number is left
    // out and, unless this process holds it or it has left the bus meanwhile,
    // counted in `*missed` (when given).
    std::vector<device> list_devices(uint16_t vid, uint16_t pid, const std::string& prefix, unopened* missed = nullptr);

    // Opens the first attached device with the vid, pid and serial of
    // `requested`, closing any handle held before. False when none is
    // attached; libusb failures throw.
    bool open(const device& requested);
    // Opens again the device last requested (after a close or a reboot).
    bool reopen();
    // Waits for the transfers in flight, then closes the handle; harmless when
    // nothing is open.
    void close();

    bool is_open() const { return handles_.has_handle(); }
    handle_manager& handles() { return handles_; }
    device requested() const;
    // Serialises open/reopen; the firmware update holds it across a reboot.
    std::recursive_mutex& driver_mutex() { return driver_mutex_; }

private:
    std::recursive_mutex driver_mutex_;
    handle_manager handles_;
    mutable kor::mutex requested_mutex_;
    device requested_ GUARDED_BY(requested_mutex_);
};

}  // namespace libusb
