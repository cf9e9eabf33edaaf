#pragma once
// The D3XX (FT60x USB3 bridge) library's C interface as its Linux build
// exports it, declared by the virtual instrument for itself: the stand-in
// never includes the library's (production) declarations, so that a mistake
// in either set shows as a mismatch instead of being shared.
//
// Facts of the vendor's Linux library, libftd3xx.so:
// - FT_ReadPipe and FT_WritePipe take a final time-out in milliseconds
//   (where the Windows build takes an OVERLAPPED*); FT_SetSuspendTimeout
//   does not exist;
// - FT_STATUS numbers its codes 0 (FT_OK) to 32 (FT_OTHER_ERROR) in the
//   order below;
// - FT_Create opens by index with FT_OPEN_BY_INDEX (0x10); the index refers
//   to the process-wide device list that FT_CreateDeviceInfoList built last;
// - a device-list node is four 32-bit fields, the serial number (16 chars),
//   the description (32 chars) and the handle: 72 bytes on x86-64.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;

enum : FT_STATUS {
    FT_OK,
    FT_INVALID_HANDLE,
    FT_DEVICE_NOT_FOUND,
    FT_DEVICE_NOT_OPENED,
    FT_IO_ERROR,
    FT_INSUFFICIENT_RESOURCES,
    FT_INVALID_PARAMETER,
    FT_INVALID_BAUD_RATE,
    FT_DEVICE_NOT_OPENED_FOR_ERASE,
    FT_DEVICE_NOT_OPENED_FOR_WRITE,
    FT_FAILED_TO_WRITE_DEVICE,
    FT_EEPROM_READ_FAILED,
    FT_EEPROM_WRITE_FAILED,
    FT_EEPROM_ERASE_FAILED,
    FT_EEPROM_NOT_PRESENT,
    FT_EEPROM_NOT_PROGRAMMED,
    FT_INVALID_ARGS,
    FT_NOT_SUPPORTED,
    FT_NO_MORE_ITEMS,
    FT_TIMEOUT,
    FT_OPERATION_ABORTED,
    FT_RESERVED_PIPE,
    FT_INVALID_CONTROL_REQUEST_DIRECTION,
    FT_INVALID_CONTROL_REQUEST_TYPE,
    FT_IO_PENDING,
    FT_IO_INCOMPLETE,
    FT_HANDLE_EOF,
    FT_BUSY,
    FT_NO_SYSTEM_RESOURCES,
    FT_DEVICE_LIST_NOT_READY,
    FT_DEVICE_NOT_CONNECTED,
    FT_INCORRECT_DEVICE_PATH,
    FT_OTHER_ERROR,
};

enum : uint32_t { FT_OPEN_BY_INDEX = 0x10 };

// Device-list node flags.
enum : uint32_t { FT_FLAGS_OPENED = 0x1, FT_FLAGS_HISPEED = 0x2, FT_FLAGS_SUPERSPEED = 0x4 };

typedef struct FT_DEVICE_LIST_INFO_NODE {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID;
    uint32_t LocId;
    char SerialNumber[16];
    char Description[32];
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

// The chip configuration: 152 bytes whose layout is the chip's own. The
// stand-in keeps the block whole and never reads inside it. The library
// hands it a block of the library's size to fill, so this one must not be
// larger: tests/transport/d3xx_chip_config_check.cpp checks that as the tests
// build.
typedef struct FT_60XCONFIGURATION {
    uint8_t bytes[152];
} FT_60XCONFIGURATION;

FT_STATUS FT_GetLibraryVersion(uint32_t* version);
FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, uint32_t* version);
FT_STATUS FT_Create(void* arg, uint32_t flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                       uint32_t timeout_ms);
FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                      uint32_t timeout_ms);
FT_STATUS FT_FlushPipe(FT_HANDLE handle, uint8_t pipe);
FT_STATUS FT_AbortPipe(FT_HANDLE handle, uint8_t pipe);
FT_STATUS FT_GetChipConfiguration(FT_HANDLE handle, void* config);
FT_STATUS FT_SetChipConfiguration(FT_HANDLE handle, void* config);
FT_STATUS FT_GetFirmwareVersion(FT_HANDLE handle, uint32_t* version);
FT_STATUS FT_ResetDevicePort(FT_HANDLE handle);
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count);
FT_STATUS FT_SetPipeTimeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeout_ms);
FT_STATUS FT_EnableGPIO(FT_HANDLE handle, uint32_t enable_mask, uint32_t direction_mask);
FT_STATUS FT_WriteGPIO(FT_HANDLE handle, uint32_t mask, uint32_t data);
FT_STATUS FT_ReadGPIO(FT_HANDLE handle, uint32_t* data);
FT_STATUS FT_SetGPIOPull(FT_HANDLE handle, uint32_t mask, uint32_t pull);

}  // extern "C"

// The numbering the host relies on.
static_assert(FT_OK == 0 && FT_INVALID_HANDLE == 1 && FT_DEVICE_NOT_FOUND == 2 && FT_DEVICE_NOT_OPENED == 3 &&
              FT_IO_ERROR == 4 && FT_INVALID_PARAMETER == 6);
static_assert(FT_TIMEOUT == 19 && FT_OPERATION_ABORTED == 20 && FT_OTHER_ERROR == 32);

// The device-list node, field by field (x86-64).
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Flags) == 0);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Type) == 4);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ID) == 8);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, LocId) == 12);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32);
static_assert(sizeof(void*) != 8 || offsetof(FT_DEVICE_LIST_INFO_NODE, ftHandle) == 64);
static_assert(sizeof(void*) != 8 || sizeof(FT_DEVICE_LIST_INFO_NODE) == 72, "device-list node is 72 bytes");
static_assert(sizeof(FT_60XCONFIGURATION) == 152);
