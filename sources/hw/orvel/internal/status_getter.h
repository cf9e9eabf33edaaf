#pragma once
// Host side of the instrument's status channel: asks for status reports and
// decodes them into the shared status record, tracks the output engine's
// per-group ready bits, sends the reboot and boot-loader requests and runs the
// startup handshake of an instrument being opened.
//
// Threading: the two handlers run on the communication's receive listener;
// they write the status record (under its lock) and notify semaphores that
// the requesting threads wait on. The version records take their own locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/orvel/communication.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/timeout.h"
#include "kor_cpp/utils/version.h"

namespace orvel {

class status_getter {
public:
    using message_sink_t = std::function<void(std::string)>;

    enum request : uint8_t { update = 1, reboot = 2, bootloader = 3 };
    static constexpr uint32_t restart_timeout_ms = 5000;
    static constexpr uint32_t startup_request_timeout_ms = 100;
    // Budget counted per pass of the startup handshake, whatever the pass lasted.
    static constexpr uint32_t startup_pass_ms = 500;

    // Reports may hold at most as many group entries as `status` has when the
    // getter is built (the device sizes it to its groups), or 3 when it has none.
    // `startup_pause` is the real sleep between two startup passes and
    // `startup_request_timeout` how long a pass waits for its report (tests
    // on a loaded machine lengthen it).
    status_getter(
        communication& comm, message_sink_t message_sink, status_t& status, kor::semaphore& status_changed,
        kor::version<uint16_t>& fpga_version, kor::version<uint16_t>& mcu_version,
        std::chrono::milliseconds startup_pause = std::chrono::milliseconds(startup_pass_ms),
        std::chrono::milliseconds startup_request_timeout = std::chrono::milliseconds(startup_request_timeout_ms));
    ~status_getter();
    status_getter(const status_getter&) = delete;
    status_getter& operator=(const status_getter&) = delete;

    // Each sends one request (no retry) and returns whether a status report
    // arrived in time.
    bool request_update(uint32_t timeout_ms);
    bool request_reboot();
    bool request_bootloader();
    // Sends an update request and returns at once; the report, if one comes,
    // lands in the status record like any other.
    void ask_for_report();

    // True when every group's output engine is ready (also with no groups).
    bool oci_ready() const;
    // Waits until oci_ready() equals `wanted`, without limit for 0xFFFFFFFF;
    // returns the final oci_ready().
    bool wait_oci_ready(bool wanted, uint32_t timeout_ms);

    // Asks for status reports until the instrument reports a loaded FPGA
    // (code not 0) and stores the MCU and FPGA versions; false when
    // `timeout_ms` (counted 500 per pass) runs out first, or as soon as
    // `give_up` turns true (asked before each request and during the pauses).
    bool wait_for_startup(const std::string& serial, uint32_t timeout_ms, const std::function<bool()>& give_up = {});

    // Status reports decoded so far; a reader that remembers the count can
    // tell whether the record holds a report received after that moment.
    uint64_t reports_received() const { return reports_received_.load(std::memory_order_acquire); }

private:
    bool request(uint8_t what, uint32_t timeout_ms);
    void on_status(const std::vector<uint8_t>& report);
    void on_oci_ready(const std::vector<uint8_t>& bits);
    void message(std::string text);

    communication& comm_;
    message_sink_t message_sink_;
    status_t& status_;
    kor::semaphore& status_changed_;
    kor::semaphore report_ready_{0, 1};
    kor::semaphore oci_ready_changed_{0, 1};
    kor::version<uint16_t>& fpga_version_;
    kor::version<uint16_t>& mcu_version_;
    const std::size_t max_groups_;
    const std::chrono::milliseconds startup_pause_;
    const std::chrono::milliseconds startup_request_timeout_;
    std::atomic<uint64_t> reports_received_{0};
};

}  // namespace orvel
