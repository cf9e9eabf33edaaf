// A whole capture through the device core on the virtual instrument (54
// channels, the default bench signals, 20 million samples at 250 MHz), against
// the parse-plus-store path alone on the same stream bytes in the same run.
//
//   BM_CaptureEndToEnd   start() to the end of the capture thread: configuration,
//                        arming, trigger, draining the three bridges, parsing
//                        and writing the stores
//   BM_EncodeSameBytes   the virtual instrument's own cost of producing those
//                        bytes, which the end-to-end run pays on its reading thread
//   BM_ParseAndStore     the bytes the bridges delivered in the last end-to-end
//                        run, encoded again by the instrument's own encoder from
//                        the same signals, window and trigger, parsed on one
//                        thread per group into the same capture groups
//
// Counters: samples_per_second (end to end), bridge_bytes, store_bytes
// (bytes held by the stores after the capture), peak_rss_mb, and per capture
// arming_ms (start to trigger) and streaming_ms (trigger to the end).
//
//   BM_EndingLatency/<ending>  how long a capture takes to end once an abort is
//                        asked or the instrument is unplugged, in each phase
//                        (a 54-channel instrument of its own; the time is
//                        from the abort or unplug to the end of the capture
//                        thread; max_ms is the slowest of the iterations)
//
// Run: bench_capture --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "features/flexitrig/fxt_core.h"
#include "features/trs/manager.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/core.h"
#include "hw/orvel/internal/buffer_parser.h"
#include "kor_cpp/utils/semaphore.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"

namespace {

namespace e = orvel_virtual::engine;
using groups_t = hw::hostview_capture<>;
using core_t = orvel::core<groups_t>;

constexpr unsigned channels = 54;
constexpr unsigned groups_count = 3;
constexpr uint64_t depth = 20'000'000;
constexpr uint32_t s_clk = 250'000'000;
// The API's pre-trigger history capacity, in records.
constexpr uint64_t watermark = 10'000'000;
// The bridges' buffer capacity: the largest block the capture reads at once.
constexpr size_t parse_block = 128'000'000;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// One handle's objects and one open 54-channel instrument, kept across the
// benchmarks so that both see the same capture groups and stores.
struct handle {
    handle()
        : inst(bench->attach(orvel_virtual::make_serial(orvel_virtual::model_l, 1))),
          manager(channels, data_ready),
          groups(
              channels, manager, watermark, [](int64_t) {}, [](const std::string&) {}),
          core(std::make_unique<core_t>(
              groups, manager, status_changed, hw::model_t::ORVEL_L, [](std::string) {}, trigger_mode)) {
        orvel_virtual::set_signals(*inst, e::default_signals(channels));
        core->open(inst->serial());
        orvel::config cfg = orvel::make_default_config(groups_count);
        cfg.s_clk = s_clk;
        cfg.sampling_depth = depth;
        cfg.post_trig_depth = depth;
        // Rising edge on channel 0 of the master group.
        cfg.master_group().trigger.select_fast[0] = 1;
        cfg.master_group().trigger.fast[0].fast_mask = ~uint32_t{1};
        cfg.master_group().trigger.fast[0].fast_level = 1;
        core->set_config(cfg);
        core->status().set_listener([this](uint8_t v, const std::string&) {
            const auto now = std::chrono::steady_clock::now();
            if (v == hw::status::triggered) triggered_at = now;
            if (v == hw::status::idle) ended_at = now;
        });
    }
    ~handle() { core.reset(); }

    uint64_t bridge_bytes(unsigned g) { return inst->bridge(g).counters().bytes_read; }
    std::size_t store_bytes() {
        std::size_t total = 0;
        for (auto& b : manager.create_builders()) total += b.store->memory_bytes();
        return total;
    }

