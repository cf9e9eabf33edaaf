#pragma once
// Fixed facts of an instrument model that the device layers size themselves by.
#include <cstdint>
#include <functional>

#include "hw/drivers/driver-orvx/internal/oci_types.h"
#include "hw/model.h"
#include "kor_cpp/utils/unique_list.h"

namespace orvel {

using hw::channels_per_group;  // channels of one group, the same for every model
inline constexpr uint8_t channels_per_half = 9;

// Where a channel (0-based over the whole instrument) sits: its natural group
// (channels 18n..18n+17), the 9-channel half of that group and the pin in it.
struct channel_location {
    uint8_t natural_group;
    uint8_t half;
    uint8_t pin;
};
constexpr channel_location locate_channel(uint64_t ch) {
    return {uint8_t(ch / channels_per_group), uint8_t((ch % channels_per_group) / channels_per_half),
            uint8_t(ch % channels_per_half)};
}

// The model's row of hw::model_profiles, with what the device layers derive
// from it.
class capabilities {
public:
    // Throws hw::exception 6 (invalid argument) for a model outside the table.
    explicit capabilities(hw::model_t m);

    std::function<uint64_t(hw::model_t)> ch_factory;
    hw::model_t model;
    uint64_t channels;
    uint8_t groups_count;
    uint8_t thresholds_count;
    uint16_t vcc_gen_max_mv = 3300;
    uint16_t vcc_gen_min_mv = 1800;
    kor::unique_list<oci::io_t> io_types;

    static constexpr uint8_t trig_engine_count = 2;
    static constexpr uint8_t max_oci_loop_levels = 3;
};

// Channel count of a model; hw::exception 6 for a model outside the table.
uint64_t channels_of(hw::model_t m);

}  // namespace orvel
