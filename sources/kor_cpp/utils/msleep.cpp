#include "kor_cpp/utils/msleep.h"

#include <cerrno>
#include <ctime>

namespace kor {

void msleep(int ms) {
    if (ms <= 0) return;
    timespec want{ms / 1000, long(ms % 1000) * 1000000L};
    timespec rest{};
    while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

}  // namespace kor
