/*
 * Builds the controller's USB descriptors from an instrument_desc in two forms. One is the parsed
 * libusb structures: device_descriptor, and a heap config_block that new_config_descriptor fills
 * and free_config_descriptor deletes. The other is the raw little-endian bytes that raw_descriptor
 * returns for a GET_DESCRIPTOR request. Both forms describe the same single configuration:
 * interface_count vendor-class interfaces, of which only bulk_interface has endpoints, the bulk
 * OUT and IN pair. String descriptors come from the description's manufacturer, product and serial
 * fields, in US English only.
 */
#include "usb/descriptors.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace orvel_virtual::detail {
namespace {

// A string descriptor holds at most 126 UTF-16 units.
constexpr size_t max_string = 126;

// Maps the three string indexes to their fields. Any other index gives null, which raw_descriptor
// turns into an empty reply, that is a stall.
const std::string* string_of(const instrument_desc& desc, uint8_t index) {
    switch (index) {
        case string_manufacturer:
            return &desc.manufacturer;
        case string_product:
            return &desc.product;
        case string_serial:
            return &desc.serial;
        default:
            return nullptr;
    }
}

// The configuration as one allocation: the libusb structures point into it.
struct config_block {
    // config must stay the first member, because free_config_descriptor casts the config pointer
    // back to the whole block.
    libusb_config_descriptor config{};
    libusb_interface interfaces[interface_count]{};
    libusb_interface_descriptor settings[interface_count]{};
    libusb_endpoint_descriptor endpoints[2]{};
};

constexpr uint8_t vendor_class = 0xFF;

}  // namespace

libusb_device_descriptor device_descriptor(const instrument_desc& desc) {
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = 0;
    d.bMaxPacketSize0 = 64;
    d.idVendor = desc.vid;
    d.idProduct = desc.pid;
    d.bcdDevice = desc.bcd_device;
    d.iManufacturer = string_manufacturer;
    d.iProduct = string_product;
    d.iSerialNumber = string_serial;
    d.bNumConfigurations = 1;
    return d;
}

std::vector<uint8_t> raw_descriptor(const instrument_desc& desc, uint8_t type, uint8_t index, uint16_t lang) {
    std::vector<uint8_t> out;
    out.reserve(256);
    const auto put = [&out](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) out.push_back(b);
    };
    if (type == LIBUSB_DT_DEVICE && index == 0) {
        const auto d = device_descriptor(desc);
        put({d.bLength, d.bDescriptorType, uint8_t(d.bcdUSB), uint8_t(d.bcdUSB >> 8), d.bDeviceClass, d.bDeviceSubClass,
             d.bDeviceProtocol, d.bMaxPacketSize0, uint8_t(d.idVendor), uint8_t(d.idVendor >> 8), uint8_t(d.idProduct),
             uint8_t(d.idProduct >> 8), uint8_t(d.bcdDevice), uint8_t(d.bcdDevice >> 8), d.iManufacturer, d.iProduct,
             d.iSerialNumber, d.bNumConfigurations});
    } else if (type == LIBUSB_DT_CONFIG && index == 0) {
        // 9 bytes of configuration, 9 per interface and 7 per endpoint, with two endpoints in all.
        // With three interfaces that is 9 + 27 + 14 = 50 bytes.
        const uint16_t total = 9 + interface_count * 9 + 2 * 7;
        // bmAttributes 0x80 is the bit USB requires to be set. MaxPower counts 2 mA units, so 250
        // means 500 mA.
        put({9, LIBUSB_DT_CONFIG, uint8_t(total), uint8_t(total >> 8), interface_count, 1, 0, 0x80, 250});
        for (uint8_t i = 0; i < interface_count; ++i) {
            const uint8_t endpoints = i == bulk_interface ? 2 : 0;
            put({9, LIBUSB_DT_INTERFACE, i, 0, endpoints, vendor_class, 0, 0, 0});
            if (i != bulk_interface) continue;
            for (uint8_t ep : {bulk_ep_out, bulk_ep_in})
                put({7, LIBUSB_DT_ENDPOINT, ep, LIBUSB_TRANSFER_TYPE_BULK, uint8_t(bulk_max_packet),
                     uint8_t(bulk_max_packet >> 8), 0});
        }
    } else if (type == LIBUSB_DT_STRING && index == 0) {
        put({4, LIBUSB_DT_STRING, uint8_t(lang_en_us), uint8_t(lang_en_us >> 8)});
    } else if (type == LIBUSB_DT_STRING) {
        const std::string* text = string_of(desc, index);
        // Only US English is served; an unknown index or any other language id stalls.
        if (!text || lang != lang_en_us) return {};
        // Each char becomes one UTF-16 unit with a zero high byte. The text is cut at 126 units,
        // so bLength is at most 2 + 252 = 254.
        const size_t n = std::min(text->size(), max_string);
        put({uint8_t(2 + 2 * n), LIBUSB_DT_STRING});
        for (size_t i = 0; i < n; ++i) put({uint8_t((*text)[i]), 0});
    }
    return out;
}

libusb_config_descriptor* new_config_descriptor() {
    auto* b = new config_block;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    // The same total that raw_descriptor computes for the raw form.
    b->config.wTotalLength = 9 + interface_count * 9 + 2 * 7;
    b->config.bNumInterfaces = interface_count;
    b->config.bConfigurationValue = 1;
    b->config.bmAttributes = 0x80;
    b->config.MaxPower = 250;
    b->config.interface = b->interfaces;
    // Interfaces other than bulk_interface keep bNumEndpoints 0 and a null endpoint pointer from
    // value-initialisation.
    for (int i = 0; i < interface_count; ++i) {
        auto& s = b->settings[i];
        s.bLength = LIBUSB_DT_INTERFACE_SIZE;
        s.bDescriptorType = LIBUSB_DT_INTERFACE;
        s.bInterfaceNumber = uint8_t(i);
        s.bInterfaceClass = vendor_class;
        if (i == bulk_interface) {
            s.bNumEndpoints = 2;
            s.endpoint = b->endpoints;
        }
        b->interfaces[i].altsetting = &s;
        b->interfaces[i].num_altsetting = 1;
    }
    const uint8_t addresses[2] = {bulk_ep_out, bulk_ep_in};
    for (int e = 0; e < 2; ++e) {
        auto& ep = b->endpoints[e];
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = addresses[e];
        ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        ep.wMaxPacketSize = bulk_max_packet;
    }
    return &b->config;
}

void free_config_descriptor(libusb_config_descriptor* config) {
    // `config` is the first member of its block.
    delete reinterpret_cast<config_block*>(config);
}

}  // namespace orvel_virtual::detail
