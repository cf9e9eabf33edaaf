// The API's enumerations; every member is also a module attribute.
#include "bindings.h"

namespace orvel_py {

void bind_enums(py::module_& m) {
    py::enum_<ihwapi_err_code_t>(m, "ErrorCode", py::arithmetic())
        .value("OK", OK, "All is OK")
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
        .export_values();

    py::enum_<orvelapi_model_t>(m, "Model")
        .value("ORVEL_S", ORVEL_S)
        .value("ORVEL_M", ORVEL_M)
        .value("ORVEL_L", ORVEL_L)
        .export_values();

    py::enum_<orvelapi_pull_t>(m, "Pull").value("PULL_DOWN", PULL_DOWN).value("PULL_UP", PULL_UP).export_values();

    py::enum_<orvelapi_io_type_t>(m, "IOType")
        .value("IO_IN", IO_IN, "Input")
        .value("IO_PP", IO_PP, "Push-Pull")
        .value("IO_OD", IO_OD, "Open-Drain")
        .export_values();

    py::enum_<orvelapi_state_clk_mode_t>(m, "StateClkMode")
        .value("SCLK_DISABLE", SCLK_DISABLE)
        .value("SCLK_RISING", SCLK_RISING, "Rising edge")
        .value("SCLK_FALLING", SCLK_FALLING, "Falling edge")
        .value("SCLK_DUAL", SCLK_DUAL, "Dual edge")
        .export_values();

    py::enum_<orvelapi_state_clk_source_t>(m, "StateClkSource")
        .value("SCLK_CH9", SCLK_CH9)
        .value("SCLK_CH18", SCLK_CH18)
        .export_values();

    py::enum_<orvelapi_timebase_clk_t>(m, "TimebaseClk")
        .value("TIMEBASE_INTERNAL", TIMEBASE_INTERNAL)
        .value("TIMEBASE_EXTERNAL", TIMEBASE_EXTERNAL)
        .export_values();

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
