#pragma once
// Firmware of the virtual instrument for the configuration side of the
// command link: it decodes and keeps the configuration packet, the USB3
// reset, the run flag, the trigger words and the output-engine start and
// configuration, acknowledges each command it accepts, answers status
// requests (and sends reports unasked), sends the output-engine ready bits
// and takes the output programs written through the bridges.
//
// Endpoints: 1 configuration (ack on 1), 3 USB3 reset (ack on 1), 5 trigger
// word (ack on 5), 7 status request (report on 7), 10 run flag (ack on 10),
// 12 output start (ack on 12), 13 output configuration (ack on 13, then the
// ready bits on 71). A malformed command is logged and not acknowledged.
// The run flag starts and stops the capture side (control/acquisition.h)
// before it is acknowledged; status reports go out unasked while it is set.
//
// Installed on every instrument at power-up; reach it with firmware::of(inst).
// Settings and faults survive a replug, what was received does not.
// Threading: every method takes the firmware's lock; handlers run on the
// host's transmitting thread or the bench timer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_virtual/instrument.h"
#include "records.h"

namespace orvel_virtual::control {

struct capture_report;  // control/acquisition.h

enum class ack_fault {
    none,
    first_copy_lost,  // every other command on the endpoint (the 1st, 3rd...) goes unacknowledged
    never,            // nothing is acknowledged
    late,             // every acknowledgement reaches the host late (late_ack after the command by default)
    duplicated,       // every acknowledgement goes out twice, one right after the other
    // A run flag of 0 that stops a running capture is never acknowledged (the
    // capture stops all the same), nor is its resend (a run flag of 0 within
    // stop_resend_window of it); every other command on the endpoint is.
    stop_never,
};

// How late a late acknowledgement comes by default: past the host's longest wait (500 ms).
inline constexpr std::chrono::milliseconds late_ack{600};
// A late acknowledgement that the host still takes: past its shortest wait
// (100 ms), within the second of its two sends of a command.
inline constexpr std::chrono::milliseconds slow_ack{150};
// Under ack_fault::stop_never, a run flag of 0 this soon after an
// unacknowledged stop is its resend, and goes unacknowledged too.
inline constexpr std::chrono::milliseconds stop_resend_window{2000};
// Period of the status reports sent unasked while the run flag is set.
inline constexpr std::chrono::milliseconds default_report_period{25};
// Endpoint no host handles, for the stray-frame fault.
inline constexpr uint8_t stray_endpoint = 99;

enum class report_fault {
    none,
    short_report,     // the last byte of the report is missing
    report_version,   // report version byte 2
    entry_version,    // group entry version 4
    engine_version,   // engine entry version 2
    too_many_groups,  // one group entry more than the instrument has
};

struct group_status {
    uint8_t fpga_code = 0x23;  // FPGA 2.3 loaded; 0 while it is not
    bool mem_overflow = false;
    uint8_t data_blocks = 0;
    bool trig_seen = false;
};

struct status_settings {
    uint8_t mcu_major = 1;
    uint8_t mcu_minor = 4;
    uint16_t mcu_build = 0x0203;
    uint8_t state_a = 0;
    bool flag_a = false;  // running the recovery image (set at each requested restart)
    bool flag_b = false;
    uint8_t entry_version = 3;         // 1, 2 or 3
    std::vector<group_status> groups;  // one per group (filled at power-up when empty)
};

class firmware {
public:
    static firmware& of(instrument& inst);

    // Faults of the acknowledgements of commands received on `endpoint`; a
    // late acknowledgement reaches the host `late_by` after its command.
    void set_ack_fault(uint8_t endpoint, ack_fault f, std::chrono::milliseconds late_by = late_ack);
    // Status reports (asked or not) are shaped by `f`: every one from now on,
    // or only the next `count` ones (then they are well-formed again).
    void set_report_fault(report_fault f, unsigned count = always);

    // With stray frames, every status report is preceded by a frame on
    // `stray_endpoint`, which the host does not know.
    void set_stray_frames(bool on);

