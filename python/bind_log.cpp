// The library's log lines, handed to Python's `logging` (logger "orvel").
//
// The library calls its log callback on its own threads, possibly while it
// holds its locks, and a Python thread may at that moment hold the GIL and
// wait for one of those locks inside a library call. So the callback never
// touches Python: it appends the line to a queue and writes a byte to a
// pipe. A Python thread ("orvel-log") waits on the pipe in os.read, without
// the GIL, and then, holding no library lock, takes the queued lines and logs
// them. A thread rather than a drain at each binding call: lines of the
// library's background work (a capture, a close) reach `logging` when they
// are written, also while the program sleeps or waits elsewhere, and a
// handler may call the library. Its frames are Python's own, which the
// interpreter stops cleanly; at exit the thread is stopped and what is left
// is logged.
#include <fcntl.h>
#include <pybind11/eval.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "bindings.h"

namespace orvel_py {

namespace {

// Lines beyond this wait are dropped (and counted), so a stalled Python side
// cannot make the library's threads take memory without bound.
constexpr std::size_t max_queued = 100000;

struct log_queue {
    std::mutex mutex;
    std::deque<std::pair<int, std::string>> lines;
    uint64_t dropped = 0;
    int read_fd = -1, write_fd = -1;
};

// Never destroyed: threads of handles never freed may log while the process exits.
log_queue& queue() {
    static log_queue* const q = [] {
        auto* created = new log_queue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
            created->read_fd = fds[0];
            created->write_fd = fds[1];
        }
        return created;
    }();
    return *q;
}

void wake(const log_queue& q) {
    const char byte = 1;
    // A full pipe already holds a wake-up; the reader takes every line.
    [[maybe_unused]] const ssize_t written = ::write(q.write_fd, &byte, 1);
}

// The library's process-wide callback: any thread, never the GIL.
void on_line(void*, int level, const char* line) {
    auto& q = queue();
    bool was_empty = false;
    {
        std::lock_guard lock(q.mutex);
        if (q.lines.size() >= max_queued) {
            ++q.dropped;
            return;
        }
        was_empty = q.lines.empty();
        q.lines.emplace_back(level, line);
    }
    if (was_empty) wake(q);
}

// The queued lines as (level, text) tuples, and how many were dropped since.
py::tuple take_lines() {
    std::deque<std::pair<int, std::string>> lines;
    uint64_t dropped = 0;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        lines.swap(q.lines);
        std::swap(dropped, q.dropped);
    }
    py::list out;
    for (auto& [level, text] : lines) out.append(py::make_tuple(level, py::str(text)));
    return py::make_tuple(out, dropped);
}

constexpr const char* drain_source = R"(
def _start_log_thread(read_fd, take, wake):
    import atexit, logging, os, threading

    logger = logging.getLogger("orvel")
    # A library's logger: an application that configured no logging is not
    # written to (no "last resort" lines on standard error).
    logger.addHandler(logging.NullHandler())
    levels = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG}
    stop = threading.Event()
    order = threading.Lock()  # the thread and the exit hook log in queue order

    def drain():
        with order:
            lines, dropped = take()
            for level, text in lines:
                logger.log(levels.get(level, logging.INFO), text)
            if dropped:
                logger.warning("%d log lines of the library were dropped", dropped)

    def run():
        while not stop.is_set():
            try:
                os.read(read_fd, 4096)
            except OSError:
                return
            drain()

    thread = threading.Thread(target=run, name="orvel-log", daemon=True)
    thread.start()

    def at_exit():
        stop.set()
        wake()
        thread.join(1.0)
        drain()

    atexit.register(at_exit)
)";

}  // namespace

void bind_log(py::module_&) {
    auto& q = queue();
    if (q.read_fd < 0) return;  // no pipe: the lines stay on standard output
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(drain_source, scope);
    scope["_start_log_thread"](q.read_fd, py::cpp_function(take_lines), py::cpp_function([] { wake(queue()); }));
    orvelapi_set_log_callback(nullptr, on_line, nullptr);
}

}  // namespace orvel_py
