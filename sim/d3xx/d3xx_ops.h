#pragma once
// The table through which the D3XX stand-in (libftd3xx.so) reaches the
// instrument model in liborvel_virtual.so. The stand-in looks the table up
// at run time, so it has no link-time tie to the model library and can be
// built beside it in any order. Each entry has exactly the type of the
// entry point it serves (d3xx/ftd3xx_abi.h).
#include "d3xx/ftd3xx_abi.h"

extern "C" {

struct orvel_virtual_d3xx_ops {
    uint32_t abi;  // orvel_virtual_d3xx_abi
    decltype(&FT_GetLibraryVersion) get_library_version;
    decltype(&FT_GetDriverVersion) get_driver_version;
    decltype(&FT_Create) create;
    decltype(&FT_Close) close;
    decltype(&FT_WritePipe) write_pipe;
    decltype(&FT_ReadPipe) read_pipe;
    decltype(&FT_FlushPipe) flush_pipe;
    decltype(&FT_AbortPipe) abort_pipe;
    decltype(&FT_GetChipConfiguration) get_chip_configuration;
    decltype(&FT_SetChipConfiguration) set_chip_configuration;
    decltype(&FT_GetFirmwareVersion) get_firmware_version;
    decltype(&FT_ResetDevicePort) reset_device_port;
    decltype(&FT_CreateDeviceInfoList) create_device_info_list;
    decltype(&FT_GetDeviceInfoList) get_device_info_list;
    decltype(&FT_SetPipeTimeout) set_pipe_timeout;
    decltype(&FT_EnableGPIO) enable_gpio;
    decltype(&FT_WriteGPIO) write_gpio;
    decltype(&FT_ReadGPIO) read_gpio;
    decltype(&FT_SetGPIOPull) set_gpio_pull;
};

#define ORVEL_VIRTUAL_D3XX_OPS_SYMBOL "orvel_virtual_d3xx_ops_v2"
typedef const struct orvel_virtual_d3xx_ops* (*orvel_virtual_d3xx_ops_fn)(void);

}  // extern "C"

// Bumped whenever the table or the meaning of an entry changes.
inline constexpr uint32_t orvel_virtual_d3xx_abi = 2;
