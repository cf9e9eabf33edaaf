#include "hw/drivers/driver-orvx/internal/capabilities.h"

#include "hw/exception.h"

namespace orvel {

uint64_t channels_of(hw::model_t m) {
    switch (m) {
        case hw::model_t::ORVEL_S:
            return 18;
        case hw::model_t::ORVEL_M:
            return 36;
        case hw::model_t::ORVEL_L:
            return 54;
    }
    // A model value from outside the enumeration is caller input: refuse it.
    throw hw::exception(hw::invalid_argument);
}

capabilities::capabilities(hw::model_t m)
    : ch_factory(channels_of),
      model(m),
      channels(ch_factory(m)),
      groups_count(uint8_t(channels / channels_per_group)),
      thresholds_count(uint8_t(2 * groups_count)) {
    io_types.push_unique(oci::io_t::push_pull);
    io_types.push_unique(oci::io_t::open_drain);
    io_types.push_unique(oci::io_t::input);
}

}  // namespace orvel
