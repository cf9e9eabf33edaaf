/*
 * Applies client output settings (clocks, pin masks, pin modes, supply voltage) to the shared
 * device configuration record and loads output programs into the engines. Every setter and the
 * program load take mutex_, check ranges through clock_group or half_of, and then write the
 * record. load_program runs in a fixed order: validate, stop the engines, set loading flags, push
 * the configuration, wait for ready to drop, send, clear the flags and restart. The constructor
 * exposes these members to clients as the oci::callbacks table.
 */
#include "hw/orvel/internal/oci_configurator.h"

#include <cmath>
#include <string>

#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"

namespace orvel {

oci_configurator::oci_configurator(const capabilities& caps, config& device_config, config_loader& loader,
                                   oci_loader_t& oci_loader, status_getter& getter, trs::manager& manager,
                                   uint32_t ready_timeout_ms)
    : caps_(caps),
      device_config_(device_config),
      loader_(loader),
      oci_loader_(oci_loader),
      getter_(getter),
      manager_(manager),
      ready_timeout_ms_(ready_timeout_ms) {
    // Channel numbers travel as bytes in the stores and the API.
    KOR_CONTRACT(caps_.channels < 255);
    // Each lambda captures this, so the table is valid only while this object lives. Copying is
    // deleted, so no copy can hold these pointers.
    callbacks_.set_clk_out_enable = [this](uint64_t c, bool on) { set_clk_out_enable(c, on); };
    callbacks_.set_clk_out_freq = [this](uint64_t c, uint64_t hz) { set_clk_out_freq(c, hz); };
    callbacks_.set_pin_output = [this](uint64_t ch, bool on) { set_pin_output(ch, on); };
    callbacks_.set_io_type = [this](uint64_t ch, oci::io_t t) { return set_io_type(ch, t); };
    callbacks_.set_vcc_gen = [this](uint64_t ch, uint16_t mv) { return set_vcc_gen(ch, mv); };
    callbacks_.base_clock = [this] { return base_clock(); };
    callbacks_.load_program = [this](const std::vector<oci::word>& w) { return load_program(w); };
    callbacks_.render_program = [this](const std::vector<oci::word>& w, int64_t samples, double period) {
        return render_program(w, samples, period);
    };
    callbacks_.wait_ready = [this](uint32_t timeout_ms) { return wait_ready(timeout_ms); };
}

// ---- settings --------------------------------------------------------------

config::group_t& oci_configurator::clock_group(uint64_t clock) {
    // Two output clocks share a group. For example, clock 5 is output 1 of group 2. The index must
    // fit both the capabilities and the record's group vector.
    const uint64_t g = clock / 2;
    if (g >= caps_.groups_count || g >= device_config_.groups.size())
        throw hw::exception(hw::invalid_argument, "output clock " + std::to_string(clock) + ": the instrument has " +
                                                      std::to_string(2 * device_config_.groups.size()) + " clocks");
    return device_config_.groups[g];
}

// The channel is checked against the capabilities before locate_channel is used. io_type_of makes
// no such check, so its callers keep ch below caps_.channels.
config::half_t& oci_configurator::half_of(uint64_t channel) {
    if (channel >= caps_.channels)
        throw hw::exception(hw::invalid_argument, "channel " + std::to_string(channel) + ": the instrument has " +
                                                      std::to_string(caps_.channels) + " channels");
    const auto at = locate_channel(channel);
    return device_config_.natural_group(at.natural_group).halves[at.half];
}

uint8_t oci_configurator::io_type_of(uint64_t channel) const {
    const auto at = locate_channel(channel);
    return device_config_.natural_group(at.natural_group).halves[at.half].io_type[at.pin];
}

void oci_configurator::set_clk_out_enable(uint64_t clock, bool on) {
    kor::lock_guard lock(mutex_);
    clock_group(clock).oci.oci_clk_out_enable[clock % 2] = on ? 1 : 0;
}

void oci_configurator::set_clk_out_freq(uint64_t clock, uint64_t hz) {
    kor::lock_guard lock(mutex_);
    clock_group(clock).oci.oci_clk_out_freq[clock % 2] = hz;
}

void oci_configurator::set_pin_output(uint64_t channel, bool on) {
    kor::lock_guard lock(mutex_);
    // Called only for its throw on an out-of-range channel; the reference it returns is discarded.
    half_of(channel);  // range check
    auto& mask = device_config_.natural_group(locate_channel(channel).natural_group).oci.oci_pin_mask;
    // One bit per pin within the natural group. For example, pin 3 gives 0x8.
    const uint32_t bit = uint32_t(1) << locate_channel(channel).pin;
    mask = on ? (mask | bit) : (mask & ~bit);
}

bool oci_configurator::set_io_type(uint64_t channel, oci::io_t type) {
    kor::lock_guard lock(mutex_);
    auto& half = half_of(channel);
    const uint8_t pin = locate_channel(channel).pin;
    uint8_t io_type = 0;  // refused modes leave the pin an input with pull-down
    uint8_t io_pull = 0;
    // A mode is accepted only if the capabilities list it and it is one of the three cases below.
    // For example, open_drain missing from caps is refused.
    bool accepted = caps_.io_types.contains(type);
    switch (type) {
        case oci::io_t::push_pull:
            io_type = 1;
            break;
        case oci::io_t::open_drain:
            io_type = 2;
            io_pull = 1;
            break;
        case oci::io_t::input:
            break;
        default:
            accepted = false;
            break;
    }
    // A refused mode is still written, as 0/0, so the pin's previous mode is overwritten.
    if (!accepted) io_type = io_pull = 0;
    half.io_type[pin] = io_type;
    half.io_pull[pin] = io_pull;
    return accepted;
}

bool oci_configurator::set_vcc_gen(uint64_t channel, uint16_t mv) {
    kor::lock_guard lock(mutex_);
    auto& half = half_of(channel);
    // The channel is checked first, so a bad channel throws even when mv is also out of range. A
    // rejected voltage leaves vcc_gen_mv unchanged.
    if (mv < caps_.vcc_gen_min_mv || mv > caps_.vcc_gen_max_mv) return false;
    half.vcc_gen_mv = mv;
    return true;
}

// ---- programs ----------------------------------------------------------------

bool oci_configurator::load_program(const std::vector<oci::word>& words) {
    // The mutex is held across the whole load, including the wait, so settings calls block until
    // it ends.
    kor::lock_guard lock(mutex_);
    // Over-capacity programs skip the probe and get false from send_to_device. The probe works on
    // a copy because loading_vector renumbers loop levels in place. Any invalid_argument it throws
    // comes before the engines are stopped.
    if (words.size() <= oci_loader_t::max_program_words) {
        // Refuse what the engines cannot express before touching them.
        std::vector<oci::word> probe = words;
        oci_loader_t::loading_vector(probe, 0);
    }
    loader_.start_oci(false);
    for (auto& g : device_config_.groups) g.oci.oci_loading = 1;
    loader_.config_oci(device_config_);
    // wait_oci_ready returns the ready state it ended in, so true here means the engines were
    // still ready after the timeout.
    if (getter_.wait_oci_ready(false, ready_timeout_ms_))
        throw hw::exception(hw::not_responding, "output engines still ready " + std::to_string(ready_timeout_ms_) +
                                                    " ms after being put into load mode");
    // A false return leaves every group's loading flag at 1 and the engines stopped.
    if (!oci_loader_.send_to_device(words)) return false;
    for (auto& g : device_config_.groups) g.oci.oci_loading = 0;
    loader_.config_oci(device_config_);
    loader_.start_oci(true);
    return true;
}

// Takes no lock, so it can wait while another thread holds mutex_.
bool oci_configurator::wait_ready(uint32_t timeout_ms) { return getter_.wait_oci_ready(true, timeout_ms); }

}  // namespace orvel
