#pragma once
#include <stdexcept>

#include "capture_info.h"

namespace capture_file {
// Throws std::invalid_argument when the facts cannot describe a capture file.
inline void check_info(const capture_info& info) {
    if (info.sample_rate == 0) throw std::invalid_argument("capture file: sample rate is 0");
    if (info.channels.empty()) throw std::invalid_argument("capture file: no channel selected");
}
}  // namespace capture_file
