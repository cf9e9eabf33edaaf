/*
 * Measures elapsed time on std::chrono::steady_clock, so changes to the wall clock do not affect
 * readings. restart() moves the start point to now, and elapsed_ms() truncates toward zero.
 */
#pragma once
// Stopwatch on the monotonic clock.
#include <chrono>
#include <cstdint>

namespace kor {

class elapsed_timer {
public:
    elapsed_timer() : start_(std::chrono::steady_clock::now()) {}
    virtual ~elapsed_timer() = default;

    void restart() { start_ = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }
    int64_t elapsed_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count(); }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kor
