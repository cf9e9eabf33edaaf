#pragma once

#include <chrono>
#include <functional>

namespace kor {

// Sleeps `ms` milliseconds (nothing for ms <= 0); a sleep interrupted by a
// signal resumes for the remaining time.
void msleep(int ms);

// Sleeps for `d` in short slices, asking `stop` before each; false as soon
// as `stop` answers true (also right at the end), true after the whole `d`.
bool sleep_unless(std::chrono::milliseconds d, const std::function<bool()>& stop,
                  std::chrono::milliseconds slice = std::chrono::milliseconds(20));

}  // namespace kor
