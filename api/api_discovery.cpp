// Finding instruments, opening and closing one, and its firmware versions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "handle.h"
#include "held_devices.h"
#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/exception.h"
#include "hw/exception.h"
#include "hw/model.h"

using api_utils::api_handles;

namespace {

// The vendor id, product id and serial prefix are what every enumeration here passes to
// list_devices. orvelapi_change_sn checks the same four-character code separately.
constexpr uint16_t instrument_vid = 0x1FC9;
constexpr uint16_t instrument_pid = 0x82A5;
constexpr const char* family_prefix = "7391";

// Each call builds its own driver. When missed is given, it receives what list_devices reports
// about devices that could not be opened.
std::vector<libusb::device> enumerate(libusb::unopened* missed = nullptr) {
    libusb::driver driver;
    return driver.list_devices(instrument_vid, instrument_pid, family_prefix, missed);
}

// `message`, followed by why devices with the instrument's ids could not be
// opened when there are such devices: an instrument the user cannot reach
// is the likeliest reason that none was found.
std::string with_unopened(std::string message, const libusb::unopened& missed) {
    // The reason is appended only when unopened_text gives a non-empty string, so the message
    // stays unchanged when no device was missed.
    if (const std::string why = libusb::unopened_text(missed); !why.empty()) message += "; " + why;
    return message;
}

// The USB range's code for the libusb error `e` (as a failure with `e`
// reports it), OK for none.
ihwapi_err_code_t usb_code(int e) { return e == 0 ? OK : ihwapi_err_code_t(USB_ERRORS - e); }

// The copy is allocated with malloc and includes the terminator, so the caller releases it with
// free. A failed allocation throws std::bad_alloc rather than returning null.
char* copy_string(const std::string& s) {
    auto* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Opens `serial`, which held_devices::try_hold has admitted `h` to, on the
// handle's core.
void open_admitted(api_handles& h, const std::string& serial) {
    // held.opened(&h) runs on both the failure path and the success path, so the hold admitted by
    // try_hold is settled either way. The exception is rethrown unchanged.
    auto& held = api_utils::held_devices::instance();
    try {
        h.core.open(serial);
    } catch (...) {
        held.opened(&h);
        throw;
    }
    held.opened(&h);
}

// Opens `serial` on the handle's core unless another handle of this process
// holds it. A serial of another model than the handle's is refused before
// anything is touched.
void open_serial(api_handles& h, const std::string& serial) {
    // get_model may itself throw hw::exception for an unknown serial. Both that and a model
    // mismatch happen before try_hold, so nothing is held.
    if (hw::get_model(serial) != h.core.model())
        throw hw::exception(hw::invalid_serial, "open " + serial + ": not an instrument of this handle's model");
    // The check and the hold are one call, so two handles cannot both be admitted to one serial.
    if (!api_utils::held_devices::instance().try_hold(&h, serial))
        throw hw::exception(hw::busy, "open " + serial + ": another handle of this process has it open");
    open_admitted(h, serial);
}

}  // namespace

extern "C" {

ORVEL_API ihwapi_err_code_t orvelapi_create_device_list(void* handle) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // The USB scan runs before device_list_mutex is taken, so readers of the current list are
        // not blocked during it. The list and its unopened record are then replaced together.
        libusb::unopened missed;
        auto list = enumerate(&missed);
        kor::lock_guard lock(h.device_list_mutex);
        h.device_list = std::move(list);
        h.device_list_unopened = missed;
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_unopened_devices(void* handle, uint16_t* count, ihwapi_err_code_t* reason,
                                                          char* text, uint32_t size) {
    // text may be null to skip the reason text, but a non-null text with size 0 is refused.
    if (!count || !reason || (text && size == 0)) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        libusb::unopened missed;
        {
            kor::lock_guard lock(h.device_list_mutex);
            missed = h.device_list_unopened;
        }
        *count = uint16_t(std::min<unsigned>(missed.count, 255));
        *reason = usb_code(missed.error);
        if (text) {
            const std::string why = libusb::unopened_text(missed);
            // The text is truncated to size − 1 characters plus a terminator, so size 8 with a
            // 20-character reason gives 7 characters.
            const std::size_t n = std::min<std::size_t>(why.size(), size - 1);
            std::memcpy(text, why.data(), n);
            text[n] = '\0';
        }
    });
}

