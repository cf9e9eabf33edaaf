#pragma once
// What the soak has done so far and the first failure it met. Workers on
// several threads add to it; the main thread reads it between cycles.
#include <atomic>
#include <cstdint>
#include <string>

#include "kor_cpp/utils/thread_annotations.h"

namespace soak {

struct tally {
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> concurrent_cycles{0};  // with more than one handle at once
    std::atomic<uint64_t> handles{0};
    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> closes{0};
    std::atomic<uint64_t> captures{0};        // launched
    std::atomic<uint64_t> checked{0};         // ended normally and equal to the ground truth
    std::atomic<uint64_t> changes{0};         // signal changes compared in those
    std::atomic<uint64_t> aborts{0};          // orvelapi_request_abort calls
    std::atomic<uint64_t> aborted{0};         // captures that ended with ABORTED
    std::atomic<uint64_t> closed_running{0};  // closes while a capture ran
    std::atomic<uint64_t> freed_running{0};   // frees while a capture ran
    std::atomic<uint64_t> freed_open{0};      // frees with the instrument still open
    std::atomic<uint64_t> faulted{0};         // ended by an instrument fault, trimmed and checked
};

// The first failure of the run; the workers stop at the next step once one is set.
class failure_record {
public:
    void set(const std::string& what) {
        kor::lock_guard lock(mutex_);
        if (first_.empty()) first_ = what;
        failed_.store(true);
    }
    bool failed() const { return failed_.load(); }
    std::string first() const {
        kor::lock_guard lock(mutex_);
        return first_;
    }

private:
    mutable kor::mutex mutex_;
    std::string first_ GUARDED_BY(mutex_);
    std::atomic<bool> failed_{false};
};

}  // namespace soak
