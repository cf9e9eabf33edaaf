#pragma once
// Time base of one trigger engine: the engine clock and the conversion of
// durations (seconds) into engine ticks.
//
// Threading: every operation may run on any thread. The clock value is an
// atomic stored with a full fence, so the capture thread sees the value that
// autoset chose on another thread; a mutex keeps read-modify sequences whole.
#include <atomic>
#include <cstdint>
#include <optional>

#include "features/flexitrig/fxt_caps.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace fxt {

class clock {
public:
    explicit clock(const capabilities& caps);
    clock(const clock&) = delete;
    clock& operator=(const clock&) = delete;

    // Stores clk. Throws hw::exception 6 (invalid argument) outside
    // [min_clk, max_clk].
    void set(uint32_t clk);
    // Current clock in Hz; 0 until set or autoset ran.
    uint32_t get() const;
    // Chooses and stores the highest clock at which `duration` still fits in a
    // step's time field (max_clk for 0). May return less than min_clk for long
    // durations, which set() would refuse. Throws hw::exception 6 for a
    // negative or non-finite duration.
    uint32_t autoset(double duration);
    // Ticks of `duration` at the current clock, rounded to the nearest, halves
    // away from zero. Throws hw::exception 6 when the result is not a finite
    // 64-bit number.
    int64_t to_tick(double duration) const;
    // Sets the clock by the longer used duration (a negative t2 counts as 0),
    // then replaces each used duration by the one the engine realises (t2
    // first). Returns the ticks of the last one converted, 0 when none is used.
    // Throws as autoset and to_tick do.
    int64_t get_real_timings(double& t1, double& t2, bool use_t1, bool use_t2);

    // The arithmetic behind autoset and to_tick, for a given clock.
    static uint32_t choose(const capabilities& caps, double duration);
    static std::optional<int64_t> ticks_at(uint32_t clk, double duration);

private:
    friend class steps_manager;  // names mutex_ in its lock order

    uint32_t autoset_locked(double duration) REQUIRES(mutex_);

    mutable kor::mutex mutex_;
    const capabilities& caps_;
    std::atomic<uint32_t> clk_{0};
};

}  // namespace fxt
