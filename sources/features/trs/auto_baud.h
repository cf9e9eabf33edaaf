#pragma once
// Estimates the baud rate of a serial line from its shortest pulse.
#include <array>
#include <cstdint>

#include "features/trs/store.h"

namespace trs {

class auto_baud {
public:
    static constexpr std::array<uint32_t, 15> standard_rates = {
        110, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 921600, 1000000};
    static constexpr int max_records = 1000;
    static constexpr int64_t max_glitch = 5;  // gaps of this many samples or fewer are glitches

    // Scans up to 1000 records from the start of the store. A sampling
    // period that is not positive throws "invalid sampling period".
    auto_baud(const store& s, double sampling_period);

    // 1 / (shortest pulse longer than 5 samples, in seconds), at least 1.
    double estimate() const noexcept { return estimate_; }
    // The nearer standard rate around the estimate (the lower on a tie),
    // 1000000 above it and 1 below 110.
    uint32_t baud() const noexcept { return baud_; }

    static uint32_t pick(double estimate) noexcept;

private:
    double estimate_ = 1.0;
    uint32_t baud_ = 1;
};

}  // namespace trs
