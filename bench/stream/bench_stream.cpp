// Throughput of the stream parser against memcpy of the same bytes, both on a
// cache-sized buffer (BM_ParseTypical / BM_Memcpy) and on 1 GiB buffers that
// only main memory holds (BM_ParseTypicalMemory / BM_MemcpyMemory).
// Run: bench_stream --benchmark_format=json
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "features/trs/manager.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/internal/buffer_parser.h"
#include "kor_cpp/utils/semaphore.h"

namespace {

namespace e = orvel_virtual::engine;

constexpr size_t stream_bytes = 32u << 20;  // a large bridge read

// Samples packets of random values: nearly every sample is a change.
const std::vector<uint8_t>& dense_stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(stream_bytes);
        std::mt19937_64 rng(20240611);
        for (size_t i = 0; i < b.size(); i += 8) {
            const uint64_t r = rng();
            std::memcpy(&b[i], &r, 8);
        }
        for (size_t i = 15; i < b.size(); i += 16) b[i] &= 0x3F;  // type 0
        return b;
    }();
    return bytes;
}

// What a bench usually sees: clocks, counters, serial buses and quiet
// stretches, on every group.
e::scene typical_scene(unsigned groups = 1) {
    e::scene s;
    s.groups = groups;
    s.channels.resize(18 * groups);
    for (unsigned g = 0; g < groups; ++g) {
        e::signal* ch = &s.channels[18 * g];
        ch[0] = e::clock(700, 1, 100 * g);
        for (unsigned b = 0; b < 4; ++b) ch[1 + b] = e::counter_bit(b, 1000, g);
        ch[5] = e::uart({.text = "The quick brown fox\r\n", .samples_per_bit = 100e6 / 1e6, .pause_bits = 2000});
        const e::spi_params spi{.bytes = {0x9F, 0, 0, 0, 0x03, 0x12, 0x34}, .half_period = 5, .burst_period = 30000};
        ch[6] = e::spi(e::spi_line::cs, spi);
        ch[7] = e::spi(e::spi_line::sck, spi);
        ch[8] = e::spi(e::spi_line::mosi, spi);
        const e::i2c_params i2c{
            .bytes = {0xA0, 0x10, 0x55}, .quarter_period = 25, .start = 7000, .burst_period = 50000};
        ch[9] = e::i2c(e::i2c_line::scl, i2c);
        ch[10] = e::i2c(e::i2c_line::sda, i2c);
        ch[11] = e::pwm(2000, {100, 500, 1000, 1500});
        ch[12] = e::random_edges(7 + g, 50, 5000);
    }
    s.marker = e::toggles(false, {1000000, 1000100});
    return s;
}

// A group's stream of `bytes` bytes, the trigger at sample 50000.
std::vector<uint8_t> encode(const e::scene& s, unsigned group, size_t bytes) {
    e::group_stream stream(s, group);
    stream.set_trigger(50000);
    std::vector<uint8_t> b(bytes);
    b.resize(stream.read(std::span<uint8_t>(b)));
    return b;
}

const std::vector<uint8_t>& typical_stream() {
    static const std::vector<uint8_t> bytes = encode(typical_scene(), 0, stream_bytes);
    return bytes;
}

// CPU time of every thread of the process, in nanoseconds. This VM has no
// hardware counters: the CPU time a capture takes per byte is the measure
// that other users of the machine disturb least.
int64_t process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct sink {
    uint64_t checksum = 0;
    uint64_t samples = 0;
    uint64_t records = 0;
    void operator()(orvel::stream_record& r, uint8_t) {
        checksum += r.value ^ r.trig;
        samples += r.count;
        ++records;
    }
};

// Records reported per 16-byte packet, averaged over the runs.
double records_per_packet(const sink& s, const benchmark::State& state, size_t bytes) {
    return static_cast<double>(s.records) / static_cast<double>(state.iterations()) / static_cast<double>(bytes / 16);
}

