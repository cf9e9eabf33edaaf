// The API's enumerations; every member is also a module attribute.
#include <string>
#include <utility>

#include "bindings.h"

namespace orvel_py {

// Registers each enumeration on the module. Every enum ends with export_values, so its members are
// also reachable as module attributes (ErrorCode.BUSY and BUSY both work).
void bind_enums(py::module_& m) {
    // py::arithmetic lets ErrorCode members take part in integer arithmetic and comparisons. The
    // enum is kept in a named variable so the loops below can add generated members to it after
    // the fixed ones.
    py::enum_<ihwapi_err_code_t> codes(m, "ErrorCode", py::arithmetic());
    // The third argument of each value becomes that member's docstring. Members given only two
    // arguments get no docstring.
    codes.value("OK", OK, "All is OK")
        .value("HW_ERRORS", HW_ERRORS)
        .value("NOT_SUPPORTED", NOT_SUPPORTED, "Unsupported command by this device")
        .value("DEVICE_NOT_OPEN", DEVICE_NOT_OPEN, "Device is not open")
        .value("DEVICE_NOT_FOUND", DEVICE_NOT_FOUND, "Device not found")
        .value("INVALID_SERIAL", INVALID_SERIAL)
        .value("INVALID_CONFIG", INVALID_CONFIG)
        .value("INVALID_ARGUMENT", INVALID_ARGUMENT, "Invalid arguments")
        .value("BUSY", BUSY, "Device is busy")
        .value("ABORTED", ABORTED)
        .value("POWER_FAILURE", POWER_FAILURE)
        .value("PLL_FAILURE", PLL_FAILURE)
        .value("FLUSH_TIMEOUT", FLUSH_TIMEOUT)
        .value("NOT_RESPONDING", NOT_RESPONDING)
        .value("NO_DATA", NO_DATA)
        .value("FIRMWARE_ERROR", FIRMWARE_ERROR, "Firmware error")
        .value("FIRM_UPDT_FAILED", FIRM_UPDT_FAILED)
        .value("DATA_NOT_ALIGNED", DATA_NOT_ALIGNED)
        .value("HARDWARE_FAULT", HARDWARE_FAULT)
        .value("UNKNOWN_ERROR", UNKNOWN_ERROR, "Unknown error")
        .value("USB_ERRORS", USB_ERRORS)
        .value("USB3_ERRORS", USB3_ERRORS)
        .value("NOT_IMPLEMENTED", NOT_IMPLEMENTED)
        .value("MEMORY_BUDGET_REACHED", MEMORY_BUDGET_REACHED,
               "Host memory budget reached: the capture ended there, trimmed and complete up to that point");
    // The USB codes the library returns, named after the failure they carry:
    // a libusb error e (negative) comes back as 2000 - e and is named as
    // libusb names e (LIBUSB_ERROR_IO = 2001); a USB3 bridge status s comes
    // back as 3000 + s and is named as the bridge library names s
    // (FT_IO_ERROR = 3004).
    static const std::pair<const char*, int> libusb_errors[] = {
        {"LIBUSB_ERROR_IO", -1},           {"LIBUSB_ERROR_INVALID_PARAM", -2}, {"LIBUSB_ERROR_ACCESS", -3},
        {"LIBUSB_ERROR_NO_DEVICE", -4},    {"LIBUSB_ERROR_NOT_FOUND", -5},     {"LIBUSB_ERROR_BUSY", -6},
        {"LIBUSB_ERROR_TIMEOUT", -7},      {"LIBUSB_ERROR_OVERFLOW", -8},      {"LIBUSB_ERROR_PIPE", -9},
        {"LIBUSB_ERROR_INTERRUPTED", -10}, {"LIBUSB_ERROR_NO_MEM", -11},       {"LIBUSB_ERROR_NOT_SUPPORTED", -12},
        {"LIBUSB_ERROR_OTHER", -99},
    };
    // The position in this array gives the bridge status: index i holds the name for status i + 1,
    // because the loop below counts from 1. Inserting, removing or reordering an entry shifts the
    // code of every later name.
    static const char* const bridge_statuses[] = {
        "FT_INVALID_HANDLE",
        "FT_DEVICE_NOT_FOUND",
        "FT_DEVICE_NOT_OPENED",
        "FT_IO_ERROR",
        "FT_INSUFFICIENT_RESOURCES",
        "FT_INVALID_PARAMETER",
        "FT_INVALID_BAUD_RATE",
        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
        "FT_FAILED_TO_WRITE_DEVICE",
        "FT_EEPROM_READ_FAILED",
        "FT_EEPROM_WRITE_FAILED",
        "FT_EEPROM_ERASE_FAILED",
        "FT_EEPROM_NOT_PRESENT",
        "FT_EEPROM_NOT_PROGRAMMED",
        "FT_INVALID_ARGS",
        "FT_NOT_SUPPORTED",
        "FT_NO_MORE_ITEMS",
        "FT_TIMEOUT",
        "FT_OPERATION_ABORTED",
        "FT_RESERVED_PIPE",
        "FT_INVALID_CONTROL_REQUEST_DIRECTION",
        "FT_INVALID_CONTROL_REQUEST_TYPE",
        "FT_IO_PENDING",
        "FT_IO_INCOMPLETE",
        "FT_HANDLE_EOF",
        "FT_BUSY",
        "FT_NO_SYSTEM_RESOURCES",
        "FT_DEVICE_LIST_NOT_READY",
        "FT_DEVICE_NOT_CONNECTED",
        "FT_INCORRECT_DEVICE_PATH",
        "FT_OTHER_ERROR",
    };
    // Since e is negative, USB_ERRORS - e lands above USB_ERRORS. For example,
    // LIBUSB_ERROR_TIMEOUT (-7) becomes USB_ERRORS + 7, and LIBUSB_ERROR_OTHER (-99) becomes
    // USB_ERRORS + 99.
    for (const auto& [name, e] : libusb_errors) {
        const std::string doc = "libusb error " + std::to_string(e);
        codes.value(name, ihwapi_err_code_t(USB_ERRORS - e), doc.c_str());
    }
    // status advances once per name, so FT_INVALID_HANDLE gets USB3_ERRORS + 1 and FT_OTHER_ERROR,
    // the 32nd name, gets USB3_ERRORS + 32.
    int status = 1;  // 0 is success: no error carries it
    for (const char* name : bridge_statuses) {
        const std::string doc = "USB3 bridge status " + std::to_string(status);
        codes.value(name, ihwapi_err_code_t(USB3_ERRORS + status++), doc.c_str());
    }
    // This must follow both loops: export_values copies the members present at that moment to the
    // module, and a member added later would exist only on ErrorCode.
    codes.export_values();

    // Instrument model selector, as passed to the ORVEL constructor.
    py::enum_<orvelapi_model_t>(m, "Model")
        .value("ORVEL_S", ORVEL_S)
        .value("ORVEL_M", ORVEL_M)
        .value("ORVEL_L", ORVEL_L)
        .export_values();

    // Pull direction values, exported like the others.
    py::enum_<orvelapi_pull_t>(m, "Pull").value("PULL_DOWN", PULL_DOWN).value("PULL_UP", PULL_UP).export_values();

    // Pin drive modes: input, push-pull or open-drain.
    py::enum_<orvelapi_io_type_t>(m, "IOType")
        .value("IO_IN", IO_IN, "Input")
        .value("IO_PP", IO_PP, "Push-Pull")
        .value("IO_OD", IO_OD, "Open-Drain")
        .export_values();

    // SCLK_DISABLE has no docstring; the other three name the clock edge used.
    py::enum_<orvelapi_state_clk_mode_t>(m, "StateClkMode")
        .value("SCLK_DISABLE", SCLK_DISABLE)
        .value("SCLK_RISING", SCLK_RISING, "Rising edge")
        .value("SCLK_FALLING", SCLK_FALLING, "Falling edge")
        .value("SCLK_DUAL", SCLK_DUAL, "Dual edge")
        .export_values();

    // The two channels a state clock can be taken from.
    py::enum_<orvelapi_state_clk_source_t>(m, "StateClkSource")
        .value("SCLK_CH9", SCLK_CH9)
        .value("SCLK_CH18", SCLK_CH18)
        .export_values();

    // Choice of internal or external timebase clock.
    py::enum_<orvelapi_timebase_clk_t>(m, "TimebaseClk")
        .value("TIMEBASE_INTERNAL", TIMEBASE_INTERNAL)
        .value("TIMEBASE_EXTERNAL", TIMEBASE_EXTERNAL)
        .export_values();

    // Trigger kinds, from TRG_NOTRIG through the external edge variants.
    py::enum_<orvelapi_trigger_type_t>(m, "TriggerType")
        .value("TRG_NOTRIG", TRG_NOTRIG)
        .value("TRG_RISING", TRG_RISING)
        .value("TRG_FALLING", TRG_FALLING)
        .value("TRG_CHANGE", TRG_CHANGE)
        .value("TRG_EXT_RISING", TRG_EXT_RISING)
        .value("TRG_EXT_FALLING", TRG_EXT_FALLING)
        .export_values();
}

}  // namespace orvel_py
