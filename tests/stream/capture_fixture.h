#pragma once
// Capture groups over a real transition manager, and a reader that turns a
// channel's store back into its level history.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

// Every record of a channel's store as (sample, level), in order; none for
// an empty store.
inline std::vector<std::pair<int64_t, uint8_t>> raw_records(const trs::manager& m, std::size_t channel) {
    std::vector<std::pair<int64_t, uint8_t>> records;
    auto it = m.create_iterator(channel);
    it.restart(0, 10.0, 0);
    for (;;) {
        const trs::transition t = it.next();
        if (t.level > 1) break;
        records.push_back({t.sample, t.level});
        if (t.last) break;
    }
    return records;
}

// The history up to its length: a change at the very end (where a cut
// store closes its history) is left out.
inline history history_inside(const trs::manager& m, std::size_t channel) {
    history h = read_history(m, channel);
    std::erase_if(h.changes, [&](const auto& change) { return change.first >= h.length; });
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
    // Waits (boundedly) until `line` has been logged.
    bool wait_for_log(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (std::find(log.begin(), log.end(), line) != log.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int64_t> triggers;
    capture_t capture;  // last: it goes first
};

}  // namespace stream_test
