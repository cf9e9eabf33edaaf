#pragma once
// Catches calls that hang: every blocking step of the soak runs inside a
// watch scope, and a thread of the watchdog ends the process (exit code 3,
// after handing a message naming the step to `on_hang`) when one stays open
// longer than the bound. A hung call cannot be cancelled, so ending the
// process is the only way to report it.
//
// Threading: scopes may be opened and closed from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kor_cpp/utils/thread_annotations.h"

namespace soak {

class watchdog {
public:
    // `on_hang` receives the message, on the watchdog's thread, before the
    // process ends.
    watchdog(std::chrono::seconds bound, std::function<void(const std::string&)> on_hang);
    ~watchdog();
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

    class scope {
    public:
        // A step that may take the bound plus `extra`.
        scope(watchdog& w, std::string what, std::chrono::seconds extra = std::chrono::seconds(0));
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        watchdog& w_;
        uint64_t id_;
    };

    std::chrono::seconds bound() const { return bound_; }

private:
    struct step {
        std::string what;
        std::chrono::steady_clock::time_point deadline;
    };
    void run() EXCLUDES(mutex_);
    // The first step open past its deadline, or null.
    const step* overdue(std::chrono::steady_clock::time_point now) const REQUIRES(mutex_);

    const std::chrono::seconds bound_;
    const std::function<void(const std::string&)> on_hang_;
    kor::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, step> open_ GUARDED_BY(mutex_);
    uint64_t next_id_ GUARDED_BY(mutex_) = 0;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace soak
