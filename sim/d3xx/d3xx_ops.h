#pragma once
// The table through which the D3XX stand-in (libftd3xx.so) reaches the
// instrument model in liborvel_virtual.so. The stand-in looks the table up
// at run time, so it has no link-time tie to the model library and can be
// built beside it in any order.
#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"

extern "C" {

struct orvel_virtual_d3xx_ops {
    uint32_t abi;  // orvel_virtual_d3xx_abi
    FT_GetLibraryVersion_t get_library_version;
    FT_GetDriverVersion_t get_driver_version;
    FT_Create_t create;
    FT_Close_t close;
    FT_WritePipe_t write_pipe;
    FT_ReadPipe_t read_pipe;
    FT_FlushPipe_t flush_pipe;
    FT_AbortPipe_t abort_pipe;
    FT_GetChipConfiguration_t get_chip_configuration;
    FT_SetChipConfiguration_t set_chip_configuration;
    FT_GetFirmwareVersion_t get_firmware_version;
    FT_ResetDevicePort_t reset_device_port;
    FT_CreateDeviceInfoList_t create_device_info_list;
    FT_GetDeviceInfoList_t get_device_info_list;
    FT_SetPipeTimeout_t set_pipe_timeout;
    FT_EnableGPIO_t enable_gpio;
    FT_WriteGPIO_t write_gpio;
    FT_ReadGPIO_t read_gpio;
    FT_SetGPIOPull_t set_gpio_pull;
};

#define ORVEL_VIRTUAL_D3XX_OPS_SYMBOL "orvel_virtual_d3xx_ops_v1"
typedef const struct orvel_virtual_d3xx_ops* (*orvel_virtual_d3xx_ops_fn)(void);

}  // extern "C"

inline constexpr uint32_t orvel_virtual_d3xx_abi = 1;
