#pragma once
// The bench's wiring board: whether the bench time axis is on, which
// instrument's trigger output drives which external trigger input, which
// clock feeds which external time base, each instrument's clock error, and
// the trigger outputs' levels over bench time. Process-wide, cleared by
// bench::reset().
//
// Bench time is kept in picoseconds since the bench origin, fixed point with
// 32 fractional bits (bench_q). An instrument's sample clock ticks at
// phase + k * period from the origin (k = 0, 1, ...); sample 0 of a run is the
// first tick at or after the run flag plus the start skew.
//
// Threading: any thread; the board's lock is a leaf (wake-ups of waiting
// instruments run after it is released).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/bench_axis.h"
#include "engine/signal.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "orvel_virtual/wiring.h"

namespace orvel_virtual::control {

using bench_q = engine::wide_t;

// timebase_src of the configuration: the sample clock comes from the time base input.
inline constexpr uint8_t timebase_external = 2;

// The serial numbers ORVEL_VIRTUAL_BENCH names (empty when it is unset).
std::vector<std::string> bench_serials_from_environment();

// Where one run's samples lie on the bench.
struct run_clock {
    bool has_clock = true;
    bench_q armed = 0;    // the run flag
    bench_q sample0 = 0;  // sample 0
    bench_q period = 0;   // one sample, clock error included
    double ppm = 0;
    std::string from;          // the instrument whose clock it samples on
    engine::axis_map signals;  // the signals' axis (nominal sample periods) at each sample

    bench_q at(engine::sample_t n) const { return sample0 + bench_q{n} * period; }
    // The first sample at or after bench time t.
    engine::sample_t first_at(bench_q t) const { return engine::first_sample_at(sample0, period, t); }
};

// A trigger output's changes as far as they are known.
struct output_view {
    bool pending = false;  // armed and not yet triggered: later changes may come
    uint64_t version = 0;  // one more at every change
    bool before = false;   // the level before the first change listed
    std::vector<std::pair<bench_q, bool>> changes;
};

struct trigger_input {
    std::string from;
    std::chrono::nanoseconds delay{0};
};

class wiring_board {
public:
    static wiring_board& get();

    bool axis_on() const EXCLUDES(m_);
    void set_axis(bool on) EXCLUDES(m_);
    void reset() EXCLUDES(m_);

    void wire_trigger(const std::string& from, const std::string& to, std::chrono::nanoseconds delay) EXCLUDES(m_);
    void wire_clock(const std::string& from, const std::string& to) EXCLUDES(m_);
    void set_clock_error(const std::string& serial, double ppm) EXCLUDES(m_);
    double clock_error(const std::string& serial) const EXCLUDES(m_);
    void set_start_skew(const std::string& serial, std::chrono::nanoseconds skew) EXCLUDES(m_);
    void apply(std::string_view spec, const std::vector<std::string>& known) EXCLUDES(m_);
    // ORVEL_VIRTUAL_WIRING, read once after each reset: the error text of a
    // malformed variable ("" when it is fine or unset).
    std::string apply_environment() EXCLUDES(m_);

    // The clock of a run of `serial` whose run flag is set now.
    run_clock plan(const std::string& serial, uint32_t s_clk, bool external_timebase) const EXCLUDES(m_);
    std::optional<trigger_input> input_of(const std::string& serial) const EXCLUDES(m_);

    // The trigger output of `serial`: a run starts (the output goes idle at
    // `at`; returns the run's token), the run triggers (the output goes to
    // the other level at `at`), the run ends without a trigger.
    uint64_t output_armed(const std::string& serial, bench_q at, bool polarity) EXCLUDES(m_);
    void output_triggered(const std::string& serial, uint64_t token, bench_q at) EXCLUDES(m_);
    void output_ended(const std::string& serial, uint64_t token) EXCLUDES(m_);
    output_view output(const std::string& serial) const EXCLUDES(m_);

    // Called (without locks held) whenever a trigger output changes.
    void listen(const void* key, std::function<void()> wake) EXCLUDES(m_);
    void unlisten(const void* key) EXCLUDES(m_);

    static bench_q to_bench(std::chrono::nanoseconds ns);
    // The real moment of bench time `t` (the origin plus `t`).
    std::chrono::steady_clock::time_point real_time(bench_q t) const EXCLUDES(m_);
    static bench_ps to_ps(bench_q t);

private:
    struct output_state {
        uint64_t token = 0;
        bool pending = false;
        bool polarity = true;
        uint64_t version = 0;
        bool before = false;
        std::vector<std::pair<bench_q, bool>> changes;
        void change(bench_q at, bool level);
    };
    struct settings {
        std::map<std::string, trigger_input> inputs;  // by the driven instrument
        std::map<std::string, std::string> clocks;    // driven instrument -> clock source
        std::map<std::string, double> ppm;
    };

    void turn_on() REQUIRES(m_);
    void wake() EXCLUDES(m_);
    static void check_wire(const std::string& from, const std::string& to);

    mutable kor::mutex m_;
    bool on_ GUARDED_BY(m_) = false;
    std::chrono::steady_clock::time_point origin_ GUARDED_BY(m_);
    settings settings_ GUARDED_BY(m_);
    std::map<std::string, std::chrono::nanoseconds> skew_ GUARDED_BY(m_);
    std::map<std::string, output_state> outputs_ GUARDED_BY(m_);
    uint64_t tokens_ GUARDED_BY(m_) = 0;
    std::map<const void*, std::function<void()>> listeners_ GUARDED_BY(m_);
    bool environment_read_ GUARDED_BY(m_) = false;
    std::string environment_error_ GUARDED_BY(m_);
};

// The external input `view` gives an instrument whose run samples on `clock`,
// `delay` behind the output, in that run's samples.
engine::signal input_signal(const output_view& view, const run_clock& clock, std::chrono::nanoseconds delay);

}  // namespace orvel_virtual::control
