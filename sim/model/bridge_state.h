#pragma once
// Inside of one USB3 bridge: its pipes as the D3XX stand-in drives them.
// `read_m` serialises pipe reads (held for a whole read, source calls
// included); `m` guards everything else for short stretches only, so that
// aborts, unplugs and the test thread are never held up by a long read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "model/host_objects.h"
#include "orvel_virtual/bridge.h"

namespace orvel_virtual::detail {

struct instrument_state;

struct bridge_state {
    using clock = std::chrono::steady_clock;
    static constexpr uint32_t default_pipe_timeout_ms = 5000;
    static constexpr size_t chip_config_size = 256;
    static constexpr size_t writes_capacity = 100000;

    instrument_state* owner = nullptr;
    size_t group = 0;
    std::string serial;
    std::string description;

    mutable std::mutex m;
    std::condition_variable cv;
    std::mutex read_m;
    d3xx_handle* open_handle = nullptr;                   // the host's handle on this bridge, if any
    std::map<const d3xx_handle*, uint32_t> dead_handles;  // handles of a lost connection: their status
    std::shared_ptr<byte_source> source;
    std::function<void(std::span<const uint8_t>)> write_sink;
    std::vector<std::vector<uint8_t>> writes;
    bridge_faults faults;
    bridge_counters counters;
    uint32_t timeout_in = default_pipe_timeout_ms;
    uint32_t timeout_out = default_pipe_timeout_ms;
    bool needs_abort = false;  // the last read timed out
    uint64_t aborts_seen = 0;  // bumped by FT_AbortPipe on the IN pipe: ends a waiting read
    uint64_t wakes = 0;
    gpio_state gpio;
    std::vector<uint8_t> chip_config = std::vector<uint8_t>(chip_config_size, 0);

    static std::unique_ptr<orvel_virtual::bridge> create(instrument_state* owner, size_t group, std::string serial,
                                                         std::string description);

    // D3XX calls on an open handle; statuses are FT_STATUS values.
    uint32_t read(d3xx_handle* h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                  uint32_t timeout_ms);
    uint32_t write(d3xx_handle* h, uint8_t pipe, const uint8_t* buffer, uint32_t length, uint32_t* transferred);
    uint32_t abort_pipe(d3xx_handle* h, uint8_t pipe);
    uint32_t flush_pipe(d3xx_handle* h, uint8_t pipe);
    uint32_t set_pipe_timeout(d3xx_handle* h, uint8_t pipe, uint32_t ms);
    uint32_t enable_gpio(d3xx_handle* h, uint32_t enable, uint32_t direction);
    uint32_t write_gpio(d3xx_handle* h, uint32_t mask, uint32_t data);
    uint32_t read_gpio(d3xx_handle* h, uint32_t* data);
    uint32_t set_gpio_pull(d3xx_handle* h, uint32_t mask, uint32_t pull);
    uint32_t get_chip_config(d3xx_handle* h, uint8_t* config);
    uint32_t set_chip_config(d3xx_handle* h, const uint8_t* config);
    // Status of a call on `h` before its own checks. Caller holds `m`.
    uint32_t handle_status(const d3xx_handle* h) const;

    // Connection ends: the open handle dies with `status`, waiting reads wake.
    void fail_open_handle(uint32_t status);
    // The host opens a handle (false: the bridge is already open) or closes one.
    bool attach_handle(d3xx_handle* h);
    void detach_handle(d3xx_handle* h);
};

}  // namespace orvel_virtual::detail
