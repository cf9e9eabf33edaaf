/*
 * Keeps the shared status record up to date from device reports and offers waits on it. The
 * constructor registers handlers for the status and output-ready endpoints, and the destructor
 * removes them. on_status decodes each report and signals status_changed_ and report_ready_.
 * on_oci_ready merges ready bits and signals oci_ready_changed_. request, wait_oci_ready and
 * wait_for_startup send requests or block on these signals until a report or state arrives or time
 * runs out.
 */
#include "hw/orvel/internal/status_getter.h"

#include <stdexcept>

#include "hw/keep_alive.h"
#include "kor_cpp/utils/elapsed_timer.h"
#include "kor_cpp/utils/msleep.h"

namespace orvel {

using commands::endpoints;

namespace {
// The most channel groups an instrument of the family has.
constexpr std::size_t family_max_groups = 3;
}  // namespace

status_getter::status_getter(communication& comm, message_sink_t message_sink, status_t& status,
                             kor::semaphore& status_changed, kor::version<uint16_t>& fpga_version,
                             kor::version<uint16_t>& mcu_version, std::chrono::milliseconds startup_pause,
                             std::chrono::milliseconds startup_request_timeout)
    : comm_(comm),
      message_sink_(std::move(message_sink)),
      status_(status),
      status_changed_(status_changed),
      fpga_version_(fpga_version),
      mcu_version_(mcu_version),
      max_groups_([&status] {
          // Taken from the initial status. An empty snapshot falls back to the family's largest
          // group count.
          const std::size_t n = status.snapshot().groups.size();
          return n != 0 ? n : family_max_groups;
      }()),
      startup_pause_(startup_pause),
      startup_request_timeout_(startup_request_timeout) {
    comm_.register_ep(endpoints::status, [this](kor_com::acknowledge, std::vector<uint8_t> p) { on_status(p); });
    // If the second registration throws, the first is removed, so no handler outlives a half-built
    // object.
    try {
        comm_.register_ep(endpoints::oci_ready,
                          [this](kor_com::acknowledge, std::vector<uint8_t> p) { on_oci_ready(p); });
    } catch (...) {
        comm_.unregister_ep(endpoints::status);
        throw;
    }
}

status_getter::~status_getter() {
    comm_.unregister_ep(endpoints::status);
    comm_.unregister_ep(endpoints::oci_ready);
}

// A malformed report throws out of the handler (the communication logs it)
// before anything is committed or signalled.
void status_getter::on_status(const std::vector<uint8_t>& report) {
    // The status is stored before either signal, so a woken waiter reads the new report. The
    // previous status is passed to the decoder along with max_groups_.
    status_ = decode_status(report, status_, max_groups_);
    reports_received_.fetch_add(1, std::memory_order_acq_rel);
    status_changed_.notify();
    report_ready_.notify();
}

void status_getter::on_oci_ready(const std::vector<uint8_t>& bits) {
    status_ = apply_oci_ready_bits(bits, status_.snapshot());
    oci_ready_changed_.notify();
}

bool status_getter::request(uint8_t what, uint32_t timeout_ms) {
    // Clearing before sending means a report left from earlier cannot satisfy this wait. Any
    // report arriving after the clear, solicited or not, ends it.
    report_ready_.clear();
    comm_.tx(endpoints::status, {what});
    return report_ready_.wait(timeout_ms);
}

bool status_getter::request_update(uint32_t timeout_ms) { return request(update, timeout_ms); }
// Sends the same request as request_update but does not wait for the answer.
void status_getter::ask_for_report() { comm_.tx(endpoints::status, {update}); }
bool status_getter::request_reboot() { return request(reboot, restart_timeout_ms); }
bool status_getter::request_bootloader() { return request(bootloader, restart_timeout_ms); }

bool status_getter::oci_ready() const { return all_oci_ready(status_.snapshot()); }

// An infinite timeout waits on each change with no limit. Otherwise the remaining time is
// recomputed each pass; for example, 100 ms with 60 elapsed waits up to 40 ms. The final state is
// returned, so callers compare it with wanted.
bool status_getter::wait_oci_ready(bool wanted, uint32_t timeout_ms) {
    const kor::timeout limit(timeout_ms);
    const kor::elapsed_timer timer;
    while (oci_ready() != wanted) {
        if (limit.is_infinite()) {
            oci_ready_changed_.wait(kor::timeout::forever());
            continue;
        }
        const int64_t left = int64_t(timeout_ms) - timer.elapsed_ms();
        if (left <= 0) break;
        oci_ready_changed_.wait(uint32_t(left));
    }
    return oci_ready();
}

void status_getter::message(std::string text) {
    if (message_sink_) message_sink_(std::move(text));
}

bool status_getter::wait_for_startup(const std::string& serial, uint32_t timeout_ms,
                                     const std::function<bool()>& give_up) {
    const auto given_up = [&give_up] { return give_up && give_up(); };
    // Time is counted in startup_pass_ms per pass, not measured, so slow requests do not shorten
    // the budget.
    uint64_t elapsed = 0;
    hw::keep_alive::instance().push_unique(serial);
    for (;;) {
        if (given_up()) return false;
        if (request_update(uint32_t(startup_request_timeout_.count()))) {
            const status_t s = status_.snapshot();
            // A code of 0, or no groups at all, means the FPGA has not come up yet.
            const uint8_t code = s.groups.empty() ? 0 : s.groups[0].fpga_code;
            message("Waiting for device, FPGA version code = " + std::to_string(code));
            if (elapsed >= timeout_ms) return false;
            elapsed += startup_pass_ms;
            if (code != 0) {
                // Checked again after the increment, so a nonzero code on the pass that reaches
                // timeout_ms still returns false.
                if (elapsed >= timeout_ms) return false;
                mcu_version_.set(s.mcu_major, s.mcu_minor, s.mcu_build);
                // The code's high nibble becomes the major version and its low nibble the minor.
                // For example, 35 gives 2.3.0.
                fpga_version_.set(code / 16, code % 16, 0);
                return true;
            }
        } else {
            message("No response while waiting for device startup");
            if (elapsed >= timeout_ms) return false;
            elapsed += startup_pass_ms;
        }
        // In slices, so that giving up does not wait for the pause's end.
        if (!kor::sleep_unless(startup_pause_, given_up)) return false;
    }
}

}  // namespace orvel
