#pragma once
// One parsed sample of a channel group, as the stream parser reports it: after
// `count` more samples the group's value is `value`.
#include <cstdint>

namespace hw {

template <typename Value = uint64_t, typename Count = uint32_t>
struct logic_trs {
    // Bits 0-17: the group's channels; bit 18: the marker signal.
    Value value = 0;
    // Samples elapsed since the previous record; the record describes the
    // state at the end of them.
    Count count = 0;
    // The trigger has occurred at or before this sample.
    bool trig = false;
};

}  // namespace hw
