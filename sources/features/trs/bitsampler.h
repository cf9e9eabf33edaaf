#pragma once
// Reads a channel's level at evenly spaced sample positions.
#include <cstdint>

#include "features/trs/iterator.h"
#include "features/trs/store.h"

namespace trs {

class bitsampler {
public:
    explicit bitsampler(const store& s) : it_(s) {}

    // Starts at sample `start`; every next() then advances by `step` (> 0).
    void init(int64_t start, int64_t step);
    // The level (0 or 1) at the current position, then advances. Before the
    // first record of a store it is the opposite of that record's level; at
    // or after the last record, the last record's level. An empty store reads 0.
    uint8_t next();

private:
    iterator it_;
    transition record_{};
    int64_t position_ = 0;
    int64_t step_ = 1;
};

}  // namespace trs
