#pragma once
// The host side as a plain libusb program sees it, for tests of the virtual
// instrument. Frames are built and decoded with the library's own packet
// code, so both framings check each other.
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kor_cpp/korcom/interpreter.h"

namespace vtest {

struct listed {
    std::string serial, product, manufacturer;
    uint16_t vid = 0, pid = 0;
};

class usb_host {
public:
    usb_host();
    ~usb_host();
    usb_host(const usb_host&) = delete;
    usb_host& operator=(const usb_host&) = delete;

    // Every device with its strings (empty when it could not be opened).
    std::vector<listed> list();
    // Opens the first device with this serial number and claims interface 2;
    // null when there is none.
    libusb_device_handle* open(const std::string& serial);

    libusb_context* ctx = nullptr;
};

std::vector<uint8_t> make_frame(uint8_t endpoint, std::vector<uint8_t> payload);
int write(libusb_device_handle* h, const std::vector<uint8_t>& bytes, unsigned timeout_ms = 100);
// One IN transfer of up to 512 bytes; `rc` receives the libusb result.
std::vector<uint8_t> read(libusb_device_handle* h, unsigned timeout_ms, int* rc = nullptr);

// Collects decoded frames per endpoint with the library's interpreter.
class frame_sink {
public:
    explicit frame_sink(std::vector<uint8_t> endpoints);
    void feed(const std::vector<uint8_t>& bytes);
    struct got {
        uint8_t endpoint;
        std::vector<uint8_t> payload;
    };
    std::vector<got> frames;

private:
    kor_com::interpreter<> interpreter_;
};

}  // namespace vtest
