#include "hw/drivers/ftdi-d3xx/ft245.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace d3xx {

kor::mutex ft245::inuse_mutex;
std::chrono::steady_clock::time_point ft245::stopwatch;
kor::mutex ft245::ft_mutex;
kor::mutex ft245::device_list_mutex;

namespace {

// Text of a fixed-size, possibly unterminated character field.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

bool serial_matches(const std::string& listed, const std::string& wanted) {
    return listed.size() >= wanted.size() && listed.compare(0, wanted.size(), wanted) == 0;
}

// The library's device list; empty with the library's status on failure. The
// list stays the library's current one (its indexes valid for FT_Create)
// while the lock is held.
std::vector<FT_DEVICE_LIST_INFO_NODE> device_list(core& lib, err& status) REQUIRES(ft245::device_list_mutex) {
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

// One library call on the open handle. While it lives the handle stays open:
// close() waits for it. A call made on a closed bridge holds no handle.
class ft245::call {
public:
    explicit call(ft245& bridge) : bridge_(bridge) {
        kor::lock_guard lock(bridge_.state_mutex_);
        handle_ = bridge_.handle_;
        lib_ = bridge_.lib_;
        if (handle_ != nullptr) ++bridge_.calls_;
    }
    ~call() {
        if (handle_ == nullptr) return;
        kor::lock_guard lock(bridge_.state_mutex_);
        if (--bridge_.calls_ == 0) bridge_.idle_.notify_all();
    }
    call(const call&) = delete;
    call& operator=(const call&) = delete;

    FT_HANDLE handle() const { return handle_; }
    core& lib() const { return *lib_; }

private:
    ft245& bridge_;
    FT_HANDLE handle_ = nullptr;
    core* lib_ = nullptr;
};

void ft245::set_inuse() {
    kor::lock_guard lock(inuse_mutex);
    stopwatch = std::chrono::steady_clock::now();
}

bool ft245::get_inuse(uint32_t ms) {
    kor::lock_guard lock(inuse_mutex);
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

FT_HANDLE ft245::handle() const {
    kor::lock_guard lock(state_mutex_);
    return handle_;
}

core* ft245::library() const {
    kor::lock_guard lock(state_mutex_);
    return handle_ != nullptr ? lib_ : nullptr;
}

err ft245::open(const std::string& serial, const std::string& description, uint16_t timeout,
                std::optional<uint32_t> location) {
    const err status = open(true, serial, description, timeout, location);
    if (status == FT_OK) return status;
    return open(false, serial, description, timeout, location);
}

err ft245::open(bool use_new, const std::string& serial, const std::string& description, uint16_t timeout,
                std::optional<uint32_t> location) {
    begin_operation();
    close();  // never leak a handle held from an earlier open
    core& lib = core::selected(use_new);

    uint32_t lib_ver = 0;
    lib.FT_GetLibraryVersion(&lib_ver);

    FT_HANDLE h = nullptr;
    err status = FT_OK;
    {
        // Another thread's list would renumber the entries between our list
        // and our open by index.
        kor::lock_guard list_lock(device_list_mutex);
        const auto nodes = device_list(lib, status);
        if (status != FT_OK) return status;
        if (nodes.empty()) return FT_DEVICE_NOT_FOUND;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!serial_matches(field_text(nodes[i].SerialNumber), serial)) continue;
            if (field_text(nodes[i].Description) != description) continue;
            if (location && nodes[i].LocId != *location) continue;
            // Every instrument's bridges carry the same serial numbers: one
            // that a handle holds already belongs to another instrument.
            if (nodes[i].Flags & FT_FLAGS_OPENED) continue;
            status = err(lib.FT_Create(reinterpret_cast<void*>(uintptr_t(i)), FT_OPEN_BY_INDEX, &h));
            if (status != FT_OK) {
                if (h != nullptr) lib.FT_Close(h);
                return status;
            }
            if (h == nullptr) return FT_DEVICE_NOT_OPENED;
            // The first match wins: opening later matches too would leak handles.
            break;
        }
    }
    if (h == nullptr) return FT_DEVICE_NOT_FOUND;

    // From here on a failure closes the handle again: a bridge that reports
    // an error holds nothing, so the next open starts afresh.
    if (timeout != 0 && lib.FT_SetSuspendTimeout != nullptr) status = err(lib.FT_SetSuspendTimeout(h, timeout));
    uint32_t driver_ver = 0;
    if (status == FT_OK) status = err(lib.FT_GetDriverVersion(h, &driver_ver));
    if (status != FT_OK) {
        lib.FT_Close(h);
        return status;
    }
    {
        kor::lock_guard lock(state_mutex_);
        lib_ = &lib;
        handle_ = h;
    }
    last_timeout_ = 0;
    settle_version(use_new);
    return FT_OK;
}

void ft245::close() {
    FT_HANDLE h = nullptr;
    core* lib = nullptr;
    {
        kor::unique_lock lock(state_mutex_);
        h = handle_;
        lib = lib_;
        // Calls starting from now on see a closed bridge; the ones in flight
        // finish on the handle first.
        handle_ = nullptr;
        while (calls_ != 0) idle_.wait(lock.native());
    }
    // Closing a bridge that holds no handle needs no library.
    if (h == nullptr) return;
    begin_operation();
    lib->FT_Close(h);
}

bool ft245::is_open() {
    begin_operation();
    const call c(*this);
    if (c.handle() == nullptr) return false;
    uint32_t value = 0;
    return c.lib().FT_ReadGPIO(c.handle(), &value) == FT_OK;
}

err ft245::write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout) {
    using clock = std::chrono::steady_clock;
    begin_operation();
    written = 0;
    const call c(*this);
    if (c.handle() == nullptr) return FT_DEVICE_NOT_OPENED;
    core& lib = c.lib();
    // A time-out of 0 leaves the library its own; the loop then ends only
    // when a write makes no progress.
    const bool bounded = timeout != 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
    err status = FT_OK;
    while (written < data.size()) {
        const std::span<const uint8_t> rest = data.subspan(written);
        const auto length = uint32_t(std::min<std::size_t>(rest.size(), std::numeric_limits<uint32_t>::max()));
        uint32_t wait_ms = 0;
        if (bounded) {
            // What is left of the time-out, at least 1 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait_ms = uint32_t(std::clamp<int64_t>(left, 1, timeout));
        }
        uint32_t n = 0;
        // The library does not write to an OUT buffer.
        status = err(lib.FT_WritePipe(c.handle(), out_pipe, const_cast<uint8_t*>(rest.data()), length, &n, wait_ms));
        written += std::min<uint64_t>(n, length);
        if (status != FT_OK || written == data.size()) break;
        // A short write: go on with the rest while it moves and time is left.
        if (n == 0 || (bounded && clock::now() >= deadline)) {
            status = FT_TIMEOUT;
            break;
        }
    }
    if (status == FT_OK) {
        lib.FT_FlushPipe(c.handle(), out_pipe);
    } else {
        lib.FT_AbortPipe(c.handle(), out_pipe);
    }
    return status;
}

