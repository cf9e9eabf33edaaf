#pragma once
// What the instrument's firmware decoded from the configuration commands of
// the host, field by field, as plain records.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel_virtual::control {

struct half_settings {
    uint16_t thresh_capture_mv = 0;
    uint16_t vcc_gen_mv = 0;
    std::array<uint8_t, 9> io_pull{};
    std::array<uint8_t, 9> io_type{};
};

struct output_settings {
    uint8_t oci_a = 0;
    uint8_t oci_b = 0;
    uint8_t oci_loading = 0;
    uint32_t pin_mask = 0;
    std::array<uint8_t, 2> clk_out_enable{};
    std::array<uint64_t, 2> clk_out_freq{};
};

struct flex_settings {
    uint32_t clk = 0;
    uint8_t words = 0;
};

struct fast_settings {
    uint8_t ext_enable = 0;
    uint8_t ext_in_pol = 0;
    uint8_t type = 0;
    uint8_t any_edge = 0;
    uint32_t mask = 0;
    uint32_t level = 0;
};

// One group record of the configuration packet (packet order: the host's
// last group is natural group 0).
struct group_settings {
    std::array<half_settings, 2> halves{};
    uint8_t state_clk_mode = 0;
    uint8_t state_clk_src = 0;
    uint8_t master = 0;
    std::array<flex_settings, 2> flex{};
    std::array<fast_settings, 2> fast{};
    std::array<uint8_t, 2> select_fast{};
    uint8_t trig_order = 0;
    uint8_t flag_a = 0;
    output_settings output{};
    uint8_t flag_b = 0;
};

struct capture_settings {
    std::vector<group_settings> groups;
    uint8_t timebase_src = 0;
    uint32_t s_clk = 0;
    uint64_t sampling_depth = 0;
    uint64_t post_trig_depth = 0;
    uint8_t ctrl_a = 0;
    uint8_t ctrl_c = 0;
    uint8_t ext_trig_50r = 0;
    uint8_t trig_out_polarity = 0;
    uint8_t ext_trig_mode = 0;
    uint16_t ext_in_threshold_mv = 0;
    uint8_t tail_a = 0;
};

// One group of the output-engine configuration packet.
struct output_group_settings {
    output_settings output{};
    std::array<half_settings, 2> halves{};
};

// Strict decoders: the packet must have exactly the size that `groups` group
// records need and every format version (and the end marker) must match; the
// reason of a refusal goes to `why`.
std::optional<capture_settings> decode_capture_settings(std::span<const uint8_t> packet, std::size_t groups,
                                                        std::string& why);
std::optional<std::vector<output_group_settings>> decode_output_settings(std::span<const uint8_t> packet,
                                                                         std::size_t groups, std::string& why);

}  // namespace orvel_virtual::control
