#pragma once
// When a capture clears the capture groups and the stores: before the
// instrument is armed (what the API asks for), or once the trigger is seen.
#include <cstdint>

namespace hw {

enum class trigger_mode_t : uint8_t {
    reset_before_arming = 0,
    reset_after_trigger = 1,
};

}  // namespace hw
