/*
 * Builds a model's capabilities from its hw::find_profile row. A model missing from the table
 * throws hw::invalid_argument.
 */
#include "hw/drivers/driver-orvx/internal/capabilities.h"

#include "hw/exception.h"

namespace orvel {

namespace {

// A model value from outside the enumeration is caller input: refuse it.
const hw::model_profile& profile_of(hw::model_t m) {
    const hw::model_profile* profile = hw::find_profile(m);
    if (!profile) throw hw::exception(hw::invalid_argument);
    return *profile;
}

}  // namespace

uint64_t channels_of(hw::model_t m) { return profile_of(m).channels; }

// The initialisers run in declaration order. ch_factory is set before channels uses it, and
// groups_count before thresholds_count; for example, 2 groups give 4 thresholds.
capabilities::capabilities(hw::model_t m)
    : ch_factory(channels_of),
      model(m),
      channels(ch_factory(m)),
      groups_count(profile_of(m).groups),
      thresholds_count(uint8_t(2 * groups_count)) {
    io_types.push_unique(oci::io_t::push_pull);
    io_types.push_unique(oci::io_t::open_drain);
    io_types.push_unique(oci::io_t::input);
}

}  // namespace orvel
