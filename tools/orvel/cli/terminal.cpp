/*
 * Keeps one status line on standard error and turns termination signals into a polled flag.
 * progress_line overwrites its line in place with a carriage return and an erase-to-end escape,
 * and it throttles updates within a phase. interrupt_guard installs one handler for SIGINT,
 * SIGTERM and SIGHUP, which only sets a file-scope flag, and it restores the saved previous
 * actions when it is destroyed; the flag and those saved actions are single process-wide
 * variables. route_library_log points the library's log callback at standard error or at a sink
 * that discards each line.
 */
#include "terminal.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "orvel_api.h"

namespace orvel_cli {

namespace {
// volatile sig_atomic_t is the type a handler may write, so requested() sees the store made in
// on_signal.
volatile std::sig_atomic_t interrupted = 0;
struct sigaction previous_int, previous_term, previous_hup;

void on_signal(int) { interrupted = 1; }
}  // namespace

progress_line::progress_line(bool force) : enabled_(force || ::isatty(STDERR_FILENO)) {}

progress_line::~progress_line() { clear(); }

void progress_line::show(const std::string& text) {
    // An identical text is skipped whatever the time, so a caller may call show on every tick.
    if (!enabled_ || text == last_) return;
    const auto now = std::chrono::steady_clock::now();
    // A new phase shows at once; numbers within a phase at most 10 times a second.
    if (shown_ && now - last_time_ < std::chrono::milliseconds(100) && text.substr(0, 8) == last_.substr(0, 8)) return;
    // The escape erases what is left of the previous text, so a shorter line leaves no tail.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    last_ = text;
    last_time_ = now;
    shown_ = true;
}

void progress_line::clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
    last_.clear();
}

std::string bar(unsigned percent, unsigned width) {
    if (percent > 100) percent = 100;
    // For example, percent 50 and width 30 give 15 '#', 15 spaces and " 50%"; values above 100 are
    // clamped so filled never exceeds width.
    const unsigned filled = percent * width / 100;
    char num[8];
    std::snprintf(num, sizeof num, "%3u%%", percent);
    std::string text = "[";
    text.append(filled, '#');
    text.append(width - filled, ' ');
    text += "] ";
    text += num;
    return text;
}

interrupt_guard::interrupt_guard() {
    // Reset so that a request made under an earlier guard does not stop the new operation.
    interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_int);
    sigaction(SIGTERM, &sa, &previous_term);
    sigaction(SIGHUP, &sa, &previous_hup);
}

interrupt_guard::~interrupt_guard() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    sigaction(SIGHUP, &previous_hup, nullptr);
}

bool interrupt_guard::requested() { return interrupted != 0; }

namespace {

// Called on the library's threads: one write per line, so lines of
// different threads do not mix.
void line_to_stderr(void*, int, const char* line) {
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void drop_line(void*, int, const char*) {}

}  // namespace

void route_library_log(bool verbose) {
    // Both branches install a callback; in quiet mode drop_line throws every line away.
    orvelapi_set_log_callback(nullptr, verbose ? line_to_stderr : drop_line, nullptr);
}

std::FILE* tool_out() { return stdout; }

}  // namespace orvel_cli