    // The status settings. While a capture ran since power-up, the capture
    // side (acquisition) supplies trig_seen, mem_overflow and data_blocks.
    status_settings status() const;
    void set_status(status_settings s);
    // Sends a status report now, unasked.
    void send_report();
    // While the run flag is set, a report every `period` (0: none); the
    // default is default_report_period.
    void set_unasked_reports(std::chrono::milliseconds period);

    // What the instrument received and kept.
    std::optional<capture_settings> settings() const;
    std::size_t refused_commands() const;
    std::optional<std::vector<output_group_settings>> output_settings() const;
    std::vector<uint8_t> run_flags() const;  // every accepted run flag, in order
    bool running() const;
    std::vector<uint8_t> usb3_resets() const;
    std::vector<uint8_t> output_starts() const;
    std::vector<uint8_t> ready_bits_sent() const;
    std::size_t status_requests() const;
    // The trigger table of engine `engine` of the group at configuration
    // position `group_index`, word by word.
    std::vector<uint64_t> trigger_table(uint8_t group_index, uint8_t engine) const;
    // The output-engine instructions last written through bridge `n`.
    std::vector<uint32_t> output_program(std::size_t n) const;

    // Called by the power-up hook: forgets what was received and installs
    // the handlers on `inst`.
    void power_up(instrument& inst);

    // Runs after the report that answers a reboot (2) or boot-loader (3)
    // request, as firmware code of `inst`: the file system restarts the
    // instrument from here. One handler for the process, set at load time.
    using restart_handler = std::function<void(instrument& inst, uint8_t request)>;
    static void on_restart_request(restart_handler handler);

private:
    bool take_ack(uint8_t endpoint);
    void acknowledge(instrument& inst, uint8_t received_on, uint8_t ack_endpoint);
    void refuse(instrument& inst, const std::string& why);
    // The fault that shapes the next report; counts a limited fault down.
    report_fault take_report_fault();
    std::vector<uint8_t> report_locked(const std::vector<capture_report>& capture, report_fault fault) const;
    // Starts or stops the unasked reports as the run flag says.
    void follow_run_flag(instrument& inst, bool running);
    void on_config(instrument& inst, const frame& f);
    void on_usb3_reset(instrument& inst, const frame& f);
    void on_trigger(instrument& inst, const frame& f);
    void on_status(instrument& inst, const frame& f);
    void on_run(instrument& inst, const frame& f);
    void on_output_start(instrument& inst, const frame& f);
    void on_output_config(instrument& inst, const frame& f);
    void on_bridge_write(instrument& inst, std::size_t n, std::span<const uint8_t> bytes);

    mutable std::mutex mutex_;
    instrument* inst_ = nullptr;
    std::size_t groups_ = 0;

    // Settings and faults.
    std::map<uint8_t, ack_fault> ack_faults_;
    std::map<uint8_t, uint64_t> ack_counts_;
    std::map<uint8_t, std::chrono::milliseconds> ack_delays_;
    // When the last stop was withheld (ack_fault::stop_never).
    std::optional<std::chrono::steady_clock::time_point> stop_withheld_at_;
    report_fault report_fault_ = report_fault::none;
    unsigned report_faults_left_ = always;
    bool stray_frames_ = false;
    status_settings status_;
    std::chrono::milliseconds report_period_{default_report_period};
    std::optional<timer_id> report_timer_;

    // Received since power-up.
    std::optional<capture_settings> settings_;
    std::optional<std::vector<output_group_settings>> output_settings_;
    std::size_t refused_ = 0;
    std::vector<uint8_t> run_flags_;
    std::vector<uint8_t> usb3_resets_;
    std::vector<uint8_t> output_starts_;
    std::vector<uint8_t> ready_bits_sent_;
    uint8_t ready_bits_ = 0;
    std::size_t status_requests_ = 0;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint64_t>> trigger_tables_;
    std::vector<std::vector<uint32_t>> output_programs_;
};

// The status report bytes for `s` on an instrument of `groups` groups, with
// output-engine ready bit i for group entry i, shaped by `fault`.
std::vector<uint8_t> build_status_report(const status_settings& s, std::size_t groups, uint8_t ready_bits,
                                         report_fault fault);

}  // namespace orvel_virtual::control
