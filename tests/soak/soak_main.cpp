// orvel_soak: runs handles through their whole life on virtual instruments
// for a fixed time, cycle after cycle; most cycles run one handle, some two
// or three at once, each opening its instrument whenever it likes. Two
// cycles in three attach just their own instruments; the third runs on a
// bench of two instruments of each model (--shared-bench: every cycle, on
// one bench kept for the whole run). After a warm-up it
// samples resident memory, open descriptors and threads between cycles (when
// no handle exists) and fails when they grow beyond their tolerance, when a
// capture differs from the ground truth, when a call returns what it must
// not, when a USB handle stays open or is misused, or when a call hangs.
//
// The library's log lines go to standard output; the soak's own report is
// written to the standard output it was started with, which is moved aside
// first, so the library's lines go to --library-log or nowhere.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/types.h"
#include "process_usage.h"
#include "report.h"
#include "tally.h"
#include "watchdog.h"
#include "worker.h"

namespace {

namespace ov = orvel_virtual;
using clock_type = std::chrono::steady_clock;

// The report keeps the original standard output; standard output itself
// goes to the library log (or /dev/null).
std::FILE* take_report_stream(const std::string& library_log) {
    std::fflush(stdout);
    std::FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out) return nullptr;
    if (!std::freopen(library_log.empty() ? "/dev/null" : library_log.c_str(), "w", stdout)) return nullptr;
    return out;
}

struct model_info {
    orvelapi_model_t model;
    unsigned channels;
};
constexpr model_info models[] = {{ORVEL_S, 18}, {ORVEL_M, 36}, {ORVEL_L, 54}};

// Attaches instrument n of a model at the end of the bus.
soak::station attach(ov::bench& bench, const model_info& m, unsigned n) {
    soak::station st;
    st.serial = ov::make_serial(uint16_t(m.model), n);
    st.inst = bench.attach(st.serial);
    st.model = m.model;
    st.channels = m.channels;
    st.first_of_model = n == 1;  // the first of its model on the bus
    return st;
}

// The shared bench: two instruments of each model.
std::vector<soak::station> attach_all(ov::bench& bench) {
    std::vector<soak::station> stations;
    for (const model_info& m : models)
        for (unsigned n = 1; n <= 2; ++n) stations.push_back(attach(bench, m, n));
    return stations;
}

// A cycle's bench: one instrument per worker, each of a drawn model, in
// worker order, on an empty bench.
std::vector<soak::station> attach_cycle(ov::bench& bench, unsigned workers, std::mt19937_64& rng) {
    std::vector<soak::station> stations;
    unsigned per_model[std::size(models)] = {};
    for (unsigned k = 0; k < workers; ++k) {
        const std::size_t m = rng() % std::size(models);
        stations.push_back(attach(bench, models[m], ++per_model[m]));
    }
    return stations;
}

// "" when the stand-ins hold nothing of the host's and saw no misuse.
std::string bench_leftovers(ov::bench& bench) {
    const ov::host_resources r = bench.resources();
    std::string out;
    if (r.usb_handles != 0 || r.bridge_handles != 0 || r.device_lists != 0 || r.devices != 0 || r.libusb_contexts != 0)
        out = "the USB stand-ins still hold " + std::to_string(r.usb_handles) + " USB handles, " +
              std::to_string(r.bridge_handles) + " bridge handles, " + std::to_string(r.device_lists) +
              " device lists, " + std::to_string(r.devices) + " devices, " + std::to_string(r.libusb_contexts) +
              " libusb contexts with no handle left";
    if (bench.misuse().total() != 0) {
        if (!out.empty()) out += "; ";
        out += "USB handles misused:";
        for (const auto& l : bench.misuse_log()) out += "\n  " + l;
    }
    return out;
}

// Empties the bench between cycles. The D3XX stand-in's device list (one per
// process, as in the vendor library) keeps the instruments it listed last
// until the next list replaces it, and with them their acquisition threads;
// a fresh, empty list lets them go, so that what the process holds between
// cycles is the library's alone.
void empty_bench(ov::bench& bench) {
    bench.reset();
    using create_list_fn = uint32_t (*)(uint32_t*);
    static const auto create_list = [] {
        void* lib = dlopen("libftd3xx.so", RTLD_NOW | RTLD_NOLOAD);
        return lib ? reinterpret_cast<create_list_fn>(dlsym(lib, "FT_CreateDeviceInfoList")) : nullptr;
    }();
    uint32_t count = 0;
    if (create_list) create_list(&count);
}

// The resources between cycles. The allocator's cached free memory is no
// growth: it is handed back first, so that resident memory counts what is held.
soak::process_usage settled_usage() {
    malloc_trim(0);
    return soak::sample_usage();
}

