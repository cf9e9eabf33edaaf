/*
 * Query helpers over a step's conditions. They scan all 128 channels, with is_evt covering values
 * 3 to 7 and is_level covering 1 and 2.
 */
#include "features/flexitrig/fxt_step.h"

#include <algorithm>

namespace fxt {

bool step_t::has_level() const { return std::any_of(conditions.begin(), conditions.end(), is_level); }

bool step_t::has_event() const { return std::any_of(conditions.begin(), conditions.end(), is_evt); }

std::bitset<max_channels> step_t::get_evt_mask() const {
    std::bitset<max_channels> mask;
    for (size_t ch = 0; ch < max_channels; ++ch) mask[ch] = is_evt(conditions[ch]);
    return mask;
}

int step_t::get_evt_channel() const {
    const auto it = std::find_if(conditions.begin(), conditions.end(), is_evt);
    // Returns the lowest event channel; with several events the later ones are not reported.
    return it == conditions.end() ? -1 : int(it - conditions.begin());
}

void step_t::invert_level() {
    for (auto& c : conditions) {
        // Don't care and every event value are left as they are.
        if (c == event_t::high)
            c = event_t::low;
        else if (c == event_t::low)
            c = event_t::high;
    }
}

}  // namespace fxt
