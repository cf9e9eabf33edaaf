/*
 * Holds one engine's clock and turns durations into ticks. choose picks a clock from the longest
 * duration, and ticks_at rounds a duration to ticks at a given clock. autoset and get_real_timings
 * store the clock they choose while holding mutex_, and set stores a caller's clock after a range
 * check. get and to_tick read the atomic without the mutex.
 */
#include "features/flexitrig/fxt_clock.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"

namespace fxt {

namespace {

// Refuses a duration: "what: d s why".
[[noreturn]] void refuse_duration(const char* what, double duration, const char* why) {
    std::ostringstream message;
    message << what << ": " << duration << " s " << why;
    throw hw::exception(hw::invalid_argument, message.str());
}

}  // namespace

clock::clock(const capabilities& caps) : caps_(caps) {}

void clock::set(uint32_t clk) {
    if (clk < caps_.min_clk || clk > caps_.max_clk)
        throw hw::exception(hw::invalid_argument, "fxt::clock::set: " + std::to_string(clk) + " Hz is outside " +
                                                      std::to_string(caps_.min_clk) + " to " +
                                                      std::to_string(caps_.max_clk) + " Hz");
    // The range check runs before the lock is taken, so a refused value changes nothing.
    kor::lock_guard lock(mutex_);
    clk_.store(clk, std::memory_order_seq_cst);
}

uint32_t clock::get() const { return clk_.load(std::memory_order_seq_cst); }

uint32_t clock::choose(const capabilities& caps, double duration) {
    KOR_CONTRACT(caps.clk_div_bits != 0);
    KOR_CONTRACT(caps.delta_time_bits != 0);
    if (!std::isfinite(duration) || duration < 0)
        refuse_duration("fxt::clock: choosing the clock for", duration, "(negative or not finite)");
    // A zero duration would divide by zero below, so the fastest clock is taken.
    if (duration == 0) return caps.max_clk;
    // Worked in doubles so that tiny or huge durations cannot overflow an
    // integer on the way: the divider is clamped before it becomes one.
    const double highest = std::floor((std::ldexp(1.0, caps.delta_time_bits) - 2) / duration);
    // The +1 keeps the resulting clock below highest; 250 MHz over 2046000 gives floor(122.19 + 1)
    // = 123. For long durations highest drops under min_clk and the divider stops at 125001, which
    // yields 1999 Hz.
    const double divider = std::floor(double(caps.max_clk) / std::max(double(caps.min_clk), highest) + 1);
    const double max_divider = std::ldexp(1.0, caps.clk_div_bits) - 1;
    // Clamped to the divider register's range, 1 to 2^clk_div_bits - 1.
    const double g = divider > max_divider ? max_divider : std::max(1.0, divider);
    // With divider 123 this is 2032520 Hz.
    return uint32_t(std::floor(double(caps.max_clk) / g));
}

std::optional<int64_t> clock::ticks_at(uint32_t clk, double duration) {
    const double ticks = std::round(double(clk) * duration);  // halves away from zero
    // Converting 2^63 or more to int64_t would be undefined, so the bound is exclusive.
    if (!(std::fabs(ticks) < 0x1p63)) return std::nullopt;    // also refuses NaN
    return int64_t(ticks);
}

// The caller holds mutex_; choose throws before the store, so a refused duration leaves the clock
// unchanged.
uint32_t clock::autoset_locked(double duration) {
    const uint32_t clk = choose(caps_, duration);
    clk_.store(clk, std::memory_order_seq_cst);
    return clk;
}

uint32_t clock::autoset(double duration) {
    kor::lock_guard lock(mutex_);
    return autoset_locked(duration);
}

int64_t clock::to_tick(double duration) const {
    const uint32_t clk = get();
    const auto ticks = ticks_at(clk, duration);
    if (!ticks)
        refuse_duration("fxt::clock::to_tick", duration,
                        ("has no 64-bit tick count at " + std::to_string(clk) + " Hz").c_str());
    return *ticks;
}

int64_t clock::get_real_timings(double& t1, double& t2, bool use_t1, bool use_t2) {
    kor::lock_guard lock(mutex_);
    // With neither duration used, the clock becomes max_clk and both references stay untouched.
    if (!use_t1 && !use_t2) {
        autoset_locked(0);
        return 0;
    }
    if (use_t1 && !std::isfinite(t1)) refuse_duration("fxt::clock::get_real_timings: t1", t1, "is not finite");
    if (use_t2 && !std::isfinite(t2)) refuse_duration("fxt::clock::get_real_timings: t2", t2, "is not finite");
    // longest starts at 0, so a negative used duration counts as 0 in choosing the clock.
    double longest = 0;
    if (use_t1) longest = std::max(longest, t1);
    if (use_t2) longest = std::max(longest, t2);
    // Everything is worked out before anything is stored, so that a refusal
    // leaves the clock and both durations as they were.
    const uint32_t clk = choose(caps_, longest);
    KOR_CONTRACT(clk != 0);
    // t2 is converted first, so its refusal wins when both fail, and the returned ticks are t1's
    // when both are used.
    std::optional<int64_t> ticks2, ticks1;
    const std::string at_clk = "has no 64-bit tick count at " + std::to_string(clk) + " Hz";
    if (use_t2 && !(ticks2 = ticks_at(clk, t2)))
        refuse_duration("fxt::clock::get_real_timings: t2", t2, at_clk.c_str());
    if (use_t1 && !(ticks1 = ticks_at(clk, t1)))
        refuse_duration("fxt::clock::get_real_timings: t1", t1, at_clk.c_str());
    clk_.store(clk, std::memory_order_seq_cst);
    int64_t last = 0;
    // Each used duration becomes the time the engine realises: 1 ms at 2032520 Hz rounds to 2033
    // ticks, about 1.00024 ms.
    if (use_t2) t2 = double(last = *ticks2) / clk;
    if (use_t1) t1 = double(last = *ticks1) / clk;
    return last;
}

}  // namespace fxt
