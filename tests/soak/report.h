#pragma once
// The soak's findings: resource samples against the baseline, the interval
// lines and the final table. The main thread adds samples between cycles;
// the watchdog may print the table from its own thread when a call hangs.
#include <cstddef>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "kor_cpp/utils/thread_annotations.h"
#include "options.h"
#include "process_usage.h"
#include "tally.h"

namespace soak {

class report {
public:
    report(std::FILE* out, const options& opts, const tally& count);

    // The resources right after the warm-up: later samples are held to it.
    void set_baseline(const process_usage& u) EXCLUDES(mutex_);
    bool has_baseline() const EXCLUDES(mutex_);
    // Adds a sample taken `elapsed` seconds into the run and prints its line;
    // returns what grew beyond its tolerance ("" when nothing did).
    // Descriptors and threads are held to it sample by sample. Resident
    // memory is held to it by the lowest of the last `rss_window` samples:
    // memory that leaks raises every sample, while an allocator's caches
    // (AddressSanitizer's quarantine of freed blocks, some of them large)
    // come and go between samples.
    std::string add_sample(double elapsed, const process_usage& u) EXCLUDES(mutex_);
    // The final table, ending with `result`.
    void print_table(double elapsed, const std::string& result) EXCLUDES(mutex_);
    void line(const std::string& text);

private:
    std::FILE* out_;
    const options& opts_;
    const tally& count_;
    mutable kor::mutex mutex_;
    static constexpr std::size_t rss_window = 3;
    std::optional<process_usage> baseline_ GUARDED_BY(mutex_);
    process_usage last_ GUARDED_BY(mutex_), max_ GUARDED_BY(mutex_);
    std::deque<double> recent_rss_ GUARDED_BY(mutex_);  // the last rss_window samples
};

}  // namespace soak
