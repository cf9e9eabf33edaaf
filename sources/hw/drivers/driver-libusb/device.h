#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace libusb {

// Identity of a USB device as enumeration reports it: its three ASCII string
// descriptors and its vendor/product ids. A default device has empty strings
// and both ids 0.
struct device {
    std::string manufacturer;  // iManufacturer
    std::string product;       // iProduct: the description shown to users
    std::string serial;        // iSerialNumber
    uint16_t pid = 0;          // idProduct
    uint16_t vid = 0;          // idVendor
    // Where it sits: its bus and the ports from the root hub down to it
    // (libusb_get_port_numbers); 0 and empty when unknown. Read for devices
    // with the wanted ids only.
    uint8_t bus = 0;
    std::vector<uint8_t> ports;

    bool operator==(const device&) const = default;
};

// Devices with the wanted ids that a listing could not open to read their
// strings, so that it could not tell whether they are instruments: how many,
// and the libusb error that says why (LIBUSB_ERROR_ACCESS when any of them
// refused for want of permission, else the first one's; 0 when none).
struct unopened {
    unsigned count = 0;
    int error = 0;
};

// "1-3.1" for bus 1, ports 3 and 1 (as Linux names USB devices); "" when the
// ports are unknown.
inline std::string location_text(const device& d) {
    if (d.ports.empty()) return {};
    std::string out = std::to_string(d.bus) + "-";
    for (std::size_t i = 0; i < d.ports.size(); ++i) {
        if (i != 0) out += '.';
        out += std::to_string(d.ports[i]);
    }
    return out;
}

}  // namespace libusb
