// The D3XX calls as the virtual instruments' bridges answer them. Reached by
// libftd3xx.so through the table this file exports.
#include <cstring>
#include <memory>
#include <vector>

#include "d3xx/d3xx_ops.h"
#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/instrument_state.h"

namespace orvel_virtual::detail {
namespace {

constexpr uint32_t library_version = 0x01030004;
constexpr uint32_t driver_version = 0x01030002;
constexpr uint32_t firmware_version = 0x0109;
constexpr uint32_t ft601_type = 601;
constexpr uint32_t ft601_id = 0x0403601F;
constexpr uint32_t flag_opened = 0x1;
constexpr uint32_t flag_superspeed = 0x4;

struct listed_bridge {
    std::shared_ptr<instrument> inst;
    bridge_state* bridge;
    uint64_t generation;
    uint32_t location;
};

// The device list the calling thread built last. Per thread, so that a list
// built by another thread between this thread's two list calls can never
// make the second one overrun the caller's array.
thread_local std::vector<listed_bridge> device_list;

void build_list() {
    auto& b = bench::get().state();
    std::vector<instrument_ptr> attached;
    {
        std::lock_guard lock(b.m);
        attached = b.instruments;
    }
    device_list.clear();
    for (size_t i = 0; i < attached.size(); ++i) {
        auto& st = attached[i]->state();
        uint64_t generation;
        {
            std::lock_guard lock(st.m);
            if (!st.attached || !st.plugged) continue;
            generation = st.generation;
        }
        for (auto& br : st.bridges) {
            bridge_state& bs = br->state();
            {
                std::lock_guard lock(bs.m);
                if (bs.faults.missing_for_lists > 0) {
                    --bs.faults.missing_for_lists;
                    continue;
                }
            }
            device_list.push_back({attached[i], &bs, generation, uint32_t(((i + 1) << 4) | bs.group)});
        }
    }
}

// The bridge behind a handle, kept alive for the call; null when the
// handle is not an open one of ours.
struct resolved {
    std::shared_ptr<instrument> inst;
    bridge_state* bridge = nullptr;
    d3xx_handle* handle = nullptr;
};

resolved resolve(FT_HANDLE handle) {
    auto& b = bench::get().state();
    auto* h = static_cast<d3xx_handle*>(handle);
    std::lock_guard lock(b.objects_m);
    if (!h || !b.bridge_handles.count(h)) return {};
    return {h->inst, h->bridge, h};
}

FT_STATUS get_library_version(uint32_t* version) {
    if (!version) return FT_INVALID_PARAMETER;
    *version = library_version;
    return FT_OK;
}

FT_STATUS get_driver_version(FT_HANDLE handle, uint32_t* version) {
    auto r = resolve(handle);
    if (!r.bridge) return FT_INVALID_HANDLE;
    if (!version) return FT_INVALID_PARAMETER;
    std::lock_guard lock(r.bridge->m);
    if (uint32_t st = r.bridge->handle_status(r.handle)) return st;
    *version = driver_version;
    return FT_OK;
}

FT_STATUS create_device_info_list(uint32_t* count) {
    if (!count) return FT_INVALID_PARAMETER;
    build_list();
    *count = uint32_t(device_list.size());
    return FT_OK;
}

FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count) {
    if (!list || !count) return FT_INVALID_PARAMETER;
    for (size_t i = 0; i < device_list.size(); ++i) {
        const listed_bridge& e = device_list[i];
        FT_DEVICE_LIST_INFO_NODE node{};
        {
            std::lock_guard lock(e.bridge->m);
            node.Flags = flag_superspeed | (e.bridge->open_handle ? flag_opened : 0);
            node.ftHandle = e.bridge->open_handle;
        }
        node.Type = ft601_type;
        node.ID = ft601_id;
        node.LocId = e.location;
        std::strncpy(node.SerialNumber, e.bridge->serial.c_str(), sizeof node.SerialNumber - 1);
        std::strncpy(node.Description, e.bridge->description.c_str(), sizeof node.Description - 1);
        list[i] = node;
    }
    *count = uint32_t(device_list.size());
    return FT_OK;
}

FT_STATUS create(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (!handle) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (flags != FT_OPEN_BY_INDEX) return FT_INVALID_PARAMETER;
    const auto index = reinterpret_cast<uintptr_t>(arg);
    if (device_list.empty()) build_list();
    if (index >= device_list.size()) return FT_DEVICE_NOT_FOUND;
    const listed_bridge e = device_list[index];
    {
        auto& st = e.inst->state();
        std::lock_guard lock(st.m);
        if (!st.attached || !st.plugged || st.generation != e.generation) return FT_DEVICE_NOT_FOUND;
    }
    auto* h = new d3xx_handle{e.inst, e.bridge};
    if (!e.bridge->attach_handle(h)) {
        delete h;
        return FT_DEVICE_NOT_OPENED;  // already open
    }
    auto& b = bench::get().state();
    {
        std::lock_guard lock(b.objects_m);
        b.bridge_handles.insert(h);
    }
    *handle = h;
    return FT_OK;
}

FT_STATUS close(FT_HANDLE handle) {
    auto& b = bench::get().state();
    auto* h = static_cast<d3xx_handle*>(handle);
    {
        std::lock_guard lock(b.objects_m);
        if (!h || !b.bridge_handles.erase(h)) return FT_INVALID_HANDLE;
    }
    h->bridge->detach_handle(h);
    delete h;
    return FT_OK;
}

FT_STATUS write_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                     uint32_t) {
    auto r = resolve(handle);
    if (!r.bridge) return FT_INVALID_HANDLE;
    return r.bridge->write(r.handle, pipe, buffer, length, transferred);
}

