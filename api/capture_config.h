#pragma once
// Translation of the caller's capture settings and simple trigger
// descriptions into the instrument's configuration record. Everything is
// checked before anything is built, so a refused launch changes nothing.
#include <optional>

#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "orvel_api.h"

namespace api_utils {

// The two simple triggers of a launch, engine 0 then engine 1.
struct simple_triggers {
    orvelapi_trigger_description_t a;
    orvelapi_trigger_description_t b;
};

// Builds the configuration for `caps` from `settings` (and, for the simple
// launch, `triggers`). Enumerations and booleans are read as raw integers
// from the caller's bytes, so any bit pattern is defined behaviour. Throws
// hw::exception invalid_argument for a trigger type or channel out of range,
// invalid_config for settings the instrument cannot run (zero clock or depth,
// post-trigger depth above the depth, depth above the capture procedure's
// orvel::max_sampling_depth, unknown time base, pin mode or pull, an external
// trigger that conflicts with engine 1 or with the trigger-output polarity).
orvel::config build_capture_config(const orvel::capabilities& caps, const orvelapi_settings_t& settings,
                                   const std::optional<simple_triggers>& triggers);

}  // namespace api_utils
