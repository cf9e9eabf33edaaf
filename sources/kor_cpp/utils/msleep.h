#pragma once

namespace kor {

// Sleeps `ms` milliseconds (nothing for ms <= 0); a sleep interrupted by a
// signal resumes for the remaining time.
void msleep(int ms);

}  // namespace kor
