#pragma once
// Carries configuration from the host to the instrument over the command
// link: the configuration packet, the USB3 bridge reset, the run flag and the
// output engine's start and configuration. Every command is acknowledged by
// an empty packet on an endpoint registered here; a command that stays
// unacknowledged is sent once more, then fails with hw::exception 12.
//
// Threading: send_to_device and reset_ftdi share the configuration
// acknowledgement and exclude each other (send_lock_), config_oci is
// serialised on its own (oci_lock_); set_run_flag and start_oci take no lock
// here. The acknowledgement handlers run on the communication's receive
// listener and only touch their semaphore.
#include <cstdint>
#include <vector>

#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/orvel/communication.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace orvel {

// Clears `ack`, sends `payload` on `ep` and waits up to `timeout_ms` for
// `ack`; on time-out clears it, sends the same bytes once more and waits
// again; a second time-out throws hw::exception 12 ("no acknowledgement from
// endpoint ...") and leaves `ack` at count 0. An acknowledgement left over
// from an earlier command therefore never releases the wait.
void send_acknowledged(communication& comm, commands::endpoints ep, const std::vector<uint8_t>& payload,
                       kor::semaphore& ack, uint32_t timeout_ms);

class config_loader {
public:
    static constexpr uint32_t config_timeout_ms = 200;
    static constexpr uint32_t run_timeout_ms = 500;
    static constexpr uint32_t oci_timeout_ms = 200;

    explicit config_loader(communication& comm);
    ~config_loader();
    config_loader(const config_loader&) = delete;
    config_loader& operator=(const config_loader&) = delete;

    // The configuration packet of `cfg` (trigger tables excluded).
    void send_to_device(const config& cfg);
    // USB3 bridge reset line: the recovery sends false, then true.
    void reset_ftdi(bool flag);
    void set_run_flag(bool flag);
    void start_oci(bool flag);
    // The output-engine packet of `cfg`.
    void config_oci(const config& cfg);
    // Restarts a loaded output program: start_oci(false), then start_oci(true).
    void resume_oci();

private:
    // The only waits on ack_config_ and ack_oci_config_.
    void send_config_command(commands::endpoints ep, const std::vector<uint8_t>& payload) REQUIRES(send_lock_);
    void send_oci_config(const std::vector<uint8_t>& payload) REQUIRES(oci_lock_);

    communication& comm_;
    kor::semaphore ack_config_{0, 1};
    kor::semaphore ack_run_{0, 1};
    kor::semaphore ack_oci_start_{0, 1};
    kor::semaphore ack_oci_config_{0, 1};
    kor::mutex send_lock_;
    kor::mutex oci_lock_;
};

}  // namespace orvel
