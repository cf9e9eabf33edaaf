// Lists the instruments of the family that libusb shows (vendor 0x1FC9,
// product 0x82A5) with their USB strings, and the USB3 bridges that the D3XX
// library shows. Exit status 0 also when nothing is attached.
#include <dlfcn.h>
#include <libusb.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"

namespace {

// Only devices whose descriptor carries exactly this vendor and product pair are listed.
constexpr uint16_t vendor = 0x1FC9;
constexpr uint16_t product = 0x82A5;

// Index 0 means the device has no such string, so the result is empty. A negative return from
// libusb, an error code, also gives an empty string instead of a failure.
std::string read_string(libusb_device_handle* h, uint8_t index) {
    if (index == 0) return {};
    unsigned char buf[256];
    const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : std::string();
}

// Returns 1 only when libusb cannot start or list the devices. A matching device that cannot be
// opened is still printed, with empty strings.
int list_instruments() {
    libusb_context* ctx = nullptr;
    if (int r = libusb_init(&ctx); r < 0) {
        std::fprintf(stderr, "libusb_init: %s\n", libusb_error_name(r));
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        std::fprintf(stderr, "libusb_get_device_list: %s\n", libusb_error_name(int(count)));
        libusb_exit(ctx);
        return 1;
    }
    int found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped like any device that does not match.
        if (libusb_get_device_descriptor(list[i], &d) < 0 || d.idVendor != vendor || d.idProduct != product) continue;
        std::string serial, name, maker;
        libusb_device_handle* h = nullptr;
        // Opening can fail, for example without permission on the device node. The bus, address
        // and IDs come from the unopened device, so the line is printed anyway.
        if (libusb_open(list[i], &h) == 0) {
            serial = read_string(h, d.iSerialNumber);
            name = read_string(h, d.iProduct);
            maker = read_string(h, d.iManufacturer);
            libusb_close(h);
        }
        std::printf("usb %03u:%03u %04x:%04x serial=%s product=\"%s\" manufacturer=\"%s\"\n",
                    libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), d.idVendor, d.idProduct,
                    serial.c_str(), name.c_str(), maker.c_str());
        ++found;
    }
    // The 1 drops the reference the list held on each device, so no device object outlives the
    // list.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    // The count line is printed even when it is zero, and zero still returns status 0.
    std::printf("instruments: %d\n", found);
    return 0;
}

// The D3XX library is loaded at run time, so the tool also runs on machines without it and then
// reports that the library is absent.
void list_bridges() {
    void* lib = dlopen(d3xx::library_file_name, RTLD_NOW);
    if (!lib) {
        std::printf("bridges: no D3XX library (%s)\n", d3xx::library_file_name);
        return;
    }
    // Every entry point the Linux build has (it has no FT_SetSuspendTimeout).
    static const char* const entry_points[] = {"FT_GetLibraryVersion",
                                               "FT_GetDriverVersion",
                                               "FT_Create",
                                               "FT_Close",
                                               "FT_WritePipe",
                                               "FT_ReadPipe",
                                               "FT_FlushPipe",
                                               "FT_AbortPipe",
                                               "FT_GetChipConfiguration",
                                               "FT_SetChipConfiguration",
                                               "FT_GetFirmwareVersion",
                                               "FT_ResetDevicePort",
                                               "FT_CreateDeviceInfoList",
                                               "FT_GetDeviceInfoList",
                                               "FT_SetPipeTimeout",
                                               "FT_EnableGPIO",
                                               "FT_WriteGPIO",
                                               "FT_ReadGPIO",
                                               "FT_SetGPIOPull"};
    // A missing entry point is only reported; listing stops only if one of the two it calls is
    // missing.
    for (const char* name : entry_points)
        if (!dlsym(lib, name)) std::printf("bridges: D3XX library lacks %s\n", name);
    auto create = reinterpret_cast<FT_CreateDeviceInfoList_t>(dlsym(lib, "FT_CreateDeviceInfoList"));
    auto get = reinterpret_cast<FT_GetDeviceInfoList_t>(dlsym(lib, "FT_GetDeviceInfoList"));
    uint32_t count = 0;
    // FT_CreateDeviceInfoList builds the library's device list and stores its length in count,
    // which sizes the node array.
    if (!create || !get || create(&count) != FT_OK) {
        std::printf("bridges: D3XX library unusable\n");
        return;
    }
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    // The get call may lower count. When it fails, count is set to 0, so no node is printed and
    // the summary reads 0.
    if (count && get(nodes.data(), &count) != FT_OK) count = 0;
    for (uint32_t i = 0; i < count; ++i)
        std::printf("bridge %u serial=%.16s description=\"%.32s\"\n", i, nodes[i].SerialNumber, nodes[i].Description);
    std::printf("bridges: %u\n", count);
}

}  // namespace

// The exit status comes from the libusb listing only. The bridges are listed after it in every
// case, including when list_instruments returned 1.
int main() {
    const int rc = list_instruments();
    list_bridges();
    return rc;
}
