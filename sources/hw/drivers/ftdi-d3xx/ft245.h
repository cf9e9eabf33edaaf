#pragma once
// One FT60x USB3 FIFO bridge: found by serial number and description, then
// read through its IN pipe and written through its OUT pipe with time-outs.
//
// Threading: one thread may read while another writes (separate pipes).
// Every library call on the handle is counted while it runs, and close()
// waits until none is in flight before the handle is closed, so a close from
// another thread never pulls the handle out from under a running call. Calls
// that start after a close see a closed bridge. Two opens of one bridge must
// not run at the same time.
//
// The library's device list is process-wide: building it again invalidates
// the indexes of the list built before, so listing and opening by index run
// under one process-wide lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hw/drivers/ftdi-d3xx/core.h"
#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"
#include "hw/drivers/ftdi-d3xx/descriptor.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/drivers/ftdi-d3xx/read_buffer.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace d3xx {

class ft245 {
public:
    static constexpr uint8_t out_pipe = 0x02;
    static constexpr uint8_t in_pipe = 0x82;

    // Instant of the last bridge operation of any bridge.
    static kor::mutex inuse_mutex;
    static std::chrono::steady_clock::time_point stopwatch GUARDED_BY(inuse_mutex);
    // Held by whoever holds the bridges for a reset or an update; taken and
    // released by list_devices(..., wait = true).
    static kor::mutex ft_mutex ACQUIRED_BEFORE(device_list_mutex);
    // Around building the library's device list and opening by its index.
    static kor::mutex device_list_mutex;

    ft245() = default;
    ~ft245();
    ft245(const ft245&) = delete;
    ft245& operator=(const ft245&) = delete;

    // One bridge as the library lists it.
    struct listed {
        std::string serial;
        std::string description;
        uint32_t location = 0;  // the node's LocId (see bridge_location.h)
        bool opened = false;    // some handle holds it
    };

    // Tries the newer library, then the older one.
    err open(const std::string& serial, const std::string& description, uint16_t timeout = 0,
             std::optional<uint32_t> location = {});
    // Opens the first listed bridge whose serial number begins with `serial`,
    // whose description equals `description` and, when `location` is given,
    // whose LocId equals it. 2 when none matches. On any failure the bridge
    // holds no handle.
    err open(bool use_new, const std::string& serial, const std::string& description, uint16_t timeout = 0,
             std::optional<uint32_t> location = {});
    // Waits for the calls in flight, then closes the handle.
    void close();
    // True when the bridge answers a GPIO read.
    bool is_open();
    FT_HANDLE handle() const;
    // The library that opened the handle (null while closed).
    core* library() const;

    // Writes the whole buffer to the OUT pipe, going on where a short write
    // stopped until every byte is out or `timeout` ms have passed. 0 only
    // when every byte was written; `written` counts the bytes that went out
    // (also on failure). A write that makes no progress or runs out of time
    // fails with FT_TIMEOUT; a failed write aborts the pipe.
    err write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout);
    // Reads up to `size` bytes from the IN pipe into `buf`, which then holds
    // exactly the bytes received (a read may end short, also with success).
    // The pipe time-out is only set again when it changes.
    err read(read_buffer& buf, uint64_t size, uint16_t timeout);
    err flush_rx();
    // Reads the chip configuration into config().
    err read_config();
    err write_config(FT_60XCONFIGURATION config);
    const FT_60XCONFIGURATION& config() const { return config_; }

    static std::vector<hw::descriptor> list_devices(bool use_new, const std::string& prefix, bool wait);
    static std::vector<hw::descriptor> list_devices(const std::string& prefix, bool wait);
    // Every listed bridge with this description (the newer library's list,
    // else the older one's).
    static std::vector<listed> list_bridges(const std::string& description);

    static void set_inuse();
    // True when fewer than `ms` milliseconds passed since the last operation.
    static bool get_inuse(uint32_t ms);

private:
    class call;

    // Marks the operation and makes sure both libraries are loaded.
    static void begin_operation();

    mutable kor::mutex state_mutex_;
    std::condition_variable idle_;  // notified when the last call in flight ends
    FT_HANDLE handle_ GUARDED_BY(state_mutex_) = nullptr;
    core* lib_ GUARDED_BY(state_mutex_) = nullptr;  // the library that opened handle_
    unsigned calls_ GUARDED_BY(state_mutex_) = 0;   // library calls in flight on handle_

    std::atomic<uint16_t> last_timeout_{0};  // IN pipe time-out last set
    FT_60XCONFIGURATION config_{};
};

}  // namespace d3xx
