#pragma once
// One channel of a capture group: where its bit lies in the group's value,
// the store it is written to, and its state at the end of what was written.
// Touched only by the group's batch writer, or while the group is idle.
#include <cstdint>

#include "features/trs/builder.h"
#include "features/trs/manager.h"

namespace hw::capture {

struct channel_t {
    // ch_index: the channel's number on the instrument (below 64); bit: its
    // bit in the group's value.
    channel_t(trs::manager& manager, uint8_t ch_index, uint64_t bit);

    // Empties the store and forgets the channel's state, for a new capture.
    void reset();

    trs::manager& manager;
    uint64_t bit;
    uint64_t mask;
    trs::builder builder;
    uint64_t last = 0;  // last value seen, masked
    uint8_t level = 0;
    int64_t time = 0;  // samples written
    uint8_t ch_index;
};

}  // namespace hw::capture
