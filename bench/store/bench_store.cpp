// Transition store against the naive alternative, a vector of (sample, level)
// records: bytes per transition, append rate and walk rate; and the resize of
// a whole instrument's channels to a common length.
//
// Memory is counted by replacing the global allocation functions: live bytes
// after filling minus live bytes before, divided by the transitions written.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "features/trs/iterator.h"
#include "features/trs/manager.h"
#include "features/trs/store.h"
#include "kor_cpp/utils/semaphore.h"

namespace {

std::atomic<int64_t> live_bytes{0};

// Adds the block's usable size rather than n, so allocator rounding counts too; a request of 0
// becomes 1 byte so the new still returns a distinct non-null pointer, and a malloc failure
// becomes std::bad_alloc as operator new requires.
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    live_bytes.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    // Subtracts the usable size of the same pointer, so every block nets to zero once freed.
    live_bytes.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// With these replaced, every new and delete in the program, including those inside trs::store and
// std::vector, passes through live_bytes; the sized deletes ignore their size so they subtract
// what the allocation added.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Every per-transition figure divides by this count.
constexpr int64_t transitions = 1'000'000;

// With int64_t alignment the level is followed by padding, so each record usually takes 16 bytes.
struct record {
    int64_t sample;
    uint8_t level;
};

// Samples are i * gap with levels alternating 0, 1, 0, ...; gap 10 gives samples 0, 10, 20, ... up
// to 9'999'990, and gap 10000 reaches 9'999'990'000, still well inside int64_t.
void fill(trs::store& s, int64_t gap) {
    for (int64_t i = 0; i < transitions; ++i) s.append(i * gap, uint8_t(i & 1));
}

// The store itself is created with new so its own object falls inside the measured difference; the
// difference is taken before delete, and the counter reports the last iteration's bytes.
void BM_StoreAppend(benchmark::State& state) {
    const int64_t gap = state.range(0);
    double bytes = 0;
    for (auto _ : state) {
        const int64_t before = live_bytes.load();
        auto* s = new trs::store();
        fill(*s, gap);
        bytes = double(live_bytes.load() - before);
        // Using the slice count keeps the filling from being optimised away.
        benchmark::DoNotOptimize(s->get_slices_count());
        delete s;
    }
    state.SetItemsProcessed(state.iterations() * transitions);
    state.counters["bytes_per_transition"] = bytes / double(transitions);
}

// The store is filled once, outside timing; each iteration restarts the iterator and steps exactly
// `transitions` times.
void BM_StoreIterate(benchmark::State& state) {
    const int64_t gap = state.range(0);
    trs::store s;
    fill(s, gap);
    trs::iterator it(s);
    for (auto _ : state) {
        it.restart(0, 10.0, 0);
        for (int64_t i = 0; i < transitions; ++i) benchmark::DoNotOptimize(it.next());
    }
    state.SetItemsProcessed(state.iterations() * transitions);
}

// The same transitions handed over in runs of 256, as a capture writes them.
void BM_StoreAppendRuns(benchmark::State& state) {
    const int64_t gap = state.range(0);
    constexpr int64_t run = 256;
    std::vector<trs::change> changes(run);
    for (auto _ : state) {
        trs::store s;
        for (int64_t i = 0; i < transitions; i += run) {
            // The last run is shorter: 1'000'000 = 3906 x 256 + 64, so the final append gets 64
            // changes.
            const int64_t n = std::min(run, transitions - i);
            for (int64_t j = 0; j < n; ++j) changes[size_t(j)] = {(i + j) * gap, uint8_t((i + j) & 1)};
            // Only the first n entries of the reused buffer are passed.
            s.append(std::span<const trs::change>(changes.data(), size_t(n)));
        }
        benchmark::DoNotOptimize(s.get_slices_count());
    }
    state.SetItemsProcessed(state.iterations() * transitions);
}

// live_bytes counts the vector's capacity, not its size, so growth slack from push_back shows in
// bytes_per_transition.
void BM_VectorBaseline(benchmark::State& state) {
    const int64_t gap = state.range(0);
    double bytes = 0;
    for (auto _ : state) {
        const int64_t before = live_bytes.load();
        auto* v = new std::vector<record>();
        for (int64_t i = 0; i < transitions; ++i) v->push_back({i * gap, uint8_t(i & 1)});
        bytes = double(live_bytes.load() - before);
        benchmark::DoNotOptimize(v->data());
        delete v;
    }
    state.SetItemsProcessed(state.iterations() * transitions);
    state.counters["bytes_per_transition"] = bytes / double(transitions);
}

void BM_VectorBaselineWalk(benchmark::State& state) {
    const int64_t gap = state.range(0);
    // Filled outside timing; compare with BM_StoreIterate at the same gap.
    std::vector<record> v;
    for (int64_t i = 0; i < transitions; ++i) v.push_back({i * gap, uint8_t(i & 1)});
    for (auto _ : state) {
        for (const record& r : v) benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * transitions);
}

// Every channel of an 18- or 54-channel instrument rebuilt at its own length:
// each iteration copies and replays all records of every channel.
void BM_ManagerResize(benchmark::State& state) {
    const auto channels = std::size_t(state.range(0));
    constexpr int64_t per_channel = 20'000;
    constexpr int64_t gap = 10;
    kor::semaphore data;
    trs::manager m(channels, data);
    std::vector<trs::builder> builders = m.create_builders();
    for (const trs::builder& b : builders)
        for (int64_t i = 0; i < per_channel; ++i) b.append(i * gap, uint8_t(i & 1));
    // 200'000 samples, 10 past each channel's last transition; every iteration resizes to this
    // same length.
    const int64_t n = per_channel * gap;
    for (auto _ : state) m.resize(n, false);
    state.SetItemsProcessed(state.iterations() * int64_t(channels) * per_channel);
}

}  // namespace

// Only the resize is timed by wall clock; the other benchmarks run with gaps 1, 10, 100 and 10000.
BENCHMARK(BM_ManagerResize)->Arg(18)->Arg(54)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreAppend)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAppendRuns)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorBaseline)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreIterate)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorBaselineWalk)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
