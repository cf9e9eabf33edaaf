#include "time_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace capture_file {

seconds_formatter::seconds_formatter(uint64_t rate)
    : rate_(rate), ps_per_sample_(1000000000000ULL % rate == 0 ? 1000000000000ULL / rate : 0) {}

std::string_view seconds_formatter::operator()(uint64_t sample) {
    const uint64_t whole = sample / rate_;
    const uint64_t rest = sample % rate_;
    const uint64_t frac_ps =
        ps_per_sample_ ? rest * ps_per_sample_
                       : static_cast<uint64_t>(static_cast<unsigned __int128>(rest) * 1000000000000ULL / rate_);
    char* const end = text_ + sizeof text_;
    char* p = std::to_chars(text_, end, whole).ptr;
    if (frac_ps != 0) {
        *p++ = '.';
        // Twelve digits, zero-padded, then trailing zeros dropped.
        uint64_t v = frac_ps;
        for (int i = 11; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        p += 12;
        while (p[-1] == '0') --p;
    }
    return {text_, static_cast<size_t>(p - text_)};
}

std::string seconds_text(uint64_t sample, uint64_t rate) { return std::string(seconds_formatter(rate)(sample)); }

std::string rate_text(uint64_t rate) {
    static const struct {
        uint64_t scale;
        const char* unit;
    } units[] = {{1000000000, "GHz"}, {1000000, "MHz"}, {1000, "kHz"}};
    for (const auto& u : units)
        if (rate >= u.scale && rate % u.scale == 0) return std::to_string(rate / u.scale) + " " + u.unit;
    return std::to_string(rate) + " Hz";
}

std::string duration_text(double seconds) {
    static const struct {
        double scale;
        const char* unit;
    } units[] = {{1, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}, {1e-12, "ps"}};
    const double mag = std::fabs(seconds);
    if (mag < 1e-15) return "0 s";
    for (const auto& u : units) {
        if (mag >= u.scale * 0.9995 || u.scale == 1e-12) {
            char text[48];
            std::snprintf(text, sizeof text, "%.4g %s", seconds / u.scale, u.unit);
            return text;
        }
    }
    return "0 s";
}

vcd_timebase vcd_timebase_for(uint64_t rate) {
    constexpr uint64_t fs_per_second = 1000000000000000ULL;
    // A unit of 10^e fs as VCD text: "1ns", "10ns", "100ns", ...
    auto unit_text = [](unsigned e) {
        static const char* const names[] = {"fs", "ps", "ns", "us", "ms", "s"};
        static const char* const multiples[] = {"1", "10", "100"};
        return std::string(multiples[e % 3]) + names[e / 3];
    };
    auto power = [](unsigned e) {
        uint64_t v = 1;
        while (e-- > 0) v *= 10;
        return v;
    };
    vcd_timebase tb;
    if (rate > 0 && fs_per_second % rate == 0) {
        // The largest unit the period is a whole number of.
        const uint64_t period_fs = fs_per_second / rate;
        unsigned e = 0;
        while (e < 15 && period_fs % power(e + 1) == 0) ++e;
        const uint64_t per_sample = period_fs / power(e);
        if (per_sample <= 10000) {
            tb.unit = unit_text(e);
            tb.units_per_second = fs_per_second / power(e);
            tb.per_sample = tb.downsample = per_sample;
            return tb;
        }
    }
    // The largest unit at most a thousandth of the period (1 fs at least).
    const uint64_t limit_fs = rate > 0 ? 1000000000000ULL / rate : 1;
    unsigned e = 0;
    while (e < 15 && power(e + 1) <= limit_fs) ++e;
    tb.unit = unit_text(e);
    tb.units_per_second = fs_per_second / power(e);
    // Rounded down: sigrok takes the rate as the whole part of units per
    // second / downsample, which is then the rate or just above it.
    tb.downsample = std::max<uint64_t>(1, tb.units_per_second / rate);
    return tb;
}

}  // namespace capture_file
