/*
 * Samples a line's level at evenly spaced sample positions by walking the store's transitions
 * forward. init must come before next; it sets the start and step and restarts the iterator.
 */
#include "features/trs/bitsampler.h"

#include <string>

#include "hw/exception.h"

namespace trs {

void bitsampler::init(int64_t start, int64_t step) {
    if (step <= 0)
        throw hw::exception(hw::invalid_argument,
                            "trs::bitsampler::init: step " + std::to_string(step) + " is not positive");
    position_ = start;
    step_ = step;
    it_.restart(0, 10.0, 0);
    record_ = it_.next();
}

uint8_t bitsampler::next() {
    // Newly appended records may arrive later: a `last` record is read again.
    if (record_.last && record_.sample <= position_) record_ = it_.next();
    while (!record_.last && record_.sample <= position_) record_ = it_.next();
    uint8_t level = 0;
    // A record past the position has not switched yet, so the level before it is its inverse;
    // levels above 1 read as 0.
    if (record_.level <= 1) level = record_.sample > position_ ? uint8_t(!record_.level) : record_.level;
    position_ += step_;
    return level;
}

}  // namespace trs
