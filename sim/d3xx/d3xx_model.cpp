// The D3XX calls as the virtual instruments' bridges answer them. Reached by
// libftd3xx.so through the table this file exports.
//
// As in the vendor library, the device list is one per process:
// FT_CreateDeviceInfoList replaces it, FT_GetDeviceInfoList and FT_Create by
// index read it, whichever thread built it. A thread whose list another
// thread replaced before it read the list or opened an index is recorded as
// host misuse (list_races): the index may name another bridge by then.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "d3xx/d3xx_ops.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/instrument_state.h"
#include "model/topology.h"

namespace orvel_virtual::detail {
namespace {

// The fixed answers: the library version comes back without a handle, while the driver and
// firmware versions are only written through a handle whose bridge reports FT_OK.
constexpr uint32_t library_version = 0x01030004;
constexpr uint32_t driver_version = 0x01030002;
constexpr uint32_t firmware_version = 0x0109;
// Type and ID are the same in every device-list node, whatever bridge the node names.
constexpr uint32_t ft601_type = 601;
constexpr uint32_t ft601_id = 0x0403601F;

// One device-list entry as scan_bench captured it. inst holds the instrument for as long as the
// entry lives, and generation lets FT_Create refuse an entry whose instrument was replugged after
// the list was built.
struct listed_bridge {
    std::shared_ptr<instrument> inst;
    bridge_state* bridge;
    uint64_t generation;
    uint32_t location;  // LocId: the bridge's bus and port chain (model/topology.h), 0 for none
    bool superspeed;    // false: on a USB 2 port, at high speed
};

// Lock order: the list's mutex, then a bridge's mutex (and an instrument's
// description lock, for names).
struct device_list {
    kor::mutex m;
    std::vector<listed_bridge> entries GUARDED_BY(m);
    uint64_t version GUARDED_BY(m) = 0;  // bumped by every FT_CreateDeviceInfoList; 0: none yet
};

device_list& the_list() {
    // Never destroyed: host threads may list while the process exits.
    static auto* list = new device_list;
    return *list;
}

// The list the calling thread built last: its version (0: none) and what
// each index named then, to tell when another thread's list replaced it.
thread_local uint64_t own_version = 0;
// Its size also caps how many nodes FT_GetDeviceInfoList fills once another thread's list has
// replaced this thread's.
thread_local std::vector<std::string> own_names;

// The text used both as a new handle's name and in the list_races misuse messages.
std::string name_of(const listed_bridge& e) { return "bridge " + e.bridge->serial + " of " + e.inst->serial(); }

// The bench's instrument list is copied under the bench lock and walked without it, so only one
// instrument's locks are held at a time. Instruments that are not attached or not plugged give no
// entries.
std::vector<listed_bridge> scan_bench() {
    auto& b = bench::get().state();
    std::vector<instrument_ptr> attached;
    {
        kor::lock_guard lock(b.m);
        attached = b.instruments;
    }
    std::vector<listed_bridge> out;
    for (size_t i = 0; i < attached.size(); ++i) {
        auto& st = attached[i]->state();
        uint64_t generation;
        uint8_t root_port;
        bool on_usb2;
        {
            std::lock_guard lock(st.m);
            if (!st.attached || !st.plugged) continue;
            generation = st.generation;
            std::lock_guard desc_lock(st.desc_m);
            root_port = st.desc.root_port;
            on_usb2 = st.desc.bridges_on_usb2;
        }
        // The bus follows where the bridges sit, and the entry's superspeed flag is its inverse.
        const uint8_t bus = on_usb2 ? usb2_bus : superspeed_bus;
        for (auto& br : st.bridges) {
            bridge_state& bs = br->state();
            bool no_location;
            {
                kor::lock_guard lock(bs.m);
                // Each list this bridge is left out of uses up one count: with a count of 2 it is
                // missing from the next two lists and appears in the third.
                if (bs.faults.missing_for_lists > 0) {
                    --bs.faults.missing_for_lists;
                    continue;
                }
                no_location = bs.faults.no_location;
            }
            // The no_location fault lists the bridge with LocId 0 instead of its bus and port
            // chain.
            const uint32_t location = no_location ? 0 : location_id(bus, {root_port, bridge_hub_port(bs.group)});
            out.push_back({attached[i], &bs, generation, location, !on_usb2});
        }
    }
    return out;
}

// Replaces the process-wide list; returns its size.
uint32_t rebuild_list(bool by_this_thread) {
    // The scan and the names are made before the list's mutex is taken, so no bench, instrument or
    // bridge lock is taken while scanning with the list's mutex held.
    std::vector<listed_bridge> entries = scan_bench();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(name_of(e));
    device_list& list = the_list();
    kor::lock_guard lock(list.m);
    list.entries = std::move(entries);
    // Every rebuild counts, whoever calls: thread A builds version 1, thread B builds version 2,
    // and A's own_version 1 no longer matches.
    ++list.version;
    // The listing FT_Create makes by itself passes false, so it never becomes the calling thread's
    // own list.
    if (by_this_thread) {
        own_version = list.version;
        own_names = std::move(names);
    }
    return uint32_t(list.entries.size());
}

// True when this thread built a list and another thread's list replaced it.
bool replaced_by_another_thread(const device_list& list) REQUIRES(list.m) {
    // A thread that never built a list (own_version 0) is never flagged. One that built version 3
    // while the list is now at version 4 is flagged.
    return own_version != 0 && own_version != list.version;
}

std::string thread_name() {
    char text[32];
    // The hash of the thread id, in hex, only tells threads apart in messages; it is not the
    // system's thread number.
    std::snprintf(text, sizeof text, "thread %zx", std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return text;
}

// One D3XX call on a host handle: the bridge behind it, kept alive and
// registered as running for the call (see bench_state::begin_call).
class handle_call {
public:
    // begin_call yields no instrument for a handle it does not accept. operator bool then reports
    // false and the destructor ends nothing.
    handle_call(FT_HANDLE handle, const char* name)
        : h_(static_cast<d3xx_handle*>(handle)), name_(name), inst_(the_bench().begin_call(h_, name)) {}
    // result() clears inst_ after ending the call, so a call ends either here or there, never in
    // both.
    ~handle_call() {
        if (inst_) the_bench().end_call(h_, name_);
    }
    handle_call(const handle_call&) = delete;
    handle_call& operator=(const handle_call&) = delete;

    explicit operator bool() const { return inst_ != nullptr; }
    bridge_state& bridge() const { return *h_->bridge; }
    d3xx_handle* handle() const { return h_; }
    // The call's status, unless the host closed the handle while it ran: a
    // call whose handle went away under it fails as on a closed handle.
    FT_STATUS result(FT_STATUS status) {
        const bool closed = the_bench().end_call(h_, name_);
        inst_.reset();
        return closed ? FT_STATUS(FT_INVALID_HANDLE) : status;
    }

private:
    d3xx_handle* h_;
    const char* name_;
    std::shared_ptr<instrument> inst_;
};

// The bridge's verdict on the handle, read under the bridge's lock.
FT_STATUS handle_status(bridge_state& bridge, const d3xx_handle* h) {
    kor::lock_guard lock(bridge.m);
    return bridge.handle_status(h);
}

FT_STATUS get_library_version(uint32_t* version) {
    if (!version) return FT_INVALID_PARAMETER;
    *version = library_version;
    return FT_OK;
}

FT_STATUS get_driver_version(FT_HANDLE handle, uint32_t* version) {
    handle_call call(handle, "FT_GetDriverVersion");
    if (!call) return FT_INVALID_HANDLE;
    // The missing pointer is still returned through result(), which ends the call and lets a close
    // during the call win over this status.
    if (!version) return call.result(FT_INVALID_PARAMETER);
    const FT_STATUS status = handle_status(call.bridge(), call.handle());
    if (status == FT_OK) *version = driver_version;
    return call.result(status);
}

FT_STATUS create_device_info_list(uint32_t* count) {
    if (!count) return FT_INVALID_PARAMETER;
    *count = rebuild_list(true);
    return FT_OK;
}

// Nodes are built from the shared list under its mutex, so a concurrent FT_CreateDeviceInfoList
// cannot swap the entries while they are copied.
FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count) {
    if (!list || !count) return FT_INVALID_PARAMETER;
    device_list& shared = the_list();
    std::string misuse;
    {
        kor::lock_guard lock(shared.m);
        size_t n = shared.entries.size();
        if (replaced_by_another_thread(shared)) {
            misuse = "FT_GetDeviceInfoList on " + thread_name() + ": the device list it built (" +
                     std::to_string(own_names.size()) +
                     " entries) was replaced by another thread's FT_CreateDeviceInfoList before it was read (" +
                     std::to_string(n) + " entries now)";
            // The vendor library would fill the whole new list into an array
            // sized for the old one; fill only what the caller was told.
            n = std::min(n, own_names.size());
        }
        for (size_t i = 0; i < n; ++i) {
            const listed_bridge& e = shared.entries[i];
            FT_DEVICE_LIST_INFO_NODE node{};
            {
                // Flags and ftHandle are read under the bridge's lock, because they depend on the
                // bridge's open handle. The serial and description are copied without it.
                kor::lock_guard bridge_lock(e.bridge->m);
                node.Flags = (e.superspeed ? uint32_t(FT_FLAGS_SUPERSPEED) : uint32_t(FT_FLAGS_HISPEED)) |
                             (e.bridge->open_handle ? uint32_t(FT_FLAGS_OPENED) : 0u);
                node.ftHandle = e.bridge->open_handle;
            }
            node.Type = ft601_type;
            node.ID = ft601_id;
            node.LocId = e.location;
            // The node starts zeroed and at most size - 1 characters are copied, so the last byte
            // stays 0. A 20-character serial keeps its first 15.
            std::strncpy(node.SerialNumber, e.bridge->serial.c_str(), sizeof node.SerialNumber - 1);
            std::strncpy(node.Description, e.bridge->description.c_str(), sizeof node.Description - 1);
            list[i] = node;
        }
        *count = uint32_t(n);
    }
    // The misuse is recorded after the list's mutex is released, so recording never runs under it.
    if (!misuse.empty()) the_bench().record_misuse(&host_misuse::list_races, misuse);
    return FT_OK;
}

FT_STATUS create(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (!handle) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    // Only opening by index is served. Any other flag, even a valid D3XX one, gives
    // FT_INVALID_PARAMETER.
    if (flags != FT_OPEN_BY_INDEX) return FT_INVALID_PARAMETER;
    // The index travels as the pointer's value, not as a pointer to a number.
    const auto index = reinterpret_cast<uintptr_t>(arg);
    device_list& shared = the_list();
    bool listed;
    {
        kor::lock_guard lock(shared.m);
        listed = shared.version != 0;
    }
    // Opening by index before any list was built lists first.
    if (!listed) rebuild_list(false);
    listed_bridge e{};
    bool found = false;
    std::string misuse;
    {
        kor::lock_guard lock(shared.m);
        found = index < shared.entries.size();
        if (found) e = shared.entries[index];
        if (replaced_by_another_thread(shared)) {
            // An index beyond the thread's own list or the current list is named "nothing" in the
            // message.
            const std::string then = index < own_names.size() ? own_names[index] : "nothing";
            const std::string now = found ? name_of(e) : "nothing";
            misuse = "FT_Create(index " + std::to_string(index) + ") on " + thread_name() +
                     ": another thread's FT_CreateDeviceInfoList replaced the device list this thread built; "
                     "the index named " +
                     then + " then and names " + now + " now";
        }
    }
    if (!misuse.empty()) the_bench().record_misuse(&host_misuse::list_races, misuse);
    if (!found) return FT_DEVICE_NOT_FOUND;
    {
        auto& st = e.inst->state();
        std::lock_guard lock(st.m);
        // An entry is stale when its instrument was unplugged, detached or replugged since
        // listing. Generation 5 in the entry against 6 now gives FT_DEVICE_NOT_FOUND.
        if (!st.attached || !st.plugged || st.generation != e.generation) return FT_DEVICE_NOT_FOUND;
    }
    auto* h = new d3xx_handle{e.inst, e.bridge, name_of(e), {}};
    // A bridge with a handle already attached refuses another. The new handle is deleted before
    // anyone could see it.
    if (!e.bridge->attach_handle(h)) {
        delete h;
        return FT_DEVICE_NOT_OPENED;  // already open
    }
    auto& b = the_bench();
    {
        kor::lock_guard lock(b.objects_m);
        // The handle joins the bench's open set only after the bridge has accepted it.
        b.bridge_handles.open.insert(h);
    }
    *handle = h;
    return FT_OK;
}

FT_STATUS close(FT_HANDLE handle) {
    // close_handle returns no instrument for a handle it does not know, which includes one already
    // closed.
    const closed_handle closed = the_bench().close_handle(static_cast<d3xx_handle*>(handle), "FT_Close");
    if (!closed.inst) return FT_INVALID_HANDLE;
    closed.bridge->detach_handle(static_cast<d3xx_handle*>(handle));
    return FT_OK;
}

FT_STATUS write_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                     uint32_t timeout_ms) {
    handle_call call(handle, "FT_WritePipe");
    if (!call) {
        // The count is zeroed on a rejected handle, so the caller never reads a stale value.
        if (transferred) *transferred = 0;
        return FT_INVALID_HANDLE;
    }
    return call.result(call.bridge().write(call.handle(), pipe, buffer, length, transferred, timeout_ms));
}

FT_STATUS read_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeout_ms) {
    handle_call call(handle, "FT_ReadPipe");
    if (!call) {
        if (transferred) *transferred = 0;
        return FT_INVALID_HANDLE;
    }
    return call.result(call.bridge().read(call.handle(), pipe, buffer, length, transferred, timeout_ms));
}

