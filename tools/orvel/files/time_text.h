#pragma once
// Sample times and rates as text for the capture files.
#include <cstdint>
#include <string>

namespace capture_file {

// `sample` / `rate` seconds as an exact decimal with up to 12 fractional digits
// (picoseconds), trailing zeros dropped: "0.000004", "12".
std::string seconds_text(uint64_t sample, uint64_t rate);

// A rate in the largest unit in which it is whole: "250 MHz", "1500 kHz", "7 Hz".
std::string rate_text(uint64_t rate);

// A duration in engineering units with up to 3 significant decimals: "-12.5 us",
// "800 ns", "0 s".
std::string duration_text(double seconds);

// The VCD time base of a sample rate: `unit` is the $timescale text, the sample
// period when it is a whole number of seconds, ms, us, ns or ps (time stamps
// are then sample numbers); otherwise 1 ps with rounded time stamps.
struct vcd_timebase {
    std::string unit;
    bool exact = true;
    uint64_t stamp(uint64_t sample, uint64_t rate) const;
};
vcd_timebase vcd_timebase_for(uint64_t rate);

}  // namespace capture_file