uint64_t mix(uint64_t seed, uint64_t a, uint64_t b) {
    std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(a), uint32_t(a >> 32), uint32_t(b)};
    uint32_t out[2];
    seq.generate(out, out + 2);
    return (uint64_t(out[0]) << 32) | out[1];
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    auto parsed = soak::parse_options(argc, argv, exit_code);
    if (!parsed) return exit_code;
    soak::options opts = *parsed;
    // One malloc arena: what threads free goes back to one heap that
    // malloc_trim returns to the system before each sample, instead of
    // staying resident in up to eight arenas per core, which would read as
    // growth.
    mallopt(M_ARENA_MAX, 1);
    if (opts.seed == 0) opts.seed = uint64_t(clock_type::now().time_since_epoch().count()) | 1;

    std::FILE* out = take_report_stream(opts.library_log);
    if (!out) {
        std::perror("orvel_soak: cannot set up its report and the library log");
        return 2;
    }

    soak::tally count;
    soak::failure_record failure;
    soak::report rep(out, opts, count);
    const auto start = clock_type::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock_type::now() - start).count(); };
    soak::watchdog dog(std::chrono::seconds(opts.hang_seconds),
                       [&](const std::string& message) { rep.print_table(elapsed(), "FAIL: " + message); });
    soak::shared s{opts, dog, count, failure, [&](const std::string& text) { rep.line(text); }};

    ov::scoped_bench bench;
    const std::vector<soak::station> shared_stations =
        opts.shared_bench ? attach_all(*bench) : std::vector<soak::station>{};
    char intro[400];
    std::snprintf(
        intro, sizeof intro,
        "orvel_soak: %.0f s, seed %llu, %s, warm-up %.0f s, samples every %.0f s, depths up to %llu, "
        "hang bound %u s; tolerances: RSS +%.0f MB, fds +%ld, threads +%ld",
        opts.seconds, static_cast<unsigned long long>(opts.seed),
        opts.shared_bench ? "one bench of six instruments" : "a bench per cycle, a third of them of six instruments",
        opts.warmup, opts.interval, static_cast<unsigned long long>(opts.max_depth), opts.hang_seconds,
        opts.rss_tolerance_mb, opts.fd_tolerance, opts.thread_tolerance);
    rep.line(intro);

    std::mt19937_64 rng(opts.seed);
    double next_sample = 0;
    uint64_t sampled_after = 0;  // cycles run when the last sample was taken
    std::string grown;
    for (uint64_t cycle = 1; elapsed() < opts.seconds && !failure.failed() && grown.empty(); ++cycle) {
        // Mostly one handle; now and then two or three on as many instruments.
        const unsigned roll = unsigned(rng() % 10);
        const unsigned workers = roll < 7 ? 1 : roll < 9 ? 2 : 3;
        // Instruments nobody uses this cycle stay on the bus beside the others.
        const bool shared_cycle = opts.shared_bench || rng() % 3 == 0;
        std::vector<soak::station> stations;
        if (shared_cycle) {
            const std::vector<soak::station> all = opts.shared_bench ? shared_stations : attach_all(*bench);
            std::vector<std::size_t> order(all.size());
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            for (unsigned k = 0; k < workers; ++k) stations.push_back(all[order[k]]);
        } else {
            stations = attach_cycle(*bench, workers, rng);
        }
        std::vector<std::thread> threads;
        for (unsigned k = 0; k < workers; ++k) {
            soak::role r;
            r.alone = workers == 1;
            const std::string name = "cycle " + std::to_string(cycle) + " worker " + std::to_string(k);
            threads.emplace_back(soak::run_worker, std::ref(s), std::cref(stations[k]), mix(opts.seed, cycle, k), r,
                                 name);
        }
        for (auto& t : threads) t.join();
        ++count.cycles;
        if (workers > 1) ++count.concurrent_cycles;

        if (const std::string left = bench_leftovers(*bench); !left.empty()) {
            failure.set("after cycle " + std::to_string(cycle) + ": " + left);
            break;
        }
        if (!opts.shared_bench) {
            stations.clear();
            empty_bench(*bench);
        }
        const double now = elapsed();
        const bool baseline_due = !rep.has_baseline() && now >= opts.warmup;
        if (baseline_due || (rep.has_baseline() && now >= next_sample)) {
            const soak::process_usage u = settled_usage();
            if (baseline_due) {
                rep.set_baseline(u);
                rep.line("baseline taken after " + std::to_string(int(now)) + " s (" + std::to_string(cycle) +
                         " cycles)");
            } else {
                grown = rep.add_sample(now, u);
            }
            next_sample = now + opts.interval;
            sampled_after = cycle;
        }
    }
    // The closing sample, also when the last interval was cut short.
    if (grown.empty() && !failure.failed() && rep.has_baseline() && count.cycles.load() > sampled_after)
        grown = rep.add_sample(elapsed(), settled_usage());
    if (!grown.empty()) failure.set(grown);

    const std::string result = failure.failed() ? "FAIL: " + failure.first() : "PASS";
    rep.print_table(elapsed(), result);
    return failure.failed() ? 1 : 0;
}
