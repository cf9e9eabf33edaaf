#pragma once
// Instruments wired together on the bench: one bench time axis, each
// instrument's sample clock (its own, with a clock error, or another
// instrument's), and trigger outputs driving external trigger inputs.
//
//   orvel_virtual::scoped_bench bench;
//   auto a = bench->attach(make_serial(model_l, 1)), b = bench->attach(make_serial(model_m, 2));
//   wire_trigger(a->serial(), b->serial(), std::chrono::nanoseconds(40));  // turns the bench axis on
//   set_clock_error(b->serial(), -12.5);
//   ... arm b on its external input, then a ...
//   last_run(*b)->bench->trigger   // the leader's trigger instant + 40 ns, within one sample of b
//
// The bench axis (how samples, signals and trigger outputs meet on it) is
// described in sim/README.md, "Wiring instruments together". Wiring names
// instruments by serial number; it holds for instruments attached later and
// survives replugs. bench::reset() clears it and turns the axis off.
// Threading: every function may be called from any thread. A run takes the
// wiring and clock settings at its run flag.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_virtual {

// Picoseconds since the bench origin (the moment the axis was turned on).
using bench_ps = double;

// Turns the bench time axis on (every wiring call does too) or off (which
// also drops every wire, clock and clock error set).
void set_bench_axis(bool on);
bool bench_axis();

// `from`'s trigger output drives `to`'s external trigger input, `delay` later;
// replaces a wire into `to`. std::invalid_argument for from == to or a
// negative delay.
void wire_trigger(std::string_view from, std::string_view to,
                  std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
// `from`'s sample clock feeds `to`'s external time base input: a run of `to`
// with the external time base selected samples on it.
void wire_clock(std::string_view from, std::string_view to);
// The clock error of the instrument's own sample clock, in ppm (a positive
// error makes its sample period longer).
void set_clock_error(std::string_view serial, double ppm);
// The clock error an instrument has: set, or its default (nonzero, within
// +-30 ppm, the same for a serial number on every run).
double clock_error(std::string_view serial);
// Time from the run flag to the first tick of the sample clock at or after
// which sample 0 lies (default 0).
void set_start_skew(std::string_view serial, std::chrono::nanoseconds skew);

// A malformed ORVEL_VIRTUAL_WIRING. what() names the entry:
//   entry 2 "trigger=7391603000001": expected A>B[@NS]
class wiring_spec_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Applies a wiring text in the grammar of ORVEL_VIRTUAL_WIRING (see
// sim/README.md); `known` lists the serial numbers on the bench (empty: any).
// Throws wiring_spec_error naming the first bad entry; nothing is applied then.
void apply_wiring(std::string_view spec, const std::vector<std::string>& known = {});

// Where a run's samples lie on the bench axis (run_truth::bench).
struct bench_timing {
    bench_ps armed_at = 0;            // the run flag
    bench_ps sample0 = 0;             // sample 0
    bench_ps period = 0;              // the sample period, clock error included
    double ppm = 0;                   // clock error of the clock sampled on
    std::string clock_from;           // serial of the instrument whose clock it samples on (its own included)
    bool has_clock = true;            // false: external time base without a clock wired (nothing is sampled)
    std::optional<bench_ps> trigger;  // the trigger instant (trigger output changes)
    std::string trigger_from;         // serial driving the external input, if wired
    std::chrono::nanoseconds trigger_delay{0};

    bench_ps at(uint64_t sample) const { return sample0 + double(sample) * period; }
};

}  // namespace orvel_virtual
