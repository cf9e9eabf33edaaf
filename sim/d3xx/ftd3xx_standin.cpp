// The D3XX stand-in: a library found under the D3XX library's file name
// (libftd3xx.so) whose FT_* entry points, with the Linux build's
// signatures, are served by the virtual instruments of liborvel_virtual.so.
//
// Built twice: complete, and (with ORVEL_VIRTUAL_D3XX_WITHOUT_READ_GPIO)
// lacking FT_ReadGPIO, to show a library missing an entry point.
// FT_SetSuspendTimeout does not exist in the Linux build and is absent here.
// The definitions follow the stand-in's own declarations (d3xx/ftd3xx_abi.h):
// a definition whose type differed would not compile.
#include <dlfcn.h>

#include "d3xx/d3xx_ops.h"

#define D3XX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The model's table: already in the process when the host linked or
// preloaded liborvel_virtual.so; loaded from beside this file otherwise.
const orvel_virtual_d3xx_ops* find_ops() {
    void* sym = dlsym(RTLD_DEFAULT, ORVEL_VIRTUAL_D3XX_OPS_SYMBOL);
    if (!sym) {
        if (void* lib = dlopen("liborvel_virtual.so", RTLD_NOW | RTLD_GLOBAL))
            sym = dlsym(lib, ORVEL_VIRTUAL_D3XX_OPS_SYMBOL);
    }
    if (!sym) return nullptr;
    const orvel_virtual_d3xx_ops* ops = reinterpret_cast<orvel_virtual_d3xx_ops_fn>(sym)();
    return ops && ops->abi == orvel_virtual_d3xx_abi ? ops : nullptr;
}

const orvel_virtual_d3xx_ops* ops() {
    static const orvel_virtual_d3xx_ops* table = find_ops();
    return table;
}

}  // namespace

#define FORWARD(member, ...)                 \
    const orvel_virtual_d3xx_ops* o = ops(); \
    return o ? o->member(__VA_ARGS__) : FT_STATUS(FT_OTHER_ERROR)

D3XX_EXPORT FT_STATUS FT_GetLibraryVersion(uint32_t* version) { FORWARD(get_library_version, version); }
D3XX_EXPORT FT_STATUS FT_GetDriverVersion(FT_HANDLE h, uint32_t* version) { FORWARD(get_driver_version, h, version); }
D3XX_EXPORT FT_STATUS FT_Create(void* arg, uint32_t flags, FT_HANDLE* h) { FORWARD(create, arg, flags, h); }
D3XX_EXPORT FT_STATUS FT_Close(FT_HANDLE h) { FORWARD(close, h); }
D3XX_EXPORT FT_STATUS FT_WritePipe(FT_HANDLE h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                   uint32_t timeout_ms) {
    FORWARD(write_pipe, h, pipe, buffer, length, transferred, timeout_ms);
}
D3XX_EXPORT FT_STATUS FT_ReadPipe(FT_HANDLE h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                  uint32_t timeout_ms) {
    FORWARD(read_pipe, h, pipe, buffer, length, transferred, timeout_ms);
}
D3XX_EXPORT FT_STATUS FT_FlushPipe(FT_HANDLE h, uint8_t pipe) { FORWARD(flush_pipe, h, pipe); }
D3XX_EXPORT FT_STATUS FT_AbortPipe(FT_HANDLE h, uint8_t pipe) { FORWARD(abort_pipe, h, pipe); }
D3XX_EXPORT FT_STATUS FT_GetChipConfiguration(FT_HANDLE h, void* config) { FORWARD(get_chip_configuration, h, config); }
D3XX_EXPORT FT_STATUS FT_SetChipConfiguration(FT_HANDLE h, void* config) { FORWARD(set_chip_configuration, h, config); }
D3XX_EXPORT FT_STATUS FT_GetFirmwareVersion(FT_HANDLE h, uint32_t* version) {
    FORWARD(get_firmware_version, h, version);
}
D3XX_EXPORT FT_STATUS FT_ResetDevicePort(FT_HANDLE h) { FORWARD(reset_device_port, h); }
D3XX_EXPORT FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) { FORWARD(create_device_info_list, count); }
D3XX_EXPORT FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count) {
    FORWARD(get_device_info_list, list, count);
}
D3XX_EXPORT FT_STATUS FT_SetPipeTimeout(FT_HANDLE h, uint8_t pipe, uint32_t timeout_ms) {
    FORWARD(set_pipe_timeout, h, pipe, timeout_ms);
}
D3XX_EXPORT FT_STATUS FT_EnableGPIO(FT_HANDLE h, uint32_t enable, uint32_t direction) {
    FORWARD(enable_gpio, h, enable, direction);
}
D3XX_EXPORT FT_STATUS FT_WriteGPIO(FT_HANDLE h, uint32_t mask, uint32_t data) { FORWARD(write_gpio, h, mask, data); }
#ifndef ORVEL_VIRTUAL_D3XX_WITHOUT_READ_GPIO
D3XX_EXPORT FT_STATUS FT_ReadGPIO(FT_HANDLE h, uint32_t* data) { FORWARD(read_gpio, h, data); }
#endif
D3XX_EXPORT FT_STATUS FT_SetGPIOPull(FT_HANDLE h, uint32_t mask, uint32_t pull) {
    FORWARD(set_gpio_pull, h, mask, pull);
}
