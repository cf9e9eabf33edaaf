/*
 * Loads a D3XX library file at run time and fills core's function pointers with its entry points.
 * The constructor loads the file for its version and resolves each symbol, throwing on the first
 * failure. instance_new and instance_old each hold one object for their version; instance and
 * selected pick between them, and selected follows lib_version once it is set. Loader messages go
 * through an atomic log hook or, without one, to standard output.
 */
#include "hw/drivers/ftdi-d3xx/core.h"

#include <cstdio>
#include <stdexcept>

namespace d3xx {

namespace {

#if defined(_WIN32)
// FT_SetSuspendTimeout must resolve only on Windows; elsewhere a missing symbol leaves the pointer
// null without throwing.
constexpr bool suspend_timeout_required = true;
#else
constexpr bool suspend_timeout_required = false;
#endif

// Atomic so set_log_hook can swap the hook while other threads are logging.
std::atomic<core::log_hook_t> log_hook{nullptr};

void log_line(const std::string& text) {
    if (const core::log_hook_t hook = log_hook.load()) {
        hook(text);
        return;
    }
    // Each line is flushed so it appears at once, even if the process stops soon after.
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

void core::set_log_hook(log_hook_t hook) { log_hook.store(hook); }

std::atomic<uint8_t> core::lib_version{core::undecided};

std::string core::file_name(lib_version_t v) {
#if defined(_WIN32)
    return v == new_lib ? "FTD3XXWU.dll" : "FTD3XX.dll";
#else
    // The vendor ships one build on Linux; it serves both versions.
    (void)v;
    return library_file_name;
#endif
}

template <typename F>
void core::resolve(F& entry, const char* name, bool required) {
    // A symbol that is not found gives null; an optional entry then stays null, so callers must
    // test it before calling.
    entry = reinterpret_cast<F>(library_->symbol(name));
    if (entry == nullptr && required) {
        const std::string text = std::string("could not locate the function ") + name;
        log_line(std::string("could not locate the function") + name);
        throw std::runtime_error(text);
    }
}

core::core(lib_version_t v) : version_(v) {
    // The library is loaded before any symbol is resolved, and a load failure throws before
    // resolve runs.
    library_ = std::make_unique<dynamic_library>(file_name(v));
    if (!library_->loaded()) {
        log_line("could not load the dynamic library");
        // The failure's text names the file and the loader's reason: that is
        // what a user needs to install or find the library.
        throw std::runtime_error("could not load the dynamic library " + library_->failure());
    }
    resolve(FT_GetLibraryVersion, "FT_GetLibraryVersion");
    resolve(FT_GetDriverVersion, "FT_GetDriverVersion");
    resolve(FT_Create, "FT_Create");
    resolve(FT_Close, "FT_Close");
    resolve(FT_WritePipe, "FT_WritePipe");
    resolve(FT_ReadPipe, "FT_ReadPipe");
    resolve(FT_FlushPipe, "FT_FlushPipe");
    resolve(FT_AbortPipe, "FT_AbortPipe");
    resolve(FT_GetChipConfiguration, "FT_GetChipConfiguration");
    resolve(FT_SetChipConfiguration, "FT_SetChipConfiguration");
    resolve(FT_GetFirmwareVersion, "FT_GetFirmwareVersion");
    resolve(FT_ResetDevicePort, "FT_ResetDevicePort");
    resolve(FT_CreateDeviceInfoList, "FT_CreateDeviceInfoList");
    resolve(FT_GetDeviceInfoList, "FT_GetDeviceInfoList");
    resolve(FT_SetPipeTimeout, "FT_SetPipeTimeout");
    resolve(FT_SetSuspendTimeout, "FT_SetSuspendTimeout", suspend_timeout_required);
    resolve(FT_EnableGPIO, "FT_EnableGPIO");
    resolve(FT_WriteGPIO, "FT_WriteGPIO");
    resolve(FT_ReadGPIO, "FT_ReadGPIO");
    resolve(FT_SetGPIOPull, "FT_SetGPIOPull");
}

// The instances are created on first use (a failed construction is retried
// on the next call) and deliberately never destroyed.
core& core::instance_new() {
    // If the constructor throws, the static's initialization is not complete, so the next call
    // runs it again.
    static core* const c = new core(new_lib);
    return *c;
}

core& core::instance_old() {
    static core* const c = new core(old_lib);
    return *c;
}

core& core::instance(bool use_new) {
    // Both instances are built before choosing, so either library failing to load makes this throw
    // even when the other one is asked for.
    core& n = instance_new();
    core& o = instance_old();
    return use_new ? n : o;
}

core& core::selected(bool use_new) {
    const uint8_t v = lib_version.load();
    // Once decided, use_new is ignored: with lib_version at old_lib, selected(true) still returns
    // the old instance.
    if (v == new_lib) return instance(true);
    if (v == old_lib) return instance(false);
    return instance(use_new);
}

}  // namespace d3xx
