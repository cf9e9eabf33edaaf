/*
 * Parses the orvel_soak command line into an options value. The two flags without a value are set
 * directly; every other option takes the next argument, which must read as a non-negative number
 * (except for --library-log) and is converted to its field's type. After the loop, warmup and
 * interval that were left negative are derived from the run time, and the result is checked before
 * it is returned. The usage text goes to stdout for --help and to stderr with a missing value or
 * an unknown option.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace soak {

namespace {

constexpr const char* usage =
    "usage: orvel_soak [options]\n"
    "Opens, captures (every model, every trigger kind), aborts, closes and frees\n"
    "handles on virtual instruments for a fixed time; checks every capture that\n"
    "ends normally against the ground truth and watches resident memory, open\n"
    "descriptors and threads for growth. Exit: 0 pass, 1 failure, 2 usage, 3 hang.\n"
    "  --seconds N            run time (default 60)\n"
    "  --minutes N            run time in minutes\n"
    "  --warmup N             seconds before the baseline is taken (default: a fifth\n"
    "                         of the run time, at most 120)\n"
    "  --interval N           seconds between samples (default: a tenth of the run\n"
    "                         time, between 5 and 60)\n"
    "  --seed N               random seed (default: from the clock; printed)\n"
    "  --hang-seconds N       longest a single call or wait may take (default 180)\n"
    "  --max-depth N          largest sampling depth drawn (default 3000000)\n"
    "  --rss-tolerance-mb N   allowed resident growth over the baseline (default 32)\n"
    "  --fd-tolerance N       allowed growth of open descriptors (default 0)\n"
    "  --thread-tolerance N   allowed growth of threads (default 0)\n"
    "  --library-log FILE     keep the library's log lines in FILE (default: dropped)\n"
    "  --trace                a line per open, capture, ending and close\n"
    "  --shared-bench         run every cycle on one bench of two instruments of each\n"
    "                         model, kept for the whole run (default: a bench per cycle,\n"
    "                         a third of them of two instruments of each model)\n";

// True only when strtod consumed the whole text, the text was not empty and the result is not
// negative; "12x", "" and "-1" all fail.
bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

}  // namespace

std::optional<options> parse_options(int argc, char** argv, int& exit_code) {
    options o;
    // Starts at 2 so that every early return except --help reports a usage mistake.
    exit_code = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            exit_code = 0;
            return std::nullopt;
        }
        if (arg == "--trace" || arg == "--shared-bench") {
            (arg == "--trace" ? o.trace : o.shared_bench) = true;
            continue;
        }
        // An unknown option given as the last argument also lands here, hence "(or is unknown)" in
        // the message.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "orvel_soak: %s needs a value (or is unknown)\n%s", argv[i], usage);
            return std::nullopt;
        }
        const char* value = argv[++i];
        if (arg == "--library-log") {
            o.library_log = value;
            continue;
        }
        double v = 0;
        if (!number(value, v)) {
            std::fprintf(stderr, "orvel_soak: %s: \"%s\" is not a non-negative number\n", argv[i - 1], value);
            return std::nullopt;
        }
        // Conversions truncate: --seed 2.9 gives 2, and --hang-seconds 0.5 gives 0, which the
        // final check rejects. --seconds and --minutes write the same field, so the later one on
        // the line wins.
        if (arg == "--seconds")
            o.seconds = v;
        else if (arg == "--minutes")
            o.seconds = v * 60;
        else if (arg == "--warmup")
            o.warmup = v;
        else if (arg == "--interval")
            o.interval = v;
        else if (arg == "--seed")
            o.seed = uint64_t(v);
        else if (arg == "--hang-seconds")
            o.hang_seconds = unsigned(v);
        else if (arg == "--max-depth")
            o.max_depth = uint64_t(v);
        else if (arg == "--rss-tolerance-mb")
            o.rss_tolerance_mb = v;
        else if (arg == "--fd-tolerance")
            o.fd_tolerance = long(v);
        else if (arg == "--thread-tolerance")
            o.thread_tolerance = long(v);
        else {
            // argv[i - 1] because i has already moved past the option's value.
            std::fprintf(stderr, "orvel_soak: unknown option %s\n%s", argv[i - 1], usage);
            return std::nullopt;
        }
    }
    // With the default 60 s run, warmup is min(120, 12) = 12 and interval is clamp(6, 5, 60) = 6.
    // An explicit value, even 0, is kept; an explicit --interval 0 then fails the check below.
    if (o.warmup < 0) o.warmup = std::min(120.0, o.seconds / 5);
    if (o.interval < 0) o.interval = std::clamp(o.seconds / 10, 5.0, 60.0);
    if (o.interval <= 0 || o.hang_seconds == 0 || o.max_depth < 20'000) {
        std::fprintf(stderr,
                     "orvel_soak: --interval and --hang-seconds must be positive, --max-depth at least 20000\n");
        return std::nullopt;
    }
    return o;
}

}  // namespace soak
