/*
 * Estimates a serial line's baud from the shortest gap between consecutive transitions at the
 * start of the store, ignoring gaps of 5 samples or fewer, then snaps it to a standard rate.
 */
#include "features/trs/auto_baud.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "features/trs/iterator.h"

namespace trs {

auto_baud::auto_baud(const store& s, double sampling_period) {
    if (!(sampling_period > 0.0)) throw std::runtime_error("invalid sampling period");
    iterator it(s);
    it.restart(0, 10.0, 0);
    int64_t gap = std::numeric_limits<int64_t>::max();
    transition t = it.next();
    // The scan stops at 1000 records, at a record whose level is above 1, or at the last record.
    for (int i = 1; i < max_records && t.level <= 1 && !t.last; ++i) {
        const transition n = it.next();
        const int64_t d = n.sample - t.sample;
        if (d > max_glitch && d < gap) gap = d;
        t = n;
    }
    // With no gap found, gap stays at the int64 maximum and the estimate clamps to 1. Example: 104
    // samples at 1 µs gives 9615.4, picked as 9600.
    estimate_ = std::max(1.0, 1.0 / (double(gap) * sampling_period));
    baud_ = pick(estimate_);
}

uint32_t auto_baud::pick(double b) noexcept {
    if (b < standard_rates.front()) return 1;
    if (b > standard_rates.back()) return standard_rates.back();
    const auto upper = std::lower_bound(standard_rates.begin(), standard_rates.end(), b);
    if (*upper == b || upper == standard_rates.begin()) return *upper;
    const uint32_t low = *(upper - 1);
    // A tie picks the lower rate. Example: 10000 lies 400 from 9600 and 9200 from 19200, so 9600.
    return (b - low <= *upper - b) ? low : *upper;
}

}  // namespace trs