err ft245::read(read_buffer& buf, uint64_t size, uint16_t timeout) {
    begin_operation();
    const call c(*this);
    if (c.handle() == nullptr) {
        buf.clear();
        return FT_DEVICE_NOT_OPENED;
    }
    core& lib = c.lib();
    if (timeout != last_timeout_) {
        const err status = err(lib.FT_SetPipeTimeout(c.handle(), in_pipe, timeout));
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
    const err status = err(lib.FT_ReadPipe(c.handle(), in_pipe, buf.data(), wanted, &n, timeout));
    buf.resize(std::min(n, wanted));
    if (status != FT_OK) lib.FT_AbortPipe(c.handle(), in_pipe);
    return status;
}

err ft245::flush_rx() {
    begin_operation();
    const call c(*this);
    if (c.handle() == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(c.lib().FT_FlushPipe(c.handle(), in_pipe));
}

err ft245::read_config() {
    begin_operation();
    const call c(*this);
    if (c.handle() == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(c.lib().FT_GetChipConfiguration(c.handle(), &config_));
}

err ft245::write_config(FT_60XCONFIGURATION config) {
    begin_operation();
    const call c(*this);
    if (c.handle() == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(c.lib().FT_SetChipConfiguration(c.handle(), &config));
}

std::vector<hw::descriptor> ft245::list_devices(bool use_new, const std::string& prefix, bool wait) {
    begin_operation();
    if (wait) {
        // Waits for whoever holds the bridges for a reset or an update.
        kor::lock_guard lock(ft_mutex);
    }
    core& lib = core::selected(use_new);
    err status = FT_OK;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    {
        kor::lock_guard list_lock(device_list_mutex);
        nodes = device_list(lib, status);
    }
    std::vector<hw::descriptor> result;
    for (const auto& node : nodes) {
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

std::vector<ft245::listed> ft245::list_bridges(const std::string& description) {
    begin_operation();
    std::vector<listed> result;
    for (bool use_new : {true, false}) {
        core& lib = core::selected(use_new);
        err status = FT_OK;
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
        {
            kor::lock_guard list_lock(device_list_mutex);
            nodes = device_list(lib, status);
        }
        for (const auto& node : nodes) {
            listed b{field_text(node.SerialNumber), field_text(node.Description), node.LocId,
                     (node.Flags & FT_FLAGS_OPENED) != 0};
            if (b.description == description) result.push_back(std::move(b));
        }
        if (!result.empty()) break;
    }
    return result;
}

}  // namespace d3xx
