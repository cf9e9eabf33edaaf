#include "hw/drivers/ftdi-d3xx/ft245.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace d3xx {

std::mutex ft245::inuse_mutex;
std::chrono::steady_clock::time_point ft245::stopwatch;
std::mutex ft245::ft_mutex;

namespace {

// Text of a fixed-size, possibly unterminated character field.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

bool serial_matches(const std::string& listed, const std::string& wanted) {
    return listed.size() >= wanted.size() && listed.compare(0, wanted.size(), wanted) == 0;
}

// The library's device list; empty with the library's status on failure.
std::vector<FT_DEVICE_LIST_INFO_NODE> device_list(core& lib, err& status) {
    uint32_t count = 0;
    status = err(lib.FT_CreateDeviceInfoList(&count));
    if (status != FT_OK || count == 0) return {};
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    uint32_t filled = count;
    status = err(lib.FT_GetDeviceInfoList(nodes.data(), &filled));
    if (status != FT_OK) return {};
    nodes.resize(std::min(filled, count));
    return nodes;
}

void settle_version(bool use_new) {
    uint8_t expected = core::undecided;
    core::lib_version.compare_exchange_strong(expected, use_new ? core::new_lib : core::old_lib);
}

}  // namespace

void ft245::set_inuse() {
    std::lock_guard lock(inuse_mutex);
    stopwatch = std::chrono::steady_clock::now();
}

bool ft245::get_inuse(uint32_t ms) {
    std::lock_guard lock(inuse_mutex);
    return std::chrono::steady_clock::now() - stopwatch < std::chrono::milliseconds(ms);
}

void ft245::begin_operation() {
    set_inuse();
    core::instance(true);
}

ft245::~ft245() {
    try {
        close();
    } catch (...) {
        // A library that cannot be loaded holds no handle of ours.
    }
}

err ft245::open(const std::string& serial, const std::string& description, uint16_t timeout) {
    const err status = open(true, serial, description, timeout);
    if (status == FT_OK) return status;
    return open(false, serial, description, timeout);
}

err ft245::open(bool use_new, const std::string& serial, const std::string& description, uint16_t timeout) {
    begin_operation();
    close();  // never leak a handle held from an earlier open
    core& lib = core::selected(use_new);

    uint32_t lib_ver = 0;
    lib.FT_GetLibraryVersion(&lib_ver);

    err status = FT_OK;
    const auto nodes = device_list(lib, status);
    if (status != FT_OK) return status;
    if (nodes.empty()) return FT_DEVICE_NOT_FOUND;

    FT_HANDLE h = nullptr;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!serial_matches(field_text(nodes[i].SerialNumber), serial)) continue;
        if (field_text(nodes[i].Description) != description) continue;
        status = err(lib.FT_Create(reinterpret_cast<void*>(uintptr_t(i)), FT_OPEN_BY_INDEX, &h));
        if (status != FT_OK) return status;
        if (h == nullptr) return FT_DEVICE_NOT_OPENED;
        if (timeout != 0 && lib.FT_SetSuspendTimeout != nullptr) {
            status = err(lib.FT_SetSuspendTimeout(h, timeout));
            if (status != FT_OK) {
                lib.FT_Close(h);
                return status;
            }
        }
        // The first match wins: opening later matches too would leak handles.
        break;
    }
    if (h == nullptr) return FT_DEVICE_NOT_FOUND;

    lib_.store(&lib);
    handle_.store(h);
    last_timeout_ = 0;
    uint32_t driver_ver = 0;
    status = err(lib.FT_GetDriverVersion(h, &driver_ver));
    if (status == FT_OK) settle_version(use_new);
    return status;
}

void ft245::close() {
    // Closing a bridge that holds no handle needs no library.
    if (handle_.load() == nullptr) return;
    begin_operation();
    FT_HANDLE h = handle_.exchange(nullptr);
    if (h != nullptr) lib_.load()->FT_Close(h);
}

bool ft245::is_open() {
    begin_operation();
    FT_HANDLE h = handle_.load();
    if (h == nullptr) return false;
    uint32_t value = 0;
    return lib_.load()->FT_ReadGPIO(h, &value) == FT_OK;
}

err ft245::write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout) {
    begin_operation();
    written = 0;
    FT_HANDLE h = handle_.load();
    if (h == nullptr) return FT_DEVICE_NOT_OPENED;
    if (data.size() > std::numeric_limits<uint32_t>::max()) return FT_INVALID_PARAMETER;
    core& lib = *lib_.load();
    uint32_t n = 0;
    // The library does not write to an OUT buffer.
    const err status =
        err(lib.FT_WritePipe(h, out_pipe, const_cast<uint8_t*>(data.data()), uint32_t(data.size()), &n, timeout));
    if (status == FT_OK) {
        lib.FT_FlushPipe(h, out_pipe);
        written = std::min<uint64_t>(n, data.size());
    } else {
        lib.FT_AbortPipe(h, out_pipe);
    }
    return status;
}

err ft245::read(std::vector<uint8_t>& buf, uint64_t size, uint16_t timeout) {
    begin_operation();
    FT_HANDLE h = handle_.load();
    if (h == nullptr) {
        buf.clear();
        return FT_DEVICE_NOT_OPENED;
    }
    core& lib = *lib_.load();
    if (timeout != last_timeout_) {
        const err status = err(lib.FT_SetPipeTimeout(h, in_pipe, timeout));
        if (status != FT_OK) {
            buf.clear();
            return status;
        }
        last_timeout_ = timeout;
    }
    const uint32_t wanted = uint32_t(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
    buf.resize(wanted);
    if (wanted == 0) return FT_OK;
    uint32_t n = 0;
    const err status = err(lib.FT_ReadPipe(h, in_pipe, buf.data(), wanted, &n, timeout));
    buf.resize(std::min(n, wanted));
    if (status != FT_OK) lib.FT_AbortPipe(h, in_pipe);
    return status;
}

err ft245::flush_rx() {
    begin_operation();
    FT_HANDLE h = handle_.load();
    if (h == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(lib_.load()->FT_FlushPipe(h, in_pipe));
}

err ft245::read_config() {
    begin_operation();
    FT_HANDLE h = handle_.load();
    if (h == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(lib_.load()->FT_GetChipConfiguration(h, &config_));
}

err ft245::write_config(FT_60XCONFIGURATION config) {
    begin_operation();
    FT_HANDLE h = handle_.load();
    if (h == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(lib_.load()->FT_SetChipConfiguration(h, &config));
}

std::vector<hw::descriptor> ft245::list_devices(bool use_new, const std::string& prefix, bool wait) {
    begin_operation();
    if (wait) {
        // Waits for whoever holds the bridges for a reset or an update.
        std::lock_guard lock(ft_mutex);
    }
    core& lib = core::selected(use_new);
    err status = FT_OK;
    std::vector<hw::descriptor> result;
    for (const auto& node : device_list(lib, status)) {
        hw::descriptor d{field_text(node.SerialNumber), field_text(node.Description)};
        if (serial_matches(d.serial_number, prefix)) result.push_back(std::move(d));
    }
    if (!result.empty()) settle_version(use_new);
    return result;
}

std::vector<hw::descriptor> ft245::list_devices(const std::string& prefix, bool wait) {
    auto result = list_devices(true, prefix, wait);
    if (result.empty()) result = list_devices(false, prefix, wait);
    return result;
}

}  // namespace d3xx
