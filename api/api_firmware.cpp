// Firmware check and update, reboot, and the serial-number change. These are
// exported under C++ (decorated) names.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "handle.h"
#include "hw/exception.h"

using api_utils::api_handles;

namespace {

// A caller's image: `length` bytes, or empty for length 0 (the pointer is
// then not read).
std::vector<uint8_t> image(const char* data, uint32_t length, const char* which) {
    if (length == 0) return {};
    if (!data) throw hw::exception(hw::invalid_argument, std::string("firmware: null ") + which + " image pointer");
    // The caller's length bytes are copied into a vector the core receives by value.
    return {reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length};
}

// Only a null pointer with a non-zero length is refused. A null pointer with length 0 passes as an
// empty image.
bool null_image(const char* data, uint32_t length) { return !data && length != 0; }

}  // namespace

ORVEL_API ihwapi_err_code_t orvelapi_check_fw_update_needed(void* handle, bool* needed, char* mcu, uint32_t mcu_len,
                                                            char* recovery, uint32_t recovery_len, char* fpga,
                                                            uint32_t fpga_len) {
    // *needed is set to false before the image checks, so a refused or failing call leaves it
    // false.
    if (!needed) return INVALID_ARGUMENT;
    *needed = false;
    if (null_image(mcu, mcu_len) || null_image(recovery, recovery_len) || null_image(fpga, fpga_len))
        return INVALID_ARGUMENT;
    return api_utils::call_on(handle, "orvelapi_check_fw_update_needed", [&](api_handles& h) {
        *needed = h.core.update_is_needed(image(mcu, mcu_len, "MCU"), image(recovery, recovery_len, "recovery"),
                                          image(fpga, fpga_len, "FPGA"));
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_launch_fw_update(void* handle, bool force, char* mcu, uint32_t mcu_len,
                                                      char* recovery, uint32_t recovery_len, char* fpga,
                                                      uint32_t fpga_len) {
    if (null_image(mcu, mcu_len) || null_image(recovery, recovery_len) || null_image(fpga, fpga_len))
        return INVALID_ARGUMENT;
    // The bool's byte is read as a raw byte, so any non-zero byte (2, for example) counts as force
    // without relying on the bool's representation.
    unsigned char raw_force;
    std::memcpy(&raw_force, &force, 1);
    return api_utils::call_on(handle, "orvelapi_launch_fw_update", [&](api_handles& h) {
        // The three images are copied when this call's arguments are evaluated, before the core
        // receives them.
        h.core.launch_fw_update(raw_force != 0, image(mcu, mcu_len, "MCU"), image(recovery, recovery_len, "recovery"),
                                image(fpga, fpga_len, "FPGA"));
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_reboot_and_close(void* handle) {
    return api_utils::call_on(handle, "orvelapi_reboot_and_close", [&](api_handles& h) { h.core.reboot_and_close(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_done_flag(void* handle, bool* done) {
    if (!done) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, "orvelapi_get_firmware_update_done_flag",
                              [&](api_handles& h) { *done = h.core.update_done(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_progress(void* handle, uint8_t* progress) {
    if (!progress) return INVALID_ARGUMENT;
    // This reads the progress value at the moment of the call, on the caller's thread.
    return api_utils::call_on(handle, "orvelapi_get_firmware_update_progress",
                              [&](api_handles& h) { *progress = h.core.progress().get(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_change_sn(void* handle, char* serial_number, uint32_t length) {
    // A null pointer is accepted only with length 0, which the prefix check below then refuses.
    if (!serial_number && length != 0) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, "orvelapi_change_sn", [&](api_handles& h) {
        // The family code first, before anything reaches the instrument.
        const std::string prefix = length ? std::string(serial_number, std::min<uint32_t>(length, 4)) : std::string();
        if (prefix != "7391")
            throw hw::exception(hw::invalid_serial,
                                "serial-number change: \"" + prefix + "\" does not begin with the family code 7391");
        // All length bytes are sent, prefix included, and no terminator is required.
        h.core.update_sn(std::vector<uint8_t>(serial_number, serial_number + length));
    });
}
