#pragma once
// Limits of a capture that both the launch checks of the C interface and the
// capture procedure apply, so that a launch refuses exactly what the
// procedure could not run.
#include <cstdint>
#include <limits>

namespace orvel {

// The deepest capture whose countdown (pre-trigger samples x 1000) and depth
// arithmetic stay inside signed 64 bits: 9 223 372 036 854 775 samples.
inline constexpr uint64_t max_sampling_depth = (uint64_t(std::numeric_limits<int64_t>::max()) - 100) / 1000;

}  // namespace orvel
