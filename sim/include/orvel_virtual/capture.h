#pragma once
// The capture side of a virtual instrument, for tests: the signals on its
// inputs, its sample memory, the capture faults, and the ground truth of its
// last run (what each channel carried, sample by sample, and the trigger
// sample it chose). How a capture runs is described in sim/README.md.
//
//   auto inst = bench->attach(make_serial(model_l, 1));
//   set_signals(*inst, "0=clock:10;1-3=spi:4,A55A");     // or a signal_set
//   ... the host configures, sets the run flag, waits for trig_seen, reads the bridges ...
//   const auto truth = last_run(*inst);
//   truth->edges(0, *truth->trigger - 100, *truth->trigger + 100);
//
// Settings survive a replug; a replug ends the run.
// Threading: every function may be called from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_virtual/instrument.h"
#include "orvel_virtual/signals.h"
#include "orvel_virtual/wiring.h"

namespace orvel_virtual {

using engine::edge;
using engine::sample_t;
using engine::signal_set;
using engine::signal_spec_error;

// Samples the pre-trigger ring holds beyond the pre-trigger depth: at the
// trigger, each group's stream starts at max(its skew, trigger - pre-trigger
// depth - pre_trigger_margin).
inline constexpr sample_t pre_trigger_margin = 64;

struct capture_options {
    // Sample memory of each group, in bytes of the stream.
    uint64_t memory_bytes = uint64_t{2} << 30;
    // Bytes per second each bridge delivers at most; 0: as fast as the host reads.
    uint64_t drain_rate = 0;
    // Samples per second of wall-clock time the acquisition advances by; 0:
    // virtual time (the acquisition keeps ahead of the host and never overflows).
    uint64_t acquisition_rate = 0;
    // The acquisition follows the wall clock at the configured sampling
    // clock (s_clk of the configuration); overrides acquisition_rate.
    bool real_time = false;
    // Per group (bridge order): the first sample each group stores after the
    // run flag; groups past the end start at 0.
    std::vector<sample_t> skew = {0, 3, 8};
    // Keep each group's stream bytes once encoded, and serve a later run
    // whose stream is the same (same signals, group start and trigger
    // sample) by copying them, as a bridge hands out what the instrument's
    // memory holds: the reads then cost the host a copy, not the encoding.
    // The bytes are the same either way. Costs memory as large as the
    // streams read; turning it off, or new signals, drops what was kept.
    bool replay = false;
    // Faults.
    bool never_trigger = false;     // the trigger search never finds anything
    bool overflow = false;          // a group's memory overflows once the host has read past
                                    // the middle of its post-trigger part
    bool unplug_streaming = false;  // the instrument vanishes once the host has read past
                                    // the middle of a group's post-trigger part
    bool unplug_waiting = false;    // the instrument vanishes while it waits for the trigger
};

void set_capture_options(instrument& inst, const capture_options& options);
capture_options get_capture_options(instrument& inst);

// The signals on the instrument's inputs from the next run on.
void set_signals(instrument& inst, signal_set signals);
// The same from a signal description in the grammar of ORVEL_VIRTUAL_SIGNALS;
// throws signal_spec_error naming the malformed entry.
void set_signals(instrument& inst, std::string_view spec);
signal_set get_signals(instrument& inst);

// What the instrument did in its last run.
struct run_truth {
    bool running = false;  // the run flag is still set
    uint32_t s_clk = 0;    // from the configuration
    uint64_t pre_trigger = 0;
    uint64_t post_trigger = 0;
    sample_t armed = 0;                 // the first sample the trigger could fall on
    std::optional<sample_t> trigger;    // the trigger sample (samples count from the run flag)
    std::vector<sample_t> group_start;  // per group: the first sample of its stream (once triggered)
    std::vector<bool> overflowed;       // per group
    signal_set signals;
    // When the run flag started the run, and when the instrument found the
    // trigger (and reported it at once); the latter only with `trigger`.
    std::chrono::steady_clock::time_point started_at;
    std::chrono::steady_clock::time_point triggered_at;
    // With the bench time axis on: where the samples lie on it, the trigger
    // instant, the clock and the wire into the external input (whose signal
    // `signals.external` then is, in this run's samples, once known).
    std::optional<bench_timing> bench;

    // The changes of instrument channel `channel` in [begin, end).
    std::vector<edge> edges(unsigned channel, sample_t begin, sample_t end) const;
    bool level_at(unsigned channel, sample_t t) const;
};
std::optional<run_truth> last_run(instrument& inst);

// Waits until the current run has triggered; false after `timeout`.
bool wait_triggered(instrument& inst, std::chrono::milliseconds timeout);

}  // namespace orvel_virtual
