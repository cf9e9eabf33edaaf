#pragma once
#include <cstdint>

namespace oci {

// Output mode of a pin as the output-engine settings name it.
// 0 push-pull, 2 open-drain with pull-up, 3 input; 1 is not supported.
enum class io_t : uint8_t {
    push_pull = 0,
    unsupported = 1,
    open_drain = 2,
    input = 3,
};

}  // namespace oci
