#pragma once
// What the step compiler must know about one hardware trigger engine: its
// time base, its table size, the modes it offers and where each field of a
// compiled step sits in a table word.
#include <array>
#include <cstdint>
#include <vector>

#include "hw/model.h"

namespace fxt {

// Engine mode. Modes 0-2 run the engine from its fixed clock without a step
// table; 3 and 4 arm on the single event of the first step; 5 compiles the
// steps with an untimed arming copy before each; 99 is the flexible,
// step-programmed mode. The others compile the step list as 99 does.
enum class mode_t : uint8_t {
    mode_0 = 0,
    mode_1 = 1,
    mode_2 = 2,
    mode_3 = 3,
    mode_4 = 4,
    mode_5 = 5,
    mode_7 = 7,
    mode_9 = 9,
    mode_10 = 10,
    flexible = 99,
};

// True for the modes that use the engine's fixed clock and no step table.
constexpr bool uses_fixed_clock(mode_t m) { return m == mode_t::mode_0 || m == mode_t::mode_1 || m == mode_t::mode_2; }

// Place of one field in a table word.
struct field_t {
    uint8_t bit_pos;
    uint8_t width;
    bool operator==(const field_t&) const = default;
};

// Index of each field in capabilities::word_layout.
enum word_field : uint8_t {
    field_flag_a,
    field_no_period,
    field_delay,
    field_period,
    field_flag_f,
    field_flag_e,
    field_all_dont_care,
    field_high,
    field_dont_care,
    word_field_count,
};

struct capabilities {
    uint8_t delta_time_bits;  // width of the time fields of a step word
    uint8_t clk_div_bits;     // width of the engine's clock divider
    uint32_t max_clk;         // Hz, engine base clock
    uint32_t min_clk;         // Hz, lowest engine clock
    uint8_t channels;         // channels of the model
    uint8_t group_channels;   // channels one engine covers
    uint16_t max_steps;       // longest step list (and table) the engine takes
    std::vector<mode_t> modes;
    std::array<field_t, word_field_count> word_layout;
    uint8_t flag;  // set: no step compilation in modes 0-2

    bool offers(mode_t m) const;
    bool operator==(const capabilities&) const = default;
};

// Capabilities of a model's engines. Throws hw::exception 1 (not supported)
// for a model value this library does not drive.
capabilities capabilities_of(hw::model_t model);

}  // namespace fxt