FT_STATUS flush_pipe(FT_HANDLE handle, uint8_t pipe) {
    handle_call call(handle, "FT_FlushPipe");
    // The pipe functions from here on all hand the bridge's own status to result(), so a handle
    // closed mid-call turns any status into FT_INVALID_HANDLE.
    return call ? call.result(call.bridge().flush_pipe(call.handle(), pipe)) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS abort_pipe(FT_HANDLE handle, uint8_t pipe) {
    handle_call call(handle, "FT_AbortPipe");
    return call ? call.result(call.bridge().abort_pipe(call.handle(), pipe)) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS get_chip_configuration(FT_HANDLE handle, void* config) {
    handle_call call(handle, "FT_GetChipConfiguration");
    return call ? call.result(call.bridge().get_chip_config(call.handle(), static_cast<uint8_t*>(config)))
                : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS set_chip_configuration(FT_HANDLE handle, void* config) {
    handle_call call(handle, "FT_SetChipConfiguration");
    return call ? call.result(call.bridge().set_chip_config(call.handle(), static_cast<const uint8_t*>(config)))
                : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS get_firmware_version(FT_HANDLE handle, uint32_t* version) {
    handle_call call(handle, "FT_GetFirmwareVersion");
    if (!call) return FT_INVALID_HANDLE;
    if (!version) return call.result(FT_INVALID_PARAMETER);
    const FT_STATUS status = handle_status(call.bridge(), call.handle());
    if (status == FT_OK) *version = firmware_version;
    return call.result(status);
}

FT_STATUS reset_device_port(FT_HANDLE handle) {
    handle_call call(handle, "FT_ResetDevicePort");
    if (!call) return FT_INVALID_HANDLE;
    // Resetting the port does nothing beyond checking that the handle is still good.
    const FT_STATUS status = handle_status(call.bridge(), call.handle());
    return call.result(status);
}

FT_STATUS set_pipe_timeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeout_ms) {
    handle_call call(handle, "FT_SetPipeTimeout");
    return call ? call.result(call.bridge().set_pipe_timeout(call.handle(), pipe, timeout_ms))
                : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS enable_gpio(FT_HANDLE handle, uint32_t enable, uint32_t direction) {
    handle_call call(handle, "FT_EnableGPIO");
    return call ? call.result(call.bridge().enable_gpio(call.handle(), enable, direction))
                : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS write_gpio(FT_HANDLE handle, uint32_t mask, uint32_t data) {
    handle_call call(handle, "FT_WriteGPIO");
    return call ? call.result(call.bridge().write_gpio(call.handle(), mask, data)) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS read_gpio(FT_HANDLE handle, uint32_t* data) {
    handle_call call(handle, "FT_ReadGPIO");
    return call ? call.result(call.bridge().read_gpio(call.handle(), data)) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS set_gpio_pull(FT_HANDLE handle, uint32_t mask, uint32_t pull) {
    handle_call call(handle, "FT_SetGPIOPull");
    return call ? call.result(call.bridge().set_gpio_pull(call.handle(), mask, pull)) : FT_STATUS(FT_INVALID_HANDLE);
}

// Aggregate initialisation is positional, so this order must match the fields of
// orvel_virtual_d3xx_ops. A function of the wrong type will not compile, but two entries of the
// same type, such as flush_pipe and abort_pipe, would swap silently.
constexpr orvel_virtual_d3xx_ops ops{
    orvel_virtual_d3xx_abi,
    get_library_version,
    get_driver_version,
    create,
    close,
    write_pipe,
    read_pipe,
    flush_pipe,
    abort_pipe,
    get_chip_configuration,
    set_chip_configuration,
    get_firmware_version,
    reset_device_port,
    create_device_info_list,
    get_device_info_list,
    set_pipe_timeout,
    enable_gpio,
    write_gpio,
    read_gpio,
    set_gpio_pull,
};

}  // namespace
}  // namespace orvel_virtual::detail

extern "C" __attribute__((visibility("default"))) const orvel_virtual_d3xx_ops* orvel_virtual_d3xx_ops_v2(void) {
    return &orvel_virtual::detail::ops;
}
