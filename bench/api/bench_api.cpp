// The C interface as a client meets it: the memory a fresh handle holds, and
// how fast transitions come out of orvelapi_trs_get_next and
// orvelapi_trs_get_block after a capture on the virtual instrument.
// Run: bench_api --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/instrument.h"
#include "orvel_virtual/types.h"

namespace {

// Resident bytes of the process: pages touched, not address space reserved.
double resident_mb() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_FreshHandleResident(benchmark::State& state) {
    double grown = 0;
    for (auto _ : state) {
        const double before = resident_mb();
        void* h = nullptr;
        if (orvelapi_create_new_handle(&h, ORVEL_L) != OK) state.SkipWithError("no handle");
        grown = std::max(grown, resident_mb() - before);  // the first handle: later ones reuse freed pages
        orvelapi_free(h);
    }
    state.counters["resident_mb"] = grown;
}
BENCHMARK(BM_FreshHandleResident)->Iterations(3)->Unit(benchmark::kMillisecond);

// One capture of 20 M samples whose channel 0 changes every 2 to 6 samples.
struct captured {
    void* handle = nullptr;
    uint64_t transitions = 0;
};

const captured& capture_once() {
    static const captured c = [] {
        captured out;
        auto& bench = orvel_virtual::bench::get();
        auto inst = bench.attach(orvel_virtual::make_serial(orvel_virtual::model_s, 1));
        orvel_virtual::set_signals(*inst, "0=random:7,2,6");
        orvelapi_create_new_handle(&out.handle, ORVEL_S);
        if (orvelapi_device_open_first(out.handle) != OK) return out;
        orvelapi_settings_t s;
        std::memset(&s, 0, sizeof s);
        s.sampling_depth = 20'000'000;
        s.post_trig_depth = 18'000'000;
        s.s_clk = 100'000'000;
        s.timebase_src = TIMEBASE_INTERNAL;
        s.ext_trig_out_polarity = true;
        orvelapi_launch_new_capture_simple_trigger(out.handle, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1}, s);
        bool done = false, ready = false;
        while (!(done && ready) && orvelapi_get_last_error(out.handle) == OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            orvelapi_get_capture_done_flag(out.handle, &done);
            orvelapi_get_ready_flag(out.handle, &ready);
        }
        orvelapi_trs_reset(out.handle, 0);
        std::vector<orvelapi_trs_t> block(1 << 16);
        for (uint32_t n = uint32_t(block.size()); n == block.size();) {
            orvelapi_trs_get_block(out.handle, 0, block.data(), uint32_t(block.size()), &n);
            out.transitions += n;
        }
        // A host that misuses the USB libraries would crash or misbehave on
        // real hardware: such a capture counts as failed.
        for (const auto& line : bench.misuse_log()) {
            std::fprintf(stderr, "%s\n", line.c_str());
            out.transitions = 0;
        }
        return out;
    }();
    return c;
}

void BM_TrsGetNext(benchmark::State& state) {
    const auto& c = capture_once();
    if (c.transitions == 0) state.SkipWithError("the capture failed");
    uint64_t read = 0;
    for (auto _ : state) {
        orvelapi_trs_reset(c.handle, 0);
        bool more = true;
        orvelapi_trs_t t;
        while (more) {
            orvelapi_trs_get_next(c.handle, 0, &t);
            orvelapi_trs_is_not_last(c.handle, 0, &more);
            ++read;
        }
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(int64_t(read));
    state.counters["transitions"] = double(c.transitions);
}
BENCHMARK(BM_TrsGetNext)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TrsGetBlock(benchmark::State& state) {
    const auto& c = capture_once();
    if (c.transitions == 0) state.SkipWithError("the capture failed");
    std::vector<orvelapi_trs_t> block(1 << 16);
    uint64_t read = 0;
    for (auto _ : state) {
        orvelapi_trs_reset(c.handle, 0);
        for (uint32_t n = uint32_t(block.size()); n == block.size();) {
            orvelapi_trs_get_block(c.handle, 0, block.data(), uint32_t(block.size()), &n);
            read += n;
        }
    }
    state.SetItemsProcessed(int64_t(read));
}
BENCHMARK(BM_TrsGetBlock)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
