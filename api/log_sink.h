#pragma once
// Where the library's log lines go. Each handle has a sink; so does the
// process, for the lines that belong to no handle (the D3XX library is
// loaded once per process). A sink without a caller's callback hands its
// lines to the next one up: a handle's to the process's, the process's to
// standard output.
//
// Threading: lines come from any thread. A sink calls its callback under its
// own lock, so calls never overlap and set() returns only once the previous
// callback is neither running nor reachable any more. A handle's lock is
// taken before the process's; no other lock of the library is taken inside
// write(). A line written on a thread that is inside a callback (the
// callback called back into the library) is dropped instead of deadlocking,
// and set() from there is refused.
#include <string>

#include "kor_cpp/utils/thread_annotations.h"
#include "orvel_api.h"

namespace api_utils {

class log_sink {
public:
    // `up` receives the lines while no callback is set (null: standard output).
    explicit log_sink(log_sink* up) : up_(up) {}
    log_sink(const log_sink&) = delete;
    log_sink& operator=(const log_sink&) = delete;

    void write(int level, const std::string& line) noexcept EXCLUDES(mutex_);
    // Replaces the callback (null: back to the next sink up). hw::exception
    // busy when called from inside a callback.
    void set(orvelapi_log_fn fn, void* user) EXCLUDES(mutex_);

    // The process's sink; on first use it also takes the D3XX loader's lines.
    static log_sink& process();

private:
    log_sink* const up_;
    kor::mutex mutex_;
    orvelapi_log_fn fn_ GUARDED_BY(mutex_) = nullptr;
    void* user_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace api_utils