    orvel_virtual::scoped_bench bench;
    orvel_virtual::instrument_ptr inst;
    kor::semaphore status_changed{0, 1};
    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    groups_t groups;
    std::atomic<hw::trigger_mode_t> trigger_mode{hw::trigger_mode_t::reset_before_arming};
    std::unique_ptr<core_t> core;
    // The last end-to-end run: bytes each bridge delivered, the window.
    std::vector<uint64_t> delivered = std::vector<uint64_t>(groups_count);
    // Set on the capture thread (status listener), read after it ended.
    std::chrono::steady_clock::time_point triggered_at, ended_at;
    int64_t pre = 0, post = 0;
};

handle& the_handle() {
    static handle h;
    return h;
}

void BM_CaptureEndToEnd(benchmark::State& state) {
    handle& h = the_handle();
    uint64_t bytes = 0;
    double arming_ms = 0, streaming_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<uint64_t> before(groups_count);
        for (unsigned g = 0; g < groups_count; ++g) before[g] = h.bridge_bytes(g);
        h.core->start();
        while (h.core->capture_pending()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (const auto failure = h.core->thread_error().get()) {
            state.SkipWithError("the capture failed");
            break;
        }
        // A host that misuses the USB libraries would crash or misbehave on
        // real hardware: its figures mean nothing.
        if (const auto misuse = h.bench->misuse_log(); !misuse.empty()) {
            state.SkipWithError(("the host misused the USB libraries: " + misuse.front()).c_str());
            break;
        }
        for (unsigned g = 0; g < groups_count; ++g) {
            h.delivered[g] = h.bridge_bytes(g) - before[g];
            bytes += h.delivered[g];
        }
        using ms = std::chrono::duration<double, std::milli>;
        arming_ms += ms(h.triggered_at - started).count();
        streaming_ms += ms(h.ended_at - h.triggered_at).count();
    }
    if (const auto truth = orvel_virtual::last_run(*h.inst)) {
        h.pre = int64_t(truth->pre_trigger);
        h.post = int64_t(truth->post_trigger);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["samples_per_second"] =
        benchmark::Counter(double(depth) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bridge_bytes"] = double(bytes) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["store_bytes"] = double(h.store_bytes());
    state.counters["peak_rss_mb"] = peak_rss_mb();
    // Start to trigger (configuration, countdown, trigger report) and
    // trigger to the end (draining, parsing, storing), per capture.
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.counters["arming_ms"] = arming_ms / n;
    state.counters["streaming_ms"] = streaming_ms / n;
}
BENCHMARK(BM_CaptureEndToEnd)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bytes of the last end-to-end run, from the instrument's encoder.
std::vector<std::vector<uint8_t>> same_bytes(handle& h) {
    const auto truth = orvel_virtual::last_run(*h.inst);
    e::scene s;
    s.groups = groups_count;
    s.channels = truth->signals.channels;
    s.skew.assign(truth->group_start.begin(), truth->group_start.end());
    std::vector<std::vector<uint8_t>> out;
    for (unsigned g = 0; g < groups_count; ++g) {
        e::group_stream stream(s, g);
        stream.set_trigger(*truth->trigger);
        std::vector<uint8_t> b(h.delivered[g]);
        b.resize(stream.read(std::span<uint8_t>(b)));
        out.push_back(std::move(b));
    }
    return out;
}

// What the virtual instrument spends producing those bytes (on the host's
// reading threads during a capture): a real instrument costs the host nothing here.
void BM_EncodeSameBytes(benchmark::State& state) {
    handle& h = the_handle();
    uint64_t bytes = 0;
    for (auto _ : state)
        for (const auto& b : same_bytes(h)) bytes += b.size();
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeSameBytes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseAndStore(benchmark::State& state) {
    handle& h = the_handle();
    const auto streams = same_bytes(h);
    uint64_t bytes = 0;
    for (auto _ : state) {
        h.groups.reset(h.pre, 1.0 / s_clk, h.post);
        std::vector<std::thread> parsers;
        for (unsigned g = 0; g < groups_count; ++g) {
            parsers.emplace_back([&h, &streams, g] {
                orvel::buffer_parser parser(uint8_t(g),
                                            [&h](orvel::stream_record& r, uint8_t n) { h.groups.append(r, n); });
                const auto& b = streams[g];
                for (size_t at = 0; at < b.size(); at += parse_block)
                    parser.parse(std::span(b).subspan(at, std::min(parse_block, b.size() - at)));
            });
        }
        for (auto& t : parsers) t.join();
        h.groups.flush();
        for (const auto& b : streams) bytes += b.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["samples_per_second"] =
        benchmark::Counter(double(depth) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["store_bytes"] = double(h.store_bytes());
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ParseAndStore)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- endings -------------------------------------------------------------------

enum class ending_case {
    abort_countdown,            // a one-second countdown
    abort_trigger_wait,         // an instrument that never triggers
    abort_streaming,            // bridges that deliver 40 kB a second
    abort_streaming_silent,     // every bridge's reads time out
    abort_streaming_full_rate,  // the default signals, 20 M samples, as fast as the host reads
    unplug_trigger_wait,        // the instrument leaves while the host waits for the trigger
    unplug_streaming,           // the instrument leaves while the bridges deliver 40 kB a second
};

// A 54-channel instrument of its own on the bench, its handle's objects and
// the last status the capture set.
struct ending_rig {
    ending_rig()
        : inst(orvel_virtual::bench::get().attach(orvel_virtual::make_serial(orvel_virtual::model_l, 2))),
          manager(channels, data_ready),
          groups(
              channels, manager, watermark, [](int64_t) {}, [](const std::string&) {}),
          core(std::make_unique<core_t>(
              groups, manager, status_changed, hw::model_t::ORVEL_L, [](std::string) {}, trigger_mode)) {
        orvel_virtual::set_signals(*inst, e::default_signals(channels));
        core->status().set_listener([this](uint8_t v, const std::string& text) {
            const bool counting = text.rfind("Pre-trigger buffering", 0) == 0;
            status.store(counting ? countdown_status : v);
        });
        // Engines with a fixed clock: the post-trigger depth is kept as set.
        core->trigger_engine(0).set_mode(fxt::mode_t::mode_0);
        core->trigger_engine(1).set_mode(fxt::mode_t::mode_0);
        core->open(inst->serial());
    }
    ~ending_rig() {
        core.reset();
        orvel_virtual::bench::get().detach(inst);
    }

    // Launches a capture and waits until its status is `phase`; false when
    // the capture ended first.
    bool start(uint64_t depth, uint64_t post, uint32_t clock, uint8_t phase) {
        orvel::config cfg = orvel::make_default_config(groups_count);
        cfg.s_clk = clock;
        cfg.sampling_depth = depth;
        cfg.post_trig_depth = post;
        cfg.master_group().trigger.select_fast[0] = 1;
        cfg.master_group().trigger.fast[0].fast_mask = ~uint32_t{1};
        cfg.master_group().trigger.fast[0].fast_level = 1;
        core->set_config(cfg);
        status = 0;
        core->start();
        while (status.load() != phase) {
            if (!core->capture_pending()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Well inside the phase.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return core->capture_pending();
    }
    // Seconds until the capture thread has ended.
    double wait_end(std::chrono::steady_clock::time_point from) {
        while (core->capture_pending()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }

    static constexpr uint8_t countdown_status = 100;  // status 2 with the countdown's text

    orvel_virtual::instrument_ptr inst;
    kor::semaphore status_changed{0, 1};
    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    groups_t groups;
    std::atomic<hw::trigger_mode_t> trigger_mode{hw::trigger_mode_t::reset_before_arming};
    std::atomic<uint8_t> status{0};
    std::unique_ptr<core_t> core;
};

void BM_EndingLatency(benchmark::State& state, ending_case c) {
    ending_rig r;
    auto options = orvel_virtual::get_capture_options(*r.inst);
    options.never_trigger = c == ending_case::abort_trigger_wait || c == ending_case::unplug_trigger_wait;
    if (c == ending_case::abort_streaming || c == ending_case::unplug_streaming) options.drain_rate = 40'000;
    orvel_virtual::set_capture_options(*r.inst, options);
    if (c == ending_case::abort_streaming_silent)
        for (std::size_t b = 0; b < r.inst->bridge_count(); ++b) {
            orvel_virtual::bridge_faults f;
            f.timeout_reads = orvel_virtual::always;
            r.inst->bridge(b).set_faults(f);
        }
    const bool unplug = c == ending_case::unplug_trigger_wait || c == ending_case::unplug_streaming;
    double slowest = 0;
    for (auto _ : state) {
        bool reached = false;
        switch (c) {
            case ending_case::abort_countdown:  // 100 M samples before the trigger at 100 MHz
                reached = r.start(200'000'000, 100'000'000, 100'000'000, ending_rig::countdown_status);
                break;
            case ending_case::abort_trigger_wait:
            case ending_case::unplug_trigger_wait:
                reached = r.start(200'000, 100'000, 100'000'000, hw::status::waiting_trigger);
                break;
            case ending_case::abort_streaming_silent:  // no group ever sees its data
                reached = r.start(2'000'000, 1'990'000, 100'000'000, hw::status::triggered);
                break;
            case ending_case::abort_streaming_full_rate:
                reached = r.start(depth, depth / 2, s_clk, hw::status::streaming);
                break;
            default:
                // 10000 samples before the trigger: streaming within a second at 40 kB/s.
                reached = r.start(4'000'000, 3'990'000, 100'000'000, hw::status::streaming);
                break;
        }
        if (!reached) {
            state.SkipWithError("the capture ended before its phase");
            break;
        }
        const auto from = std::chrono::steady_clock::now();
        if (unplug)
            r.inst->unplug();
        else
            r.core->abort();
        const double took = r.wait_end(from);
        state.SetIterationTime(took);
        slowest = std::max(slowest, took);
        if (unplug) {
            r.inst->replug();
            r.core->open(r.inst->serial());
        }
    }
    state.counters["max_ms"] = slowest * 1000.0;
}
BENCHMARK_CAPTURE(BM_EndingLatency, abort_countdown, ending_case::abort_countdown)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, abort_trigger_wait, ending_case::abort_trigger_wait)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, abort_streaming, ending_case::abort_streaming)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, abort_streaming_silent, ending_case::abort_streaming_silent)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, abort_streaming_full_rate, ending_case::abort_streaming_full_rate)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, unplug_trigger_wait, ending_case::unplug_trigger_wait)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndingLatency, unplug_streaming, ending_case::unplug_streaming)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
