#pragma once
// The soak's findings: resource samples against the baseline, the interval
// lines and the final table. The main thread adds samples between cycles;
// the watchdog may print the table from its own thread when a call hangs.
#include <cstdio>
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
    std::string add_sample(double elapsed, const process_usage& u) EXCLUDES(mutex_);
    // The final table, ending with `result`.
    void print_table(double elapsed, const std::string& result) EXCLUDES(mutex_);
    void line(const std::string& text);

private:
    std::FILE* out_;
    const options& opts_;
    const tally& count_;
    mutable kor::mutex mutex_;
    std::optional<process_usage> baseline_ GUARDED_BY(mutex_);
    process_usage last_ GUARDED_BY(mutex_), max_ GUARDED_BY(mutex_);
};

}  // namespace soak
