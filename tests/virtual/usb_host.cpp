/*
 * Host-side USB helpers for tests, built on libusb. A usb_host owns one libusb context for its
 * whole life, and its list and open calls enumerate through it. open hands back a handle with
 * interface 2 claimed, and write and read move bulk data over it on endpoints 0x04 and 0x84.
 * make_frame wraps a payload with the kor_com packetizer. frame_sink works the other way: it
 * collects the frames that a kor_com interpreter recognises in fed bytes, one registered command
 * per endpoint.
 */
#include "usb_host.h"

#include <gtest/gtest.h>

#include "kor_cpp/korcom/packetizer.h"

namespace vtest {

// The context is created here and released in the destructor, so every handle and device list
// taken through it must be gone before the usb_host is destroyed.
usb_host::usb_host() { EXPECT_EQ(libusb_init(&ctx), 0); }
usb_host::~usb_host() { libusb_exit(ctx); }

std::vector<listed> usb_host::list() {
    std::vector<listed> out;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    EXPECT_GE(n, 0);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        EXPECT_EQ(libusb_get_device_descriptor(devs[i], &d), 0);
        listed l;
        l.vid = d.idVendor;
        l.pid = d.idProduct;
        libusb_device_handle* h = nullptr;
        // A device that cannot be opened is still listed, with only its vendor and product ids;
        // its serial, product and manufacturer strings stay empty.
        if (libusb_open(devs[i], &h) == 0) {
            unsigned char buf[256];
            // A failed read or a zero-length string descriptor both give an empty string, so an
            // empty field cannot tell the two apart.
            auto get = [&](uint8_t index) {
                const int r = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
                return r > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(r)) : std::string();
            };
            l.serial = get(d.iSerialNumber);
            l.product = get(d.iProduct);
            l.manufacturer = get(d.iManufacturer);
            libusb_close(h);
        }
        out.push_back(l);
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    return out;
}

// Takes the first device whose serial string matches and whose interface 2 can be claimed. A match
// that cannot be claimed is closed and the search goes on. The caller owns the returned handle and
// must close it; nullptr means no device qualified.
libusb_device_handle* usb_host::open(const std::string& serial) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devs[i], &d);
        libusb_device_handle* h = nullptr;
        if (libusb_open(devs[i], &h) != 0) continue;
        unsigned char buf[256];
        const int r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf);
        if (r > 0 && std::string(reinterpret_cast<char*>(buf), size_t(r)) == serial &&
            libusb_claim_interface(h, 2) == 0)
            found = h;
        else
            libusb_close(h);
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    return found;
}

// Frames are built with acknowledge::none, so the instrument is not asked to acknowledge them.
std::vector<uint8_t> make_frame(uint8_t endpoint, std::vector<uint8_t> payload) {
    return kor_com::packetizer<>{}.packetize(endpoint, kor_com::acknowledge::none, payload);
}

int write(libusb_device_handle* h, const std::vector<uint8_t>& bytes, unsigned timeout_ms) {
    int done = 0;
    // libusb_bulk_transfer takes a non-const buffer, so the caller's bytes are copied before
    // sending.
    std::vector<uint8_t> copy = bytes;
    const int rc = libusb_bulk_transfer(h, 0x04, copy.data(), int(copy.size()), &done, timeout_ms);
    if (rc == 0) {
        // A short transfer counts as a test failure only when libusb reports success; on any error
        // the return code alone tells the caller.
        EXPECT_EQ(done, int(bytes.size()));
    }
    return rc;
}

// Reads at most 512 bytes and trims the buffer to what arrived. rc is optional, so callers can
// check for errors such as LIBUSB_ERROR_NO_DEVICE after an unplug.
std::vector<uint8_t> read(libusb_device_handle* h, unsigned timeout_ms, int* rc) {
    std::vector<uint8_t> buf(512);
    int done = -1;
    const int r = libusb_bulk_transfer(h, 0x84, buf.data(), int(buf.size()), &done, timeout_ms);
    if (rc) *rc = r;
    EXPECT_GE(done, 0);
    buf.resize(size_t(std::max(done, 0)));
    return buf;
}

// Registers one interpreter command per endpoint id. Its handler captures this and records each
// frame with the endpoint it came on, so frames end up in the order the interpreter delivers them.
frame_sink::frame_sink(std::vector<uint8_t> endpoints) {
    for (uint8_t ep : endpoints) {
        kor_com::interpreter<>::struct_cmd cmd;
        cmd.id = ep;
        cmd.handler = [this, ep](kor_com::acknowledge, std::vector<uint8_t> payload) {
            frames.push_back({ep, std::move(payload)});
        };
        interpreter_.add_cmd(std::move(cmd));
    }
}

// Bytes may arrive in pieces of any size. Completed frames reach `frames` only through the
// handlers registered in the constructor.
void frame_sink::feed(const std::vector<uint8_t>& bytes) { interpreter_.append(bytes); }

}  // namespace vtest
