#pragma once
// A log sink that keeps its lines for a test to inspect or wait on. Safe to
// feed from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace test_support {

class log_lines {
public:
    log_lines()
        : fn([this](std::string line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(std::move(line));
              cv_.notify_all();
          }) {}
    log_lines(const log_lines&) = delete;
    log_lines& operator=(const log_lines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& part) const { return count(part) > 0; }
    // Lines containing `part`.
    std::size_t count(const std::string& part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    // Waits until a line contains `part`.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = guard) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }

    // The sink: a callable taking one line. Lives as long as this object.
    const std::function<void(std::string)> fn;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace test_support
