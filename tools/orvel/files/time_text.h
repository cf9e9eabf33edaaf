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

// The VCD time base of a sample rate: the $timescale text is one sample period,
// so time stamps are sample numbers. The period is given in the largest unit
// in which it is whole (s, ms, us, ns, ps); a period that is whole in none is
// rounded to picoseconds (femtoseconds above 1 GHz, where a picosecond is more
// than 0.05 % of it), and `exact` is false. Readers such as sigrok take the
// time unit as the sample period, so the rate they read is within 0.05 %.
struct vcd_timebase {
    std::string unit;
    bool exact = true;
};
vcd_timebase vcd_timebase_for(uint64_t rate);

}  // namespace capture_file
