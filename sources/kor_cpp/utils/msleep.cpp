/*
 * Provides two sleeps. msleep resumes after signals. sleep_unless sleeps in slices and stops early
 * when asked.
 */
#include "kor_cpp/utils/msleep.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace kor {

void msleep(int ms) {
    if (ms <= 0) return;
    // Splits milliseconds into seconds and nanoseconds; for example, 1500 becomes {1, 500000000}.
    timespec want{ms / 1000, long(ms % 1000) * 1000000L};
    timespec rest{};
    while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

bool sleep_unless(std::chrono::milliseconds d, const std::function<bool()>& stop, std::chrono::milliseconds slice) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + d;
    for (auto now = clock::now(); now < end; now = clock::now()) {
        if (stop()) return false;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, slice));
    }
    // Asks `stop` once more after the last slice, so a stop request during that final slice still
    // returns false.
    return !stop();
}

}  // namespace kor
