#include "log_sink.h"

#include <cstdio>

#include "hw/drivers/ftdi-d3xx/core.h"
#include "hw/exception.h"

namespace api_utils {

namespace {

// Set while this thread runs a caller's callback.
thread_local bool in_callback = false;

class callback_scope {
public:
    callback_scope() { in_callback = true; }
    ~callback_scope() { in_callback = false; }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;
};

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The D3XX loader's lines: they precede the failure of a bridge operation.
void d3xx_line(const std::string& line) { log_sink::process().write(ORVELAPI_LOG_ERROR, line); }

}  // namespace

void log_sink::write(int level, const std::string& line) noexcept {
    if (in_callback) return;
    try {
        kor::lock_guard lock(mutex_);
        if (fn_) {
            callback_scope scope;
            fn_(user_, level, line.c_str());
        } else if (up_) {
            up_->write(level, line);
        } else {
            print_line(line);
        }
    } catch (...) {
        // A callback that throws must not end the thread that logged.
    }
}

void log_sink::set(orvelapi_log_fn fn, void* user) {
    if (in_callback)
        throw hw::exception(hw::error_code::busy, "log callback: cannot be changed from inside a log callback");
    kor::lock_guard lock(mutex_);
    fn_ = fn;
    user_ = user;
}

log_sink& log_sink::process() {
    // Never destroyed: threads of handles a caller never freed may still log
    // while the process exits.
    static log_sink* const sink = [] {
        auto* s = new log_sink(nullptr);
        d3xx::core::set_log_hook(d3xx_line);
        return s;
    }();
    return *sink;
}

}  // namespace api_utils
