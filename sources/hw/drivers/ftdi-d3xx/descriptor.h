#pragma once
// An instrument-neutral description of a device found on a bus: its serial
// number and its description text.
#include <string>

namespace hw {

struct descriptor {
    std::string serial_number;
    std::string description;

    bool operator==(const descriptor&) const = default;
};

}  // namespace hw
