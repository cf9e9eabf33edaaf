/*
 * Builds the capability record of a model's trigger engines. Every value is fixed except the
 * channel count, which comes from the model's hardware profile. A model with no profile is refused
 * before anything is built. offers answers with a linear search of the mode list.
 */
#include "features/flexitrig/fxt_caps.h"

#include <algorithm>
#include <string>

#include "hw/exception.h"

namespace fxt {

bool capabilities::offers(mode_t m) const { return std::find(modes.begin(), modes.end(), m) != modes.end(); }

capabilities capabilities_of(hw::model_t model) {
    const hw::model_profile* profile = hw::find_profile(model);
    if (!profile)
        throw hw::exception(hw::not_supported, "fxt::capabilities_of: model " + std::to_string(uint16_t(model)) +
                                                   " has no trigger engine this library drives");
    capabilities caps{};
    caps.delta_time_bits = 11;
    caps.clk_div_bits = 32;
    caps.max_clk = 250000000;
    caps.min_clk = 2000;
    caps.channels = profile->channels;
    caps.group_channels = hw::channels_per_group;
    caps.max_steps = 256;
    caps.modes = {mode_t::mode_1, mode_t::mode_0, mode_t::mode_2,   mode_t::mode_3, mode_t::mode_4,
                  mode_t::mode_5, mode_t::mode_7, mode_t::flexible, mode_t::mode_9, mode_t::mode_10};
    // Packed without gaps from bit 0 to bit 62; bit 63 stays 0.
    caps.word_layout = {{{0, 1}, {1, 1}, {2, 11}, {13, 11}, {24, 1}, {25, 1}, {26, 1}, {27, 18}, {45, 18}}};
    // With flag set, build_device_data refuses to compile steps in modes 0-2.
    caps.flag = 1;
    return caps;
}

}  // namespace fxt
