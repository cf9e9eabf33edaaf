#pragma once
// Output side of the instrument for clients: output supply per half, pin
// modes, output clocks and the output engine's programs, offered as the
// oci::callbacks table. Settings are written into the device's configuration
// record (sent with the next configuration); programs are loaded into the
// engines through the bridges, or rendered into the transition stores so a
// client can show what the pins will do.
//
// Threading: the callables run on the client's thread and are serialised
// among themselves; they write the device configuration without any other
// lock, so they must not run while a capture copies it.
#include <array>
#include <cstdint>
#include <vector>

#include "features/trs/manager.h"
#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/drivers/driver-orvx/internal/oci_types.h"
#include "hw/orvel/internal/config_loader.h"
#include "hw/orvel/internal/oci_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace orvel {

class oci_configurator {
public:
    static constexpr uint32_t base_clock_hz = 125000000;  // 8 ns per engine tick
    // How long a program load waits for the engines to leave the ready state.
    static constexpr uint32_t default_ready_timeout_ms = 5000;

    oci_configurator(const capabilities& caps, config& device_config, config_loader& loader, oci_loader_t& oci_loader,
                     status_getter& getter, trs::manager& manager,
                     uint32_t ready_timeout_ms = default_ready_timeout_ms);
    oci_configurator(const oci_configurator&) = delete;
    oci_configurator& operator=(const oci_configurator&) = delete;

    const oci::callbacks& get_callbacks() const { return callbacks_; }

    // Clock c is output clock c % 2 of the group at configuration position
    // c / 2. Channels are numbered over the whole instrument. Out-of-range
    // clocks and channels throw hw::exception invalid_argument.
    void set_clk_out_enable(uint64_t clock, bool on) EXCLUDES(mutex_);
    void set_clk_out_freq(uint64_t clock, uint64_t hz) EXCLUDES(mutex_);
    void set_pin_output(uint64_t channel, bool on) EXCLUDES(mutex_);
    // Push-pull, open-drain (with pull-up) and input are accepted; any other
    // mode leaves the pin an input with pull-down and returns false.
    bool set_io_type(uint64_t channel, oci::io_t type) EXCLUDES(mutex_);
    // Accepted from 1800 to 3300 mV; otherwise nothing changes and false.
    bool set_vcc_gen(uint64_t channel, uint16_t mv) EXCLUDES(mutex_);
    uint32_t base_clock() const { return base_clock_hz; }
    // Puts every engine into load mode, writes the program through the
    // bridges and starts it. False (engines left in load mode) for a program
    // above the engine's capacity; hw::exception invalid_argument for a
    // program the engine cannot express (checked before anything is sent);
    // hw::exception 12 when the engines do not enter load mode in time.
    bool load_program(const std::vector<oci::word>& words) EXCLUDES(mutex_);
    // Draws what the pins will do during `samples` samples of
    // `sample_period_s` seconds into the transition stores.
    bool render_program(const std::vector<oci::word>& words, int64_t samples, double sample_period_s) EXCLUDES(mutex_);
    bool wait_ready(uint32_t timeout_ms);

private:
    // The device configuration is reached only with mutex_ held.
    config::half_t& half_of(uint64_t channel) REQUIRES(mutex_);
    config::group_t& clock_group(uint64_t clock) REQUIRES(mutex_);
    uint8_t io_type_of(uint64_t channel) const REQUIRES(mutex_);

    const capabilities& caps_;
    config& device_config_;
    config_loader& loader_;
    oci_loader_t& oci_loader_;
    status_getter& getter_;
    trs::manager& manager_;
    const uint32_t ready_timeout_ms_;
    oci::callbacks callbacks_;
    mutable kor::mutex mutex_;
    // Render working storage.
    std::vector<uint8_t> clock_channels_ GUARDED_BY(mutex_);
    std::vector<trs::builder> builders_ GUARDED_BY(mutex_);
};

}  // namespace orvel