template <typename Parser>
void parse_loop(benchmark::State& state, const std::vector<uint8_t>& bytes, Parser& parser) {
    for (auto _ : state) {
        parser.reset();
        parser.parse(bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_ParseDense(benchmark::State& state) {
    sink s;
    orvel::buffer_parser parser(0, [&s](orvel::stream_record& r, uint8_t g) { s(r, g); });
    parse_loop(state, dense_stream(), parser);
    benchmark::DoNotOptimize(s);
    state.counters["records_per_packet"] = records_per_packet(s, state, dense_stream().size());
}
BENCHMARK(BM_ParseDense);

void BM_ParseTypical(benchmark::State& state) {
    sink s;
    orvel::buffer_parser parser(0, [&s](orvel::stream_record& r, uint8_t g) { s(r, g); });
    parse_loop(state, typical_stream(), parser);
    benchmark::DoNotOptimize(s);
    state.counters["records_per_packet"] = records_per_packet(s, state, typical_stream().size());
    state.counters["samples_per_byte"] = static_cast<double>(s.samples) / static_cast<double>(state.iterations()) /
                                         static_cast<double>(typical_stream().size());
}
BENCHMARK(BM_ParseTypical);

// The capture procedure's parsers call through a std::function.
void BM_ParseTypicalFunction(benchmark::State& state) {
    sink s;
    orvel::buffer_parser<> parser(0, [&s](orvel::stream_record& r, uint8_t g) { s(r, g); });
    parse_loop(state, typical_stream(), parser);
    benchmark::DoNotOptimize(s);
}
BENCHMARK(BM_ParseTypicalFunction);

// memcpy of the cache-sized stream: the speed of the last-level cache (this
// VM reports a 512 MB L3), an upper bound no real capture reaches.
void BM_Memcpy(benchmark::State& state) {
    const auto& src = typical_stream();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy);

// A capture streams far more than any cache holds: 1 GiB buffers, touched
// before timing, give the memory-speed limit a capture really meets.
constexpr size_t memory_bytes = size_t{1} << 30;

// The typical stream repeated to 1 GiB (the parser sees whole packets only).
const std::vector<uint8_t>& typical_memory_stream() {
    static const std::vector<uint8_t> bytes = [] {
        const auto& unit = typical_stream();
        std::vector<uint8_t> b(memory_bytes);
        for (size_t at = 0; at < b.size(); at += unit.size())
            std::memcpy(&b[at], unit.data(), std::min(unit.size(), b.size() - at) & ~size_t{15});
        return b;
    }();
    return bytes;
}

void BM_MemcpyMemory(benchmark::State& state) {
    const auto& src = typical_memory_stream();
    std::vector<uint8_t> dst(src.size(), 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_MemcpyMemory)->Unit(benchmark::kMillisecond);

void BM_ParseTypicalMemory(benchmark::State& state) {
    sink s;
    orvel::buffer_parser parser(0, [&s](orvel::stream_record& r, uint8_t g) { s(r, g); });
    parse_loop(state, typical_memory_stream(), parser);
    benchmark::DoNotOptimize(s);
}
BENCHMARK(BM_ParseTypicalMemory)->Unit(benchmark::kMillisecond);

// The whole path of a capture: per group a parser on its own thread feeding
// the capture groups, which write the transition stores. Each iteration is a
// capture of every group's stream, read in 4 MB buffers.
void BM_CaptureGroups(benchmark::State& state) {
    const auto groups = static_cast<unsigned>(state.range(0));
    static constexpr size_t per_group = 16u << 20;
    static constexpr size_t buffer = 4u << 20;
    const e::scene scene = typical_scene(groups);
    std::vector<std::vector<uint8_t>> streams;
    for (unsigned g = 0; g < groups; ++g) streams.push_back(encode(scene, g, per_group));

    kor::semaphore data_ready(0, 1);
    trs::manager manager(18 * groups, data_ready);
    hw::hostview_capture<> capture(
        18 * groups, manager, 1'000'000, [](int64_t) {}, [](const std::string&) {});
    uint64_t bytes = 0;
    const int64_t cpu_start = process_cpu_ns();
    for (auto _ : state) {
        capture.reset(20000, 1e-8, int64_t{1} << 40);
        std::vector<std::thread> parsers;
        for (unsigned g = 0; g < groups; ++g) {
            parsers.emplace_back([&capture, &streams, g] {
                orvel::buffer_parser parser(static_cast<uint8_t>(g),
                                            [&capture](orvel::stream_record& r, uint8_t n) { capture.append(r, n); });
                const auto& b = streams[g];
                for (size_t at = 0; at < b.size(); at += buffer)
                    parser.parse(std::span(b).subspan(at, std::min(buffer, b.size() - at)));
            });
        }
        for (auto& t : parsers) t.join();
        capture.flush();
        for (const auto& b : streams) bytes += b.size();
    }
    const int64_t cpu_ns = process_cpu_ns() - cpu_start;
    // What the last capture left in the stores: a change that loses or
    // invents data moves these.
    int64_t slices = 0;
    for (const trs::builder& b : manager.create_builders()) slices += b.store->get_slices_count();
    state.counters["slices_per_capture"] = static_cast<double>(slices);
    state.counters["samples_per_capture"] = static_cast<double>(manager.available_samples_count());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // CPU time of all threads per byte: on 2 cores, 3 groups reach at best
    // 2 / (3 x this) bytes per second per group.
    state.counters["cpu_ns_per_byte"] = static_cast<double>(cpu_ns) / static_cast<double>(bytes);
    state.counters["bytes_per_second_per_group"] =
        benchmark::Counter(static_cast<double>(bytes) / groups, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureGroups)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
