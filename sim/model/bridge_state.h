#pragma once
// Inside of one USB3 bridge: its pipes as the D3XX stand-in drives them.
// `read_m` serialises pipe reads (held for a whole read, source calls
// included) and `write_m` pipe writes (sink calls included); `m` guards
// everything else for short stretches only, so that aborts, unplugs and the
// test thread are never held up by a long read or write.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kor_cpp/utils/thread_annotations.h"
#include "model/host_objects.h"
#include "orvel_virtual/bridge.h"

namespace orvel_virtual::detail {

struct instrument_state;

struct bridge_state {
    using clock = std::chrono::steady_clock;
    static constexpr uint32_t default_pipe_timeout_ms = 5000;
    static constexpr size_t chip_config_size = 152;
    static constexpr size_t writes_capacity = 100000;

    instrument_state* owner = nullptr;
    size_t group = 0;
    std::string serial;
    std::string description;

    kor::mutex read_m ACQUIRED_BEFORE(m);
    kor::mutex write_m ACQUIRED_BEFORE(m);
    mutable kor::mutex m;
    std::condition_variable cv;  // waits on `m`: aborts, wakes, handle changes

    d3xx_handle* open_handle GUARDED_BY(m) = nullptr;                   // the host's handle on this bridge, if any
    std::map<const d3xx_handle*, uint32_t> dead_handles GUARDED_BY(m);  // handles of a lost connection: their status
    std::shared_ptr<byte_source> source GUARDED_BY(m);
    std::function<void(std::span<const uint8_t>)> write_sink GUARDED_BY(m);
    std::vector<std::vector<uint8_t>> writes GUARDED_BY(m);
    bridge_faults faults GUARDED_BY(m);
    bridge_counters counters GUARDED_BY(m);
    uint32_t timeout_in GUARDED_BY(m) = default_pipe_timeout_ms;
    uint32_t timeout_out GUARDED_BY(m) = default_pipe_timeout_ms;
    bool needs_abort GUARDED_BY(m) = false;  // the last read timed out
    uint64_t aborts_in GUARDED_BY(m) = 0;    // bumped by FT_AbortPipe on the IN pipe: ends a waiting read
    uint64_t aborts_out GUARDED_BY(m) = 0;   // the same for the OUT pipe and a waiting write
    uint64_t wakes GUARDED_BY(m) = 0;
    gpio_state gpio GUARDED_BY(m);
    std::vector<uint8_t> chip_config GUARDED_BY(m) = std::vector<uint8_t>(chip_config_size, 0);

    static std::unique_ptr<orvel_virtual::bridge> create(instrument_state* owner, size_t group, std::string serial,
                                                         std::string description);

    // D3XX calls on an open handle; statuses are FT_STATUS values.
    uint32_t read(d3xx_handle* h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                  uint32_t timeout_ms) EXCLUDES(m);
    uint32_t write(d3xx_handle* h, uint8_t pipe, const uint8_t* buffer, uint32_t length, uint32_t* transferred,
                   uint32_t timeout_ms) EXCLUDES(m);
    uint32_t abort_pipe(d3xx_handle* h, uint8_t pipe) EXCLUDES(m);
    uint32_t flush_pipe(d3xx_handle* h, uint8_t pipe) EXCLUDES(m);
    uint32_t set_pipe_timeout(d3xx_handle* h, uint8_t pipe, uint32_t ms) EXCLUDES(m);
    uint32_t enable_gpio(d3xx_handle* h, uint32_t enable, uint32_t direction) EXCLUDES(m);
    uint32_t write_gpio(d3xx_handle* h, uint32_t mask, uint32_t data) EXCLUDES(m);
    uint32_t read_gpio(d3xx_handle* h, uint32_t* data) EXCLUDES(m);
    uint32_t set_gpio_pull(d3xx_handle* h, uint32_t mask, uint32_t pull) EXCLUDES(m);
    uint32_t get_chip_config(d3xx_handle* h, uint8_t* config) EXCLUDES(m);
    uint32_t set_chip_config(d3xx_handle* h, const uint8_t* config) EXCLUDES(m);
    // Status of a call on `h` before its own checks: FT_OK while it is the
    // open handle, the connection's status once that was lost, else
    // FT_INVALID_HANDLE (closed).
    uint32_t handle_status(const d3xx_handle* h) const REQUIRES(m);

    // Connection ends: the open handle dies with `status`, waiting calls wake.
    void fail_open_handle(uint32_t status) EXCLUDES(m);
    // The host opens a handle (false: the bridge is already open) or closes one.
    bool attach_handle(d3xx_handle* h) EXCLUDES(m);
    void detach_handle(d3xx_handle* h) EXCLUDES(m);

private:
    // One wait of a pipe call on `cv` until `deadline` (none when `forever`)
    // or until notified; the caller checks again what it waits for.
    void wait(kor::unique_lock& lock, bool forever, clock::time_point deadline) REQUIRES(m);
    // Time-out of a pipe call: the call's own, else the pipe's (0: none).
    static clock::time_point deadline_of(uint32_t timeout_ms, bool& forever);
};

}  // namespace orvel_virtual::detail
