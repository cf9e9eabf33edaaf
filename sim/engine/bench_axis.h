#pragma once
// An instrument's samples on the bench time axis: how a signal that lives on
// the bench (a function of bench time) looks to one instrument, whose sample n
// lies at coordinate u(n) = origin + n * step of the signal's own axis.
//
// Coordinates are fixed point with 32 fractional bits, so the map is exact
// and its inverse (the first sample at or after a coordinate) agrees with it.
// The level an instrument sees at sample n is the signal's level at
// floor(u(n)); a pulse that falls between two samples is not seen.
#include <cstdint>

#include "engine/signal.h"

namespace orvel_virtual::engine {

using wide_t = unsigned __int128;
inline constexpr unsigned axis_fraction_bits = 32;
inline constexpr wide_t axis_one = wide_t{1} << axis_fraction_bits;

struct axis_map {
    wide_t origin = 0;       // u(0), 32 fractional bits
    wide_t step = axis_one;  // u(n + 1) - u(n), 32 fractional bits, > 0

    // floor(u(n)), or `never` when it does not fit.
    sample_t coordinate(sample_t n) const;
    // The first sample n with u(n) >= c (0 when u(0) >= c), or `never`.
    sample_t first_at(sample_t c) const;
};

// The first sample n >= 0 of a grid origin + n * step (any fixed-point unit)
// at or after `at`, or `never`.
sample_t first_sample_at(wide_t origin, wide_t step, wide_t at);

// `s` as seen by the instrument whose samples `m` places. Starting it at a
// large coordinate costs a bounded walk for every generator (see
// signal_def::anywhere).
signal on_bench_axis(const signal& s, const axis_map& m);

}  // namespace orvel_virtual::engine
