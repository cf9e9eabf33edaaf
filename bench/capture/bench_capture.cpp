// A whole capture through the device core on the virtual instrument (54
// channels, the default bench signals, 20 million samples at 250 MHz), against
// the parse-plus-store path alone on the same stream bytes in the same run.
//
//   BM_CaptureEndToEnd/replay  start() to the end of the capture thread:
//                        configuration, arming, trigger, draining the three
//                        bridges, parsing and writing the stores. The
//                        instrument replays the streams it encoded in an
//                        untimed capture before: a bridge read costs the host
//                        a copy, as a real bridge's does, so the figure is the
//                        host's own.
//   BM_CaptureEndToEnd/replay_wire_rate  the same with each bridge held to
//                        a USB3 bridge's wire rate (400 MB/s): the time a
//                        real instrument would take
//   BM_CaptureEndToEnd/live    the same with the instrument encoding its
//                        streams as they are read, on the host's reading
//                        thread (and its own worker): the instrument's cost
//                        is in the figure.
//   BM_EncodeSameBytes   what that encoding costs: the bytes the bridges
//                        delivered in the last end-to-end run, encoded again
//                        by the instrument's encoder from the same signals,
//                        window and trigger
//   BM_ParseAndStore     those bytes parsed on one thread per group into the
//                        same capture groups
//
// Counters of the end-to-end runs, per capture: samples_per_second,
// bridge_bytes, store_bytes (bytes held by the stores after the capture),
// peak_rss_mb, arming_ms (start to the trigger status) and streaming_ms
// (trigger to the end). Arming is split into its steps, timed from the
// outside: the bench's own call, the statuses the core sets and when the
// instrument received each command.
//   arm_prepare_ms    start() to the first command at the instrument:
//                     start() empties the last capture's stores, the capture
//                     thread starts, compiles the trigger tables, resets the
//                     capture groups
//   arm_load_ms       to the configuration packet: the trigger tables and the
//                     run flag's clearing, each acknowledged
//   arm_settle_ms     to the run flag: the configuration's acknowledgement and
//                     the procedure's settle wait
//   arm_countdown_ms  to the "waiting trigger" status: the run flag's
//                     acknowledgement and the pre-trigger countdown
//   arm_trigger_ms    to the "triggered" status: the trigger report
//   arm_waits_ms      what the procedure prescribes to wait among those: the
//                     settle wait and a step per countdown status
//   arm_host_ms       arming_ms less arm_waits_ms
// BM_ParseAndStore adds streaming_ratio: the replaying captures' median
// streaming_ms over its own time per pass.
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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "features/flexitrig/fxt_core.h"
#include "features/trs/manager.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/core.h"
#include "hw/orvel/endpoints.h"
#include "hw/orvel/internal/buffer_parser.h"
#include "kor_cpp/utils/semaphore.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"

namespace {

namespace e = orvel_virtual::engine;
using groups_t = hw::hostview_capture<>;
using core_t = orvel::core<groups_t>;
using clock_type = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;
using endpoints = orvel::commands::endpoints;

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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What the core's status listener saw during one capture.
struct status_times {
    std::optional<clock_type::time_point> waiting, triggered, ended;
    unsigned countdown_steps = 0;  // "Pre-trigger buffering" statuses
};

// One capture's steps, in milliseconds.
struct capture_times {
    double arming = 0, streaming = 0;
    double prepare = 0, load = 0, settle = 0, countdown = 0, trigger = 0, waits = 0;

    capture_times& operator+=(const capture_times& o) {
        arming += o.arming, streaming += o.streaming, prepare += o.prepare, load += o.load;
        settle += o.settle, countdown += o.countdown, trigger += o.trigger, waits += o.waits;
        return *this;
    }
};

// One handle's objects and one open 54-channel instrument, kept across the
// benchmarks so that all see the same capture groups and stores.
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
        core->status().set_listener([this](uint8_t v, const std::string& text) {
            const auto now = clock_type::now();
            std::lock_guard lock(seen_m);
            if (v == hw::status::preparing && text.rfind("Pre-trigger buffering", 0) == 0) ++seen.countdown_steps;
            if (v == hw::status::waiting_trigger) seen.waiting = now;
            if (v == hw::status::triggered) seen.triggered = now;
            if (v == hw::status::idle) seen.ended = now;
        });
    }
    ~handle() { core.reset(); }

    uint64_t bridge_bytes(unsigned g) { return inst->bridge(g).counters().bytes_read; }
    std::size_t store_bytes() {
        std::size_t total = 0;
        for (auto& b : manager.create_builders()) total += b.store->memory_bytes();
        return total;
    }
    void set_instrument(bool replay, uint64_t drain_rate) {
        auto options = orvel_virtual::get_capture_options(*inst);
        options.replay = replay;
        options.drain_rate = drain_rate;
        orvel_virtual::set_capture_options(*inst, options);
    }

    // Runs one capture; its steps, or nullopt with `failure` set.
    std::optional<capture_times> capture(std::string& failure);
    // Groups whose streams the instrument replayed in its last run that
    // triggered: the log names them before it logs the trigger.
    unsigned replayed_groups() const {
        const auto log = inst->log();
        unsigned n = 0, triggers = 0;
        for (auto it = log.rbegin(); it != log.rend() && triggers < 2; ++it) {
            if (it->find("triggered at sample") != std::string::npos) ++triggers;
            if (triggers == 1 && it->find("replays its kept stream") != std::string::npos) ++n;
        }
        return n;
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
    int64_t pre = 0, post = 0;
    // streaming_ms of every replaying capture.
    std::vector<double> replay_streaming_ms;

    std::mutex seen_m;
    status_times seen;  // set on the capture thread
};