// This clears the unopened record along with the list, so orvelapi_get_unopened_devices then
// reports a count of 0.
ORVEL_API ihwapi_err_code_t orvelapi_free_device_list(void* handle) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        kor::lock_guard lock(h.device_list_mutex);
        h.device_list.clear();
        h.device_list_unopened = {};
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_devices_count(void* handle, uint16_t* count) {
    if (!count) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        kor::lock_guard lock(h.device_list_mutex);
        *count = uint16_t(std::min<std::size_t>(h.device_list.size(), 255));
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_device_descriptor(void* handle, uint8_t device_number,
                                                           orvelapi_descriptor_t* descriptor) {
    if (!descriptor) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        libusb::device d;
        {
            kor::lock_guard lock(h.device_list_mutex);
            // The entry is copied under the lock, so the strings below are read from a private
            // copy. at() throws for an index past the list.
            d = h.device_list.at(device_number);
        }
        char* serial = copy_string(d.serial);
        char* description = nullptr;
        // If copying the description fails, the serial already allocated is freed, so on failure
        // neither string reaches the caller.
        try {
            description = copy_string(d.product);
        } catch (...) {
            std::free(serial);
            throw;
        }
        // Both strings belong to the caller from here on.
        descriptor->serial_number = serial;
        descriptor->description = description;
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_device_location(void* handle, uint8_t device_number, char* text,
                                                         uint32_t size) {
    if (!text || size == 0) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        libusb::device d;
        {
            kor::lock_guard lock(h.device_list_mutex);
            d = h.device_list.at(device_number);
        }
        const std::string location = libusb::location_text(d);
        // The location is truncated the same way as the reason text: size − 1 characters plus a
        // terminator.
        const std::size_t n = std::min<std::size_t>(location.size(), size - 1);
        std::memcpy(text, location.data(), n);
        text[n] = '\0';
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_device_open(void* handle, orvelapi_descriptor_t descriptor) {
    // Both strings must be non-null, although only the serial is used to open.
    if (!descriptor.serial_number || !descriptor.description) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        const std::string serial(descriptor.serial_number);
        try {
            open_serial(h, serial);
        } catch (const hw::exception& e) {
            // Only hw::device_not_found leads to a second listing; every other failure propagates
            // as it was thrown.
            if (e.code() != hw::device_not_found) throw;
            // Not found: when it is not listed either while a device with the
            // instrument's ids refused to open, that device is likely it. A
            // listing that fails leaves the open's own failure as it was.
            const std::exception_ptr not_found = std::current_exception();
            libusb::unopened missed;
            std::vector<libusb::device> listed;
            try {
                listed = enumerate(&missed);
            } catch (const libusb::exception&) {
                std::rethrow_exception(not_found);
            }
            // Example: if no device refused to open, or the serial is among those listed, the
            // plain not-found error is rethrown. Only an unlisted serial with at least one missed
            // device gets the reason appended.
            if (missed.count == 0 ||
                std::any_of(listed.begin(), listed.end(), [&](const libusb::device& d) { return d.serial == serial; }))
                std::rethrow_exception(not_found);
            throw hw::exception(hw::device_not_found, with_unopened(e.message(), missed));
        }
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_device_open_first(void* handle) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        auto& held = api_utils::held_devices::instance();
        libusb::unopened missed;
        // The first listed device of this model that try_hold admits is opened. If that open
        // throws, the failure propagates and no later device is tried.
        for (const auto& d : enumerate(&missed)) {
            try {
                if (hw::get_model(d.serial) != h.core.model()) continue;
            } catch (const hw::exception&) {
                continue;  // a family serial of no model of ours
            }
            // Admission and the check are one step, so two handles opening
            // at once each go on to a free instrument.
            if (!held.try_hold(&h, d.serial)) continue;
            // The return after a successful open skips the not-found throw below.
            open_admitted(h, d.serial);
            return;
        }
        throw hw::exception(hw::device_not_found,
                            with_unopened("open first: no free instrument of this model is attached", missed));
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_device_close(void* handle) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { h.core.close(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_device_open_flag(void* handle, bool* open) {
    if (!open) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *open = h.core.is_open(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_major(void* handle, uint8_t* major) {
    if (!major) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *major = h.core.dev_status().mcu_major; });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_minor(void* handle, uint8_t* minor) {
    if (!minor) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *minor = h.core.dev_status().mcu_minor; });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_major(void* handle, uint8_t* major) {
    if (!major) return INVALID_ARGUMENT;
    // The upper nibble of group 0's fpga_code is the major version and the lower nibble the minor,
    // so 0x27 reads as 2 and 7. at(0) throws if there are no groups.
    return api_utils::call_on(
        handle, __func__, [&](api_handles& h) { *major = uint8_t(h.core.dev_status().groups.at(0).fpga_code >> 4); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_minor(void* handle, uint8_t* minor) {
    if (!minor) return INVALID_ARGUMENT;
    return api_utils::call_on(
        handle, __func__, [&](api_handles& h) { *minor = uint8_t(h.core.dev_status().groups.at(0).fpga_code & 0x0F); });
}

}  // extern "C"
