#pragma once
// Types of the output engine (OCI): pin output modes, program steps and the
// table of callables through which clients set it up.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace oci {

// Output mode of a pin as the output-engine settings name it.
// 0 push-pull, 2 open-drain with pull-up, 3 input; 1 is not supported.
enum class io_t : uint8_t {
    push_pull = 0,
    unsupported = 1,
    open_drain = 2,
    input = 3,
};

// One step of an output program.
struct word {
    enum kind_t : uint8_t { pattern = 0, loop_end = 1, program_end = 2, nop = 3 };
    static constexpr uint8_t no_loop = 3;

    uint8_t kind = pattern;
    uint64_t ticks = 0;                // duration of a pattern step in 8 ns engine ticks
    bool long_ticks = false;           // the duration counts in units of 512 ticks
    std::array<uint32_t, 4> levels{};  // bit j: output level of channel j of the instrument
    uint8_t loop_level = no_loop;      // 0..2: this step starts a loop at that level
    uint64_t loop_count = 0;           // loop_end: passes of the loop (28 bits used)
};
static_assert(sizeof(word) == 48);

// Output settings as client callables. Slots 6 and 7 are not bound.
struct callbacks {
    std::function<void(uint64_t clock, bool on)> set_clk_out_enable;
    std::function<void(uint64_t clock, uint64_t hz)> set_clk_out_freq;
    std::function<void(uint64_t channel, bool on)> set_pin_output;
    std::function<bool(uint64_t channel, io_t type)> set_io_type;
    std::function<bool(uint64_t channel, uint16_t mv)> set_vcc_gen;
    std::function<void()> reserved_6;
    std::function<void()> reserved_7;
    std::function<uint32_t()> base_clock;
    std::function<bool(const std::vector<word>& program)> load_program;
    std::function<bool(const std::vector<word>& program, int64_t samples, double sample_period_s)> render_program;
    std::function<bool(uint32_t timeout_ms)> wait_ready;
};

}  // namespace oci
