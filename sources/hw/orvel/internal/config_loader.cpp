/*
 * Sends configuration commands over the command link and waits for the instrument to acknowledge
 * each one. The constructor registers one handler per acknowledging endpoint, and each handler
 * only releases its own semaphore. Every command goes through send_acknowledged, which clears that
 * semaphore, transmits, waits, and resends once before failing. The configuration packet and the
 * bridge reset share one acknowledgement semaphore, so both hold send_lock_. The output-engine
 * packet holds oci_lock_.
 */
#include "hw/orvel/internal/config_loader.h"

#include <utility>

#include "hw/drivers/driver-orvx/internal/config_packet.h"
#include "hw/exception.h"

namespace orvel {

using commands::endpoints;

void send_acknowledged(communication& comm, endpoints ep, const std::vector<uint8_t>& payload, kor::semaphore& ack,
                       uint32_t timeout_ms) {
    // Two sends means the first plus one resend, so the longest wait is twice the time-out: 2 x
    // 200 ms = 400 ms on the configuration endpoint before hw::exception not_responding.
    constexpr int sends = 2;
    for (int n = 0; n < sends; ++n) {
        // Cleared before each send, so an acknowledgement still pending from an earlier command,
        // or a late one from the first send, cannot end this wait.
        ack.clear();
        comm.tx(ep, payload);
        if (ack.wait(timeout_ms)) return;
    }
    ack.clear();
    throw hw::exception(hw::not_responding, "no acknowledgement from endpoint " + commands::describe(ep) + " after " +
                                                std::to_string(sends) + " sends of " + std::to_string(timeout_ms) +
                                                " ms");
}

namespace {

// Acknowledgements carry nothing: any packet on the endpoint releases the waiter.
communication::handler_t notifier(kor::semaphore& s) {
    // The handler holds the semaphore by reference. It stays valid because the destructor
    // unregisters every endpoint before the member semaphores are destroyed.
    return [&s](kor_com::acknowledge, std::vector<uint8_t>) { s.notify(); };
}

}  // namespace

config_loader::config_loader(communication& comm) : comm_(comm) {
    const std::pair<endpoints, kor::semaphore*> acks[] = {{endpoints::config, &ack_config_},
                                                          {endpoints::run_flag, &ack_run_},
                                                          {endpoints::oci_start, &ack_oci_start_},
                                                          {endpoints::oci_config, &ack_oci_config_}};
    // Counts only the endpoints whose registration returned, so the catch undoes exactly those.
    std::size_t registered = 0;
    try {
        for (const auto& [ep, sem] : acks) {
            comm_.register_ep(ep, notifier(*sem));
            ++registered;
        }
    } catch (...) {
        // Leave the endpoints that another part owns untouched.
        for (std::size_t i = 0; i < registered; ++i) comm_.unregister_ep(acks[i].first);
        throw;
    }
}

// Unregisters the same four endpoints the constructor registered.
config_loader::~config_loader() {
    comm_.unregister_ep(endpoints::config);
    comm_.unregister_ep(endpoints::run_flag);
    comm_.unregister_ep(endpoints::oci_start);
    comm_.unregister_ep(endpoints::oci_config);
}

void config_loader::send_config_command(endpoints ep, const std::vector<uint8_t>& payload) {
    // Callers hold send_lock_, because ack_config_ also serves the bridge reset and two waiters on
    // it would take each other's acknowledgement.
    send_acknowledged(comm_, ep, payload, ack_config_, config_timeout_ms);
}

void config_loader::send_oci_config(const std::vector<uint8_t>& payload) {
    send_acknowledged(comm_, endpoints::oci_config, payload, ack_oci_config_, oci_timeout_ms);
}

void config_loader::send_to_device(const config& cfg) {
    const auto packet = build_config_packet(cfg);
    // The packet is built before the lock is taken, so the lock covers only the acknowledged
    // exchange.
    kor::lock_guard lock(send_lock_);
    send_config_command(endpoints::config, packet);
}

// Acknowledged on the configuration endpoint like the configuration packet.
// The acknowledgement is cleared before the first send too: a late one of an
// earlier packet must not pass for the reset's.
void config_loader::reset_ftdi(bool flag) {
    kor::lock_guard lock(send_lock_);
    send_config_command(endpoints::ftdi_reset, {uint8_t(flag)});
}

void config_loader::set_run_flag(bool flag) {
    // No lock here; ack_run_ has no other user in this file. At 500 ms per send, an unacknowledged
    // run flag fails after about 1 s.
    send_acknowledged(comm_, endpoints::run_flag, {uint8_t(flag)}, ack_run_, run_timeout_ms);
}

void config_loader::start_oci(bool flag) {
    send_acknowledged(comm_, endpoints::oci_start, {uint8_t(flag)}, ack_oci_start_, oci_timeout_ms);
}

void config_loader::config_oci(const config& cfg) {
    const auto packet = build_oci_packet(cfg);
    kor::lock_guard lock(oci_lock_);
    send_oci_config(packet);
}

void config_loader::resume_oci() {
    // If the stop is not acknowledged, send_acknowledged throws and the start is never sent.
    start_oci(false);
    start_oci(true);
}

}  // namespace orvel
