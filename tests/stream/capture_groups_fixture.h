#pragma once
// Capture groups over a real transition manager, and readers of a channel's
// store: its level history (support/store_history.h) and its raw records.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "features/trs/manager.h"
#include "hw/hostview_capture.h"
#include "kor_cpp/utils/semaphore.h"
#include "support/eventually.h"
#include "support/store_history.h"

namespace stream_test {

using capture_t = hw::hostview_capture<>;
using record = capture_t::record;

using test_support::history;
using test_support::read_history;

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
        return test_support::eventually([&] {
            std::lock_guard lock(mutex);
            return std::find(log.begin(), log.end(), line) != log.end();
        });
    }

    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int64_t> triggers;
    capture_t capture;  // last: it goes first
};

}  // namespace stream_test
