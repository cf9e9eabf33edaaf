#pragma once
// Command line of orvel_soak.
#include <cstdint>
#include <optional>
#include <string>

namespace soak {

struct options {
    double seconds = 60;             // how long new cycles are started
    double warmup = -1;              // seconds before the baseline; <0: from `seconds`
    double interval = -1;            // seconds between samples; <0: from `seconds`
    uint64_t seed = 0;               // 0: from the clock
    unsigned hang_seconds = 180;     // the watchdog's bound for one call or wait
    uint64_t max_depth = 3'000'000;  // largest sampling depth drawn
    double rss_tolerance_mb = 32;    // allowed resident growth over the baseline
    long fd_tolerance = 0;           // allowed growth of open descriptors
    long thread_tolerance = 0;       // allowed growth of threads
    std::string library_log;         // where the library's log lines go; "": nowhere
    bool trace = false;              // a line per open, capture and ending
    // Six instruments attached for the whole run and opened in any order,
    // instead of a bench per cycle opened in bus order.
    bool shared_bench = false;
};

// The options, or nothing after printing why (or the usage) to stderr.
// `exit_code` is then 0 for --help and 2 for a mistake.
std::optional<options> parse_options(int argc, char** argv, int& exit_code);

}  // namespace soak
