#pragma once
// One FT60x USB3 FIFO bridge: found by serial number and description, then
// read through its IN pipe and written through its OUT pipe with time-outs.
//
// Threading: one thread may read while another writes (separate pipes); open
// and close must not race with transfers on the same bridge (usb_group_t and
// the communication's bridge list take care of that).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "hw/drivers/ftdi-d3xx/core.h"
#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"
#include "hw/drivers/ftdi-d3xx/descriptor.h"
#include "hw/drivers/ftdi-d3xx/exception.h"

namespace d3xx {

class ft245 {
public:
    static constexpr uint8_t out_pipe = 0x02;
    static constexpr uint8_t in_pipe = 0x82;

    // Instant of the last bridge operation of any bridge, under inuse_mutex.
    static std::mutex inuse_mutex;
    static std::chrono::steady_clock::time_point stopwatch;
    // Taken and released by list_devices(..., wait = true).
    static std::mutex ft_mutex;

    ft245() = default;
    ~ft245();
    ft245(const ft245&) = delete;
    ft245& operator=(const ft245&) = delete;

    // Tries the newer library, then the older one.
    err open(const std::string& serial, const std::string& description, uint16_t timeout = 0);
    // Opens the first listed bridge whose serial number begins with `serial`
    // and whose description equals `description`. 2 when none matches.
    err open(bool use_new, const std::string& serial, const std::string& description, uint16_t timeout = 0);
    void close();
    // True when the bridge answers a GPIO read.
    bool is_open();
    FT_HANDLE handle() const { return handle_.load(); }
    // The library that opened the handle (null while closed).
    core* library() const { return handle_.load() != nullptr ? lib_.load() : nullptr; }

    // Writes the whole buffer to the OUT pipe; `written` is 0 on failure.
    err write(std::span<const uint8_t> data, uint64_t& written, uint16_t timeout);
    // Reads up to `size` bytes from the IN pipe into `buf`, which then holds
    // exactly the bytes received (also after a time-out). The pipe time-out
    // is only set again when it changes.
    err read(std::vector<uint8_t>& buf, uint64_t size, uint16_t timeout);
    err flush_rx();
    // Reads the chip configuration into config().
    err read_config();
    err write_config(FT_60XCONFIGURATION config);
    const FT_60XCONFIGURATION& config() const { return config_; }

    static std::vector<hw::descriptor> list_devices(bool use_new, const std::string& prefix, bool wait);
    static std::vector<hw::descriptor> list_devices(const std::string& prefix, bool wait);

    static void set_inuse();
    // True when fewer than `ms` milliseconds passed since the last operation.
    static bool get_inuse(uint32_t ms);

private:
    // Marks the operation and makes sure both libraries are loaded.
    static void begin_operation();

    std::atomic<FT_HANDLE> handle_{nullptr};
    std::atomic<core*> lib_{nullptr};  // the library that opened handle_
    uint16_t last_timeout_ = 0;        // read side only
    FT_60XCONFIGURATION config_{};
};

}  // namespace d3xx
