#pragma once
// One loaded D3XX library and its resolved entry points.
//
// Two process-wide instances exist, one per library version; both are loaded
// on the first bridge operation and stay loaded until the process ends (they
// are never unloaded, so a thread still in a bridge call at exit is safe).
// While a library fails to load, every bridge operation throws its
// std::runtime_error (after logging the reason through the log hook), and
// the next operation tries again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"
#include "hw/drivers/ftdi-d3xx/dynamic_library.h"

namespace d3xx {

class core {
public:
    // 1: the older build, 2: the newer build (preferred). 0: not decided.
    enum lib_version_t : uint8_t { undecided = 0, old_lib = 1, new_lib = 2 };

    // Which library the process uses, settled by the first successful open
    // and never reset.
    static std::atomic<uint8_t> lib_version;

    // Loads the library file of `v` and resolves every entry point; throws
    // std::runtime_error (after logging the reason) when either fails.
    explicit core(lib_version_t v);
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // Makes sure both instances exist, then returns the new (true) or old one.
    static core& instance(bool use_new);
    static core& instance_new();
    static core& instance_old();
    // The instance that `lib_version` selects, else the one `use_new` picks.
    static core& selected(bool use_new);

    static std::string file_name(lib_version_t v);

    // Where the loader's lines go ("could not load the dynamic library",
    // ...). They concern the whole process, not one instrument: the
    // library's interface layer points this at its process-wide log. Null
    // (the default) writes them to standard output.
    using log_hook_t = void (*)(const std::string& line);
    static void set_log_hook(log_hook_t hook);

    lib_version_t version() const { return version_; }

    FT_GetLibraryVersion_t FT_GetLibraryVersion = nullptr;
    FT_GetDriverVersion_t FT_GetDriverVersion = nullptr;
    FT_Create_t FT_Create = nullptr;
    FT_Close_t FT_Close = nullptr;
    FT_WritePipe_t FT_WritePipe = nullptr;
    FT_ReadPipe_t FT_ReadPipe = nullptr;
    FT_FlushPipe_t FT_FlushPipe = nullptr;
    FT_AbortPipe_t FT_AbortPipe = nullptr;
    FT_GetChipConfiguration_t FT_GetChipConfiguration = nullptr;
    FT_SetChipConfiguration_t FT_SetChipConfiguration = nullptr;
    FT_GetFirmwareVersion_t FT_GetFirmwareVersion = nullptr;
    FT_ResetDevicePort_t FT_ResetDevicePort = nullptr;
    FT_CreateDeviceInfoList_t FT_CreateDeviceInfoList = nullptr;
    FT_GetDeviceInfoList_t FT_GetDeviceInfoList = nullptr;
    FT_SetPipeTimeout_t FT_SetPipeTimeout = nullptr;
    // Absent from the Linux build of the library: null there.
    FT_SetSuspendTimeout_t FT_SetSuspendTimeout = nullptr;
    FT_EnableGPIO_t FT_EnableGPIO = nullptr;
    FT_WriteGPIO_t FT_WriteGPIO = nullptr;
    FT_ReadGPIO_t FT_ReadGPIO = nullptr;
    FT_SetGPIOPull_t FT_SetGPIOPull = nullptr;

private:
    template <typename F>
    void resolve(F& entry, const char* name, bool required = true);

    lib_version_t version_;
    std::unique_ptr<dynamic_library> library_;
};

}  // namespace d3xx
