#pragma once
// Sample times and rates as text for the capture files.
#include <cstdint>
#include <string>
#include <string_view>

namespace capture_file {

// `sample` / `rate` seconds as an exact decimal with up to 12 fractional digits
// (picoseconds), trailing zeros dropped: "0.000004", "12".
std::string seconds_text(uint64_t sample, uint64_t rate);

// seconds_text for many samples at one rate, without allocating: the text
// lives in the formatter until its next call.
class seconds_formatter {
public:
    explicit seconds_formatter(uint64_t rate);
    std::string_view operator()(uint64_t sample);

private:
    uint64_t rate_;
    uint64_t ps_per_sample_;  // 10^12 / rate when exact, else 0
    char text_[48];
};

// A rate in the largest unit in which it is whole: "250 MHz", "1500 kHz", "7 Hz".
std::string rate_text(uint64_t rate);

// A duration in engineering units with up to 3 significant decimals: "-12.5 us",
// "800 ns", "0 s".
std::string duration_text(double seconds);

// The VCD time base of a sample rate. The time unit ($timescale) is 1, 10 or
// 100 s, ms, us, ns, ps or fs, as IEEE 1364 allows, so every viewer reads
// the right times. Where a sample period is a whole number of such a unit
// (at most 10000 of it) the unit is the largest such, and a sample's time
// stamp is exactly sample * per_sample. Otherwise the unit is the largest
// one at most a thousandth of the period, and time stamps are the sample's
// exact time rounded to the nearest unit: within 0.05 % of a period.
//
// Readers that take a sample per time unit (sigrok's VCD input) read the
// capture at its rate with `downsample`, the whole units in a period: the
// exact rate when the period is whole, within 0.1 % otherwise.
struct vcd_timebase {
    std::string unit;               // "1ns", "10ns", "100ps"
    uint64_t units_per_second = 0;  // 10^15 / the unit in fs
    uint64_t per_sample = 0;        // units per sample period when whole, else 0
    uint64_t downsample = 1;        // units per sample period, rounded down
    bool exact() const { return per_sample != 0; }
    // The time stamp of `sample` at `rate` (the rate this base was made for).
    uint64_t time_of(uint64_t sample, uint64_t rate) const {
        if (per_sample) return sample * per_sample;
        return static_cast<uint64_t>((static_cast<unsigned __int128>(sample) * units_per_second + rate / 2) / rate);
    }
};
vcd_timebase vcd_timebase_for(uint64_t rate);

}  // namespace capture_file
