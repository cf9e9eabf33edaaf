#include "hw/drivers/driver-libusb/driver.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "hw/drivers/driver-libusb/exception.h"

namespace libusb {

kor::unique_list<device> driver::openned_devices;
kor::mutex driver::mutex;

namespace {

struct device_list_deleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using device_list = std::unique_ptr<libusb_device*[], device_list_deleter>;

// The whole device list of the default context; frees (and unreferences)
// every device when it goes out of scope.
std::pair<device_list, ssize_t> get_device_list() {
    libusb_device** raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0) throw exception(int32_t(n), std::string("listing USB devices: ") + libusb_error_name(int(n)));
    return {device_list(raw), n};
}

std::string read_string(libusb_device_handle* h, uint8_t index) {
    if (index == 0) return {};
    std::array<unsigned char, 256> buf{};
    const int n = libusb_get_string_descriptor_ascii(h, index, buf.data(), int(buf.size()));
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(buf.data()), std::min<std::size_t>(std::size_t(n), buf.size()));
}

// Identity of one enumerated device. Strings are read through a temporary
// open under the process-wide descriptor lock, only for devices with the
// wanted ids; a device that cannot be opened keeps empty strings, and the
// open's error goes to `*open_error` (0 when it opened or was not tried).
device describe(libusb_device* dev, uint16_t vid, uint16_t pid, int* open_error = nullptr) {
    kor::lock_guard lock(driver::mutex);
    libusb_device_descriptor desc{};
    const int rc = libusb_get_device_descriptor(dev, &desc);
    if (rc < 0) throw exception(rc, std::string("reading a device descriptor: ") + libusb_error_name(rc));
    device d;
    d.vid = desc.idVendor;
    d.pid = desc.idProduct;
    if (d.vid != vid || d.pid != pid) return d;
    std::array<uint8_t, 7> ports{};  // a chain is at most seven ports below the root
    const int depth = libusb_get_port_numbers(dev, ports.data(), int(ports.size()));
    if (depth > 0) d.ports.assign(ports.begin(), ports.begin() + depth);
    d.bus = libusb_get_bus_number(dev);
    libusb_device_handle* h = nullptr;
    const int opened = libusb_open(dev, &h);
    if (opened < 0 || h == nullptr) {
        if (open_error) *open_error = opened < 0 ? opened : LIBUSB_ERROR_OTHER;
        return d;
    }
    d.serial = read_string(h, desc.iSerialNumber);
    d.manufacturer = read_string(h, desc.iManufacturer);
    d.product = read_string(h, desc.iProduct);
    libusb_close(h);
    return d;
}

bool has_prefix(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True when `d`, which could not be opened, is one this process holds open
// (found by where it sits): it is listed from the held devices all the same.
bool held_here(const device& d, const std::vector<device>& held) {
    if (d.ports.empty()) return false;
    return std::any_of(held.begin(), held.end(), [&](const device& o) {
        return o.vid == d.vid && o.pid == d.pid && o.bus == d.bus && o.ports == d.ports;
    });
}

void count_unopened(unopened& u, int error) {
    ++u.count;
    // Permission is what a user can mend (the udev rules): it is named
    // whenever any device refused for it.
    if (u.error == 0 || error == LIBUSB_ERROR_ACCESS) u.error = error;
}

}  // namespace

std::string unopened_text(const unopened& u) {
    if (u.count == 0) return {};
    std::string reason;
    switch (u.error) {
        case LIBUSB_ERROR_ACCESS:
            reason = "permission denied; install the udev rules (see README, Real hardware)";
            break;
        case LIBUSB_ERROR_BUSY:
            reason = "busy: another program holds it; close that program";
            break;
        default:
            reason = std::string("USB error ") + std::to_string(u.error) + " (" + libusb_error_name(u.error) + ")";
            break;
    }
    return std::to_string(u.count) + (u.count == 1 ? " USB device" : " USB devices") +
           " with the instrument's ids could not be opened: " + reason;
}

driver::driver() {
    const int rc = libusb_init(nullptr);
    if (rc < 0) throw exception(rc, std::string("initialising libusb: ") + libusb_error_name(rc));
}

driver::~driver() {
    close();
    libusb_exit(nullptr);
}

std::vector<device> driver::list_devices(uint16_t vid, uint16_t pid, const std::string& prefix, unopened* missed) {
    std::vector<device> result;
    const std::vector<device> held = openned_devices.snapshot();
    for (const device& d : held)
        if (std::find(result.begin(), result.end(), d) == result.end()) result.push_back(d);

    unopened counted;
    auto [list, n] = get_device_list();
    for (ssize_t i = 0; i < n; ++i) {
        int open_error = 0;
        device d = describe(list[i], vid, pid, &open_error);
        // A device that left the bus between the list and the open is gone,
        // not refused.
        if (open_error != 0 && open_error != LIBUSB_ERROR_NO_DEVICE && !held_here(d, held))
            count_unopened(counted, open_error);
        if (d.vid != vid || d.pid != pid || !has_prefix(d.serial, prefix)) continue;
        if (std::find(result.begin(), result.end(), d) == result.end()) result.push_back(std::move(d));
    }
    if (missed) *missed = counted;
    return result;
}

bool driver::open(const device& requested) {
    std::lock_guard driver_lock(driver_mutex_);
    // A driver holds one device: a handle held from an earlier open is closed
    // first, so that a device that allows one open at a time opens again.
    if (handles_.has_handle()) close();
    handles_.busy = false;
    {
        kor::lock_guard lock(requested_mutex_);
        requested_ = requested;
    }

    auto [list, n] = get_device_list();
    for (ssize_t i = 0; i < n; ++i) {
        device d = describe(list[i], requested.vid, requested.pid);
        if (d.vid != requested.vid || d.pid != requested.pid || d.serial != requested.serial) continue;

        const std::string who = "instrument " + requested.serial;
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(list[i], &h);
        if (rc < 0) throw exception(rc, "opening " + who + ": " + libusb_error_name(rc));
        if (h == nullptr) throw exception(LIBUSB_ERROR_OTHER, "opening " + who + ": no handle");
        if (libusb_kernel_driver_active(h, 1) == 1) {
            rc = libusb_detach_kernel_driver(h, 1);
            const char* step = "detaching the kernel driver of ";
            if (rc >= 0) {
                rc = libusb_reset_device(h);
                step = "resetting ";
            }
            if (rc < 0) {
                libusb_close(h);
                throw exception(rc, step + who + ": " + libusb_error_name(rc));
            }
        }
        // No transfer may run on a handle that is being replaced or closed.
        {
            kor::lock_guard recv_lock(handles_.recv_mutex);
            kor::lock_guard send_lock(handles_.send_mutex);
            const device previous = handles_.identity();
            if (previous != device{}) openned_devices.remove_unique(previous);
            handles_.adopt(h, d);
        }
        openned_devices.push_unique(d);
        return true;
    }
    return false;
}

bool driver::reopen() { return open(requested()); }

void driver::close() {
    handles_.busy = true;
    {
        kor::lock_guard recv_lock(handles_.recv_mutex);
        kor::lock_guard send_lock(handles_.send_mutex);
        openned_devices.remove_unique(handles_.identity());
        handles_.close_all();
    }
    handles_.busy = false;
}

device driver::requested() const {
    kor::lock_guard lock(requested_mutex_);
    return requested_;
}

}  // namespace libusb