FT_STATUS read_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeout_ms) {
    auto r = resolve(handle);
    if (!r.bridge) return FT_INVALID_HANDLE;
    return r.bridge->read(r.handle, pipe, buffer, length, transferred, timeout_ms);
}

FT_STATUS flush_pipe(FT_HANDLE handle, uint8_t pipe) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->flush_pipe(r.handle, pipe) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS abort_pipe(FT_HANDLE handle, uint8_t pipe) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->abort_pipe(r.handle, pipe) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS get_chip_configuration(FT_HANDLE handle, void* config) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->get_chip_config(r.handle, static_cast<uint8_t*>(config)) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS set_chip_configuration(FT_HANDLE handle, void* config) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->set_chip_config(r.handle, static_cast<const uint8_t*>(config))
                    : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS get_firmware_version(FT_HANDLE handle, uint32_t* version) {
    auto r = resolve(handle);
    if (!r.bridge) return FT_INVALID_HANDLE;
    if (!version) return FT_INVALID_PARAMETER;
    std::lock_guard lock(r.bridge->m);
    if (uint32_t st = r.bridge->handle_status(r.handle)) return st;
    *version = firmware_version;
    return FT_OK;
}

FT_STATUS reset_device_port(FT_HANDLE handle) {
    auto r = resolve(handle);
    if (!r.bridge) return FT_INVALID_HANDLE;
    std::lock_guard lock(r.bridge->m);
    return r.bridge->handle_status(r.handle);
}

FT_STATUS set_pipe_timeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeout_ms) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->set_pipe_timeout(r.handle, pipe, timeout_ms) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS enable_gpio(FT_HANDLE handle, uint32_t enable, uint32_t direction) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->enable_gpio(r.handle, enable, direction) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS write_gpio(FT_HANDLE handle, uint32_t mask, uint32_t data) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->write_gpio(r.handle, mask, data) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS read_gpio(FT_HANDLE handle, uint32_t* data) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->read_gpio(r.handle, data) : FT_STATUS(FT_INVALID_HANDLE);
}

FT_STATUS set_gpio_pull(FT_HANDLE handle, uint32_t mask, uint32_t pull) {
    auto r = resolve(handle);
    return r.bridge ? r.bridge->set_gpio_pull(r.handle, mask, pull) : FT_STATUS(FT_INVALID_HANDLE);
}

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

extern "C" __attribute__((visibility("default"))) const orvel_virtual_d3xx_ops* orvel_virtual_d3xx_ops_v1(void) {
    return &orvel_virtual::detail::ops;
}