std::optional<capture_times> handle::capture(std::string& failure) {
    const orvel::capture_timing timing = orvel::core_timing{}.capture;
    {
        std::lock_guard lock(seen_m);
        seen = {};
    }
    inst->clear_received();
    std::vector<uint64_t> before(groups_count);
    for (unsigned g = 0; g < groups_count; ++g) before[g] = bridge_bytes(g);

    const auto started = clock_type::now();
    core->start();
    while (core->capture_pending()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (core->thread_error().get()) {
        failure = "the capture failed";
        return std::nullopt;
    }
    // A host that misuses the USB libraries would crash or misbehave on
    // real hardware: its figures mean nothing.
    if (const auto misuse = bench->misuse_log(); !misuse.empty()) {
        failure = "the host misused the USB libraries: " + misuse.front();
        return std::nullopt;
    }
    for (unsigned g = 0; g < groups_count; ++g) delivered[g] = bridge_bytes(g) - before[g];

    // When the instrument received the commands that load and arm it.
    std::optional<clock_type::time_point> first_command, configured, run_flag;
    for (const auto& f : inst->received()) {
        const auto ep = endpoints(f.endpoint);
        if (!first_command && (ep == endpoints::trigger || ep == endpoints::config || ep == endpoints::run_flag))
            first_command = f.received_at;
        if (f.endpoint == uint8_t(endpoints::config)) configured = f.received_at;
        if (f.endpoint == uint8_t(endpoints::run_flag) && f.payload.size() == 1 && f.payload[0] == 1 && !run_flag)
            run_flag = f.received_at;
    }
    status_times s;
    {
        std::lock_guard lock(seen_m);
        s = seen;
    }
    if (!first_command || !configured || !run_flag || !s.waiting || !s.triggered || !s.ended) {
        failure = "a step of the capture was not seen";
        return std::nullopt;
    }
    capture_times t;
    t.arming = ms(*s.triggered - started).count();
    t.streaming = ms(*s.ended - *s.triggered).count();
    t.prepare = ms(*first_command - started).count();
    t.load = ms(*configured - *first_command).count();
    t.settle = ms(*run_flag - *configured).count();
    t.countdown = ms(*s.waiting - *run_flag).count();
    t.trigger = ms(*s.triggered - *s.waiting).count();
    t.waits = ms(timing.config_settle + s.countdown_steps * timing.step).count();
    return t;
}

handle& the_handle() {
    static handle h;
    return h;
}

// The instrument of an end-to-end run.
struct instrument_kind {
    bool replay = false;
    uint64_t drain_rate = 0;  // bytes per second and bridge; 0: as fast as the host reads
};
// A USB3 bridge's wire rate.
constexpr uint64_t wire_rate = 400'000'000;

void BM_CaptureEndToEnd(benchmark::State& state, instrument_kind kind) {
    handle& h = the_handle();
    const bool replay = kind.replay && kind.drain_rate == 0;  // the host's own figure
    h.set_instrument(kind.replay, kind.drain_rate);
    std::string failure;
    // Untimed: with replay, the instrument encodes and keeps the streams here.
    if (!h.capture(failure)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    uint64_t bytes = 0;
    capture_times sum;
    for (auto _ : state) {
        const auto t = h.capture(failure);
        if (!t) {
            state.SkipWithError(failure.c_str());
            break;
        }
        if (kind.replay && h.replayed_groups() != groups_count) {
            state.SkipWithError("the instrument encoded streams it should have replayed");
            break;
        }
        for (unsigned g = 0; g < groups_count; ++g) bytes += h.delivered[g];
        sum += *t;
        if (replay) h.replay_streaming_ms.push_back(t->streaming);
    }
    if (const auto truth = orvel_virtual::last_run(*h.inst)) {
        h.pre = int64_t(truth->pre_trigger);
        h.post = int64_t(truth->post_trigger);
    }
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["samples_per_second"] =
        benchmark::Counter(double(depth) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bridge_bytes"] = double(bytes) / n;
    state.counters["store_bytes"] = double(h.store_bytes());
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["arming_ms"] = sum.arming / n;
    state.counters["streaming_ms"] = sum.streaming / n;
    state.counters["arm_prepare_ms"] = sum.prepare / n;
    state.counters["arm_load_ms"] = sum.load / n;
    state.counters["arm_settle_ms"] = sum.settle / n;
    state.counters["arm_countdown_ms"] = sum.countdown / n;
    state.counters["arm_trigger_ms"] = sum.trigger / n;
    state.counters["arm_waits_ms"] = sum.waits / n;
    state.counters["arm_host_ms"] = (sum.arming - sum.waits) / n;
}
BENCHMARK_CAPTURE(BM_CaptureEndToEnd, live, instrument_kind{false, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureEndToEnd, replay_wire_rate, instrument_kind{true, wire_rate})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureEndToEnd, replay, instrument_kind{true, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

// What the virtual instrument spends producing those bytes live (on the
// host's reading threads during a capture): a real instrument costs the host
// nothing here, nor does a replaying one more than a copy.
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
    double pass_ms = 0;
    for (auto _ : state) {
        const auto started = clock_type::now();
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
        pass_ms += ms(clock_type::now() - started).count();
        for (const auto& b : streams) bytes += b.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["samples_per_second"] =
        benchmark::Counter(double(depth) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["store_bytes"] = double(h.store_bytes());
    state.counters["peak_rss_mb"] = peak_rss_mb();
    const double per_pass = pass_ms / double(std::max<int64_t>(1, state.iterations()));
    if (per_pass > 0) state.counters["streaming_ratio"] = median(h.replay_streaming_ms) / per_pass;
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
