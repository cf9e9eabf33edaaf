#pragma once
// Capture groups over a real transition manager, and a reader that turns a
// channel's store back into its level history.
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "features/trs/manager.h"
#include "hw/hostview_capture.h"
#include "kor_cpp/utils/semaphore.h"

namespace stream_test {

using capture_t = hw::hostview_capture<>;
using record = capture_t::record;

// A channel's history as a level at sample 0 and the changes after it.
struct history {
    uint8_t initial = 0;
    std::vector<std::pair<int64_t, uint8_t>> changes;
    int64_t length = 0;
    bool operator==(const history&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const history& h) {
    os << "initial " << int(h.initial) << ", length " << h.length << ", changes";
    for (const auto& [s, l] : h.changes) os << " " << s << (l ? "^" : "v");
    return os;
}

inline history read_history(const trs::manager& m, std::size_t channel) {
    history h;
    auto it = m.create_iterator(channel);
    it.restart(0, 10.0, 0);
    uint8_t level = 0;
    for (;;) {
        const trs::transition t = it.next();
        if (t.level > 1) break;  // an empty store
        if (t.sample == 0) {
            h.initial = level = t.level;  // of several records at 0 the last one holds
        } else if (t.level != level) {
            h.changes.push_back({t.sample, t.level});
            level = t.level;
        }
        if (t.last) break;
    }
    h.length = it.last_idle().sample;
    return h;
}

struct capture_bench {
    explicit capture_bench(uint64_t channels, uint64_t watermark = 1000)
        : manager(channels, data_ready),
          capture(
              channels, manager, watermark,
              [this](int64_t instant) {
                  std::lock_guard lock(mutex);
                  triggers.push_back(instant);
              },
              [this](const std::string& line) {
                  std::lock_guard lock(mutex);
                  log.push_back(line);
              }) {}

    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex);
        return log;
    }
    std::vector<int64_t> trigger_calls() {
        std::lock_guard lock(mutex);
        return triggers;
    }

    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int64_t> triggers;
    capture_t capture;  // last: it goes first
};

}  // namespace stream_test
