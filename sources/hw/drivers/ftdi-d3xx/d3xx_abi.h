#pragma once
// Our own declarations of the D3XX (FT60x USB3 bridge) library's C interface
// as its Linux build exports it: pipe reads and writes take a final time-out
// in milliseconds; FT_SetSuspendTimeout is absent there. Only the calls the
// bridge layer makes are declared. The library is loaded at run time, so
// these are types for function pointers, not link-time declarations.
#include <cstddef>
#include <cstdint>

#include "hw/drivers/ftdi-d3xx/d3xx_chip_config.h"

extern "C" {

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INVALID_PARAMETER = 6,
    FT_TIMEOUT = 19,
    FT_OPERATION_ABORTED = 20,
    FT_OTHER_ERROR = 32,
};

enum : uint32_t { FT_OPEN_BY_INDEX = 0x10 };

// Flags of a device-list entry: the device is open in some handle already.
enum : uint32_t { FT_FLAGS_OPENED = 1 };

// One entry of the device list: 72 bytes on x86-64.
typedef struct FT_DEVICE_LIST_INFO_NODE {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID;
    uint32_t LocId;
    char SerialNumber[16];
    char Description[32];
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

// The chip configuration is passed through untouched; its inner layout is the
// library's own, so it is carried as an opaque block. The vendor's layout
// cannot be consulted here, so the block is sized generously (256 bytes; the
// virtual instrument's stand-in uses 152): FT_GetChipConfiguration writes a
// block of the vendor library's own size into it and FT_SetChipConfiguration
// reads that much, so a larger block only carries unused bytes, while a
// smaller one would be overrun. A build-time check (tests/transport) keeps the
// stand-in's block no larger than this one.
typedef struct FT_60XCONFIGURATION {
    uint8_t bytes[d3xx::chip_config_bytes];
} FT_60XCONFIGURATION;

typedef FT_STATUS (*FT_GetLibraryVersion_t)(uint32_t* version);
typedef FT_STATUS (*FT_GetDriverVersion_t)(FT_HANDLE handle, uint32_t* version);
typedef FT_STATUS (*FT_Create_t)(void* arg, uint32_t flags, FT_HANDLE* handle);
typedef FT_STATUS (*FT_Close_t)(FT_HANDLE handle);
typedef FT_STATUS (*FT_WritePipe_t)(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeout_ms);
typedef FT_STATUS (*FT_ReadPipe_t)(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                   uint32_t* transferred, uint32_t timeout_ms);
typedef FT_STATUS (*FT_FlushPipe_t)(FT_HANDLE handle, uint8_t pipe);
typedef FT_STATUS (*FT_AbortPipe_t)(FT_HANDLE handle, uint8_t pipe);
typedef FT_STATUS (*FT_GetChipConfiguration_t)(FT_HANDLE handle, void* config);
typedef FT_STATUS (*FT_SetChipConfiguration_t)(FT_HANDLE handle, void* config);
typedef FT_STATUS (*FT_GetFirmwareVersion_t)(FT_HANDLE handle, uint32_t* version);
typedef FT_STATUS (*FT_ResetDevicePort_t)(FT_HANDLE handle);
typedef FT_STATUS (*FT_CreateDeviceInfoList_t)(uint32_t* count);
typedef FT_STATUS (*FT_GetDeviceInfoList_t)(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count);
typedef FT_STATUS (*FT_SetPipeTimeout_t)(FT_HANDLE handle, uint8_t pipe, uint32_t timeout_ms);
typedef FT_STATUS (*FT_SetSuspendTimeout_t)(FT_HANDLE handle, uint32_t timeout);
typedef FT_STATUS (*FT_EnableGPIO_t)(FT_HANDLE handle, uint32_t enable_mask, uint32_t direction_mask);
typedef FT_STATUS (*FT_WriteGPIO_t)(FT_HANDLE handle, uint32_t mask, uint32_t data);
typedef FT_STATUS (*FT_ReadGPIO_t)(FT_HANDLE handle, uint32_t* data);
typedef FT_STATUS (*FT_SetGPIOPull_t)(FT_HANDLE handle, uint32_t mask, uint32_t pull);

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(FT_DEVICE_LIST_INFO_NODE) == 72, "device-list node is 72 bytes");

namespace d3xx {
// File name of the library; on Linux the vendor ships one build, loaded for
// both library versions.
inline constexpr const char* library_file_name = "libftd3xx.so";
}  // namespace d3xx
