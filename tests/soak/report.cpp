/*
 * Tracks the process's resources against a baseline and prints them. set_baseline starts the
 * record, each add_sample prints one interval line (tally counters plus differences from the
 * baseline) and returns what grew past its tolerance, and print_table writes the closing summary.
 * All three share baseline_, last_, max_ and the resident-memory window under mutex_, so the
 * watchdog's thread can print the table while the main thread samples.
 */
#include "report.h"

#include <algorithm>
#include <string>

namespace soak {

// Keeps references to the options and the tally, so both must outlive the report; the counters are
// read fresh at each print.
report::report(std::FILE* out, const options& opts, const tally& count) : out_(out), opts_(opts), count_(count) {}

namespace {

// The heap in use, when the allocator counts it.
std::string heap_text(const process_usage& u) {
    // Empty when heap_mb is zero or negative, so the interval line gets no heap part; 12.34 gives
    // ", heap in use 12.3".
    if (u.heap_mb <= 0) return {};
    char text[48];
    std::snprintf(text, sizeof text, ", heap in use %.1f", u.heap_mb);
    return text;
}

}  // namespace

// Writes without taking mutex_ and flushes at once, so the line is out even if the watchdog later
// ends the process with _exit, which flushes no stdio buffers.
void report::line(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

// last_ and max_ start at the baseline, so the table's max column is never below its start.
// Clearing the window means only samples taken after this baseline set the memory floor.
void report::set_baseline(const process_usage& u) {
    kor::lock_guard lock(mutex_);
    baseline_ = u;
    last_ = max_ = u;
    recent_rss_.clear();
}

bool report::has_baseline() const {
    kor::lock_guard lock(mutex_);
    return baseline_.has_value();
}

std::string report::add_sample(double elapsed, const process_usage& u) {
    kor::lock_guard lock(mutex_);
    // Before set_baseline a sample is ignored: nothing is printed and nothing counts as grown.
    if (!baseline_) return {};
    last_ = u;
    max_.rss_mb = std::max(max_.rss_mb, u.rss_mb);
    max_.fds = std::max(max_.fds, u.fds);
    max_.threads = std::max(max_.threads, u.threads);
    const process_usage& b = *baseline_;
    std::fprintf(out_,
                 "[%6.0f s] cycles %6llu  captures %7llu (checked %llu, aborted %llu)  RSS %7.1f MB (%+.1f%s)  fds %ld "
                 "(%+ld)  threads %ld (%+ld)\n",
                 elapsed, static_cast<unsigned long long>(count_.cycles.load()),
                 static_cast<unsigned long long>(count_.captures.load()),
                 static_cast<unsigned long long>(count_.checked.load()),
                 static_cast<unsigned long long>(count_.aborted.load()), u.rss_mb, u.rss_mb - b.rss_mb,
                 heap_text(u).c_str(), u.fds, u.fds - b.fds, u.threads, u.threads - b.threads);
    std::fflush(out_);
    std::string grown;
    char text[300];
    recent_rss_.push_back(u.rss_mb);
    // The window keeps at most rss_window samples; until it fills, the floor is the minimum of
    // fewer samples.
    if (recent_rss_.size() > rss_window) recent_rss_.pop_front();
    const double floor = *std::min_element(recent_rss_.begin(), recent_rss_.end());
    // Growth is reported only when even the lowest recent sample is over the limit. With baseline
    // 100 MB and tolerance 20, samples 130, 115, 140 pass (floor 115), while 125, 130, 140 are
    // reported (floor 125 > 120).
    if (floor > b.rss_mb + opts_.rss_tolerance_mb) {
        std::snprintf(text, sizeof text,
                      "resident memory grew from %.1f MB to %.1f MB and stayed above %.1f MB for %zu samples "
                      "(tolerance %.1f MB); ",
                      b.rss_mb, u.rss_mb, floor, recent_rss_.size(), opts_.rss_tolerance_mb);
        grown += text;
    }
    // Descriptors and threads are judged on this one sample, with no window.
    if (u.fds > b.fds + opts_.fd_tolerance) {
        std::snprintf(text, sizeof text, "open descriptors grew from %ld to %ld (tolerance %ld); ", b.fds, u.fds,
                      opts_.fd_tolerance);
        grown += text;
    }
    if (u.threads > b.threads + opts_.thread_tolerance) {
        std::snprintf(text, sizeof text, "threads grew from %ld to %ld (tolerance %ld): ", b.threads, u.threads,
                      opts_.thread_tolerance);
        grown += text;
        // Both lists of thread names are appended so the added threads can be told apart.
        grown += "[" + b.thread_names + "] became [" + u.thread_names + "]; ";
    }
    // Each finding ends in "; ", so cutting the last two characters leaves the findings joined
    // with no trailing separator.
    if (!grown.empty()) grown.resize(grown.size() - 2);
    return grown;
}

void report::print_table(double elapsed, const std::string& result) {
    kor::lock_guard lock(mutex_);
    auto n = [](const std::atomic<uint64_t>& v) { return static_cast<unsigned long long>(v.load()); };
    std::fprintf(out_, "\n== orvel_soak: %.0f s, seed %llu\n", elapsed, static_cast<unsigned long long>(opts_.seed));
    std::fprintf(out_, "%-18s %llu (%llu with several handles at once)\n", "cycles", n(count_.cycles),
                 n(count_.concurrent_cycles));
    std::fprintf(out_, "%-18s %llu handles, %llu opens, %llu closes\n", "handles", n(count_.handles), n(count_.opens),
                 n(count_.closes));
    std::fprintf(out_, "%-18s %llu launched, %llu equal to the ground truth (%llu changes compared)\n", "captures",
                 n(count_.captures), n(count_.checked), n(count_.changes));
    std::fprintf(out_, "%-18s %llu requested, %llu ended aborted\n", "aborts", n(count_.aborts), n(count_.aborted));
    std::fprintf(out_, "%-18s %llu closed and %llu freed while capturing, %llu freed while open\n", "interruptions",
                 n(count_.closed_running), n(count_.freed_running), n(count_.freed_open));
    std::fprintf(out_, "%-18s %llu ended by an overflow, a broken bridge, a silent link or an unacknowledged stop\n",
                 "instrument faults", n(count_.faulted));
    // Without a baseline last_ and max_ were never set, so no resource table is printed.
    if (baseline_) {
        const process_usage& b = *baseline_;
        // "held": what the limit applies to; for resident memory the lowest
        // of the last samples, for the others the last one.
        const double held_rss =
            recent_rss_.empty() ? b.rss_mb : *std::min_element(recent_rss_.begin(), recent_rss_.end());
        std::fprintf(out_, "%-18s %10s %10s %10s %10s %10s\n", "", "start", "end", "held", "max", "limit");
        std::fprintf(out_, "%-18s %10.1f %10.1f %10.1f %10.1f %10.1f\n", "RSS (MB)", b.rss_mb, last_.rss_mb, held_rss,
                     max_.rss_mb, b.rss_mb + opts_.rss_tolerance_mb);
        // For descriptors and threads the held column repeats the last sample, because add_sample
        // judges them on that sample.
        std::fprintf(out_, "%-18s %10ld %10ld %10ld %10ld %10ld\n", "open descriptors", b.fds, last_.fds, last_.fds,
                     max_.fds, b.fds + opts_.fd_tolerance);
        std::fprintf(out_, "%-18s %10ld %10ld %10ld %10ld %10ld\n", "threads", b.threads, last_.threads, last_.threads,
                     max_.threads, b.threads + opts_.thread_tolerance);
    } else {
        std::fprintf(out_, "resources: the run ended before the warm-up; no baseline was taken\n");
    }
    std::fprintf(out_, "result: %s\n", result.c_str());
    std::fflush(out_);
}

}  // namespace soak
