#pragma once
// The live status line on standard error, and Ctrl-C as a request to stop.
#include <chrono>
#include <cstdio>
#include <string>

namespace orvel_cli {

// One line rewritten in place; shown only when standard error is a terminal
// (or when forced), throttled to a few updates per second.
class progress_line {
public:
    explicit progress_line(bool force = false);
    ~progress_line();
    void show(const std::string& text);
    // Clears the line so that ordinary messages follow.
    void clear();
    bool enabled() const { return enabled_; }

private:
    bool enabled_;
    bool shown_ = false;
    std::string last_;
    std::chrono::steady_clock::time_point last_time_{};
};

// "[##########          ]  50%"
std::string bar(unsigned percent, unsigned width = 30);

// Ctrl-C (SIGINT), SIGTERM and SIGHUP set a flag instead of ending the
// process while an interrupt_guard lives; the default actions return when it
// is destroyed. A new guard clears the flag.
class interrupt_guard {
public:
    interrupt_guard();
    ~interrupt_guard();
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;
    static bool requested();
};

// The library's log lines go to standard error when `verbose`, else
// nowhere: standard output carries only the tool's own results (tool_out),
// which may be a capture file. Called before any library handle exists, so
// that it covers every line (it sets the library's process-wide callback).
void route_library_log(bool verbose);
std::FILE* tool_out();

}  // namespace orvel_cli
