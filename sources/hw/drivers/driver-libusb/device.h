#pragma once
#include <cstdint>
#include <string>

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

    bool operator==(const device&) const = default;
};

}  // namespace libusb
