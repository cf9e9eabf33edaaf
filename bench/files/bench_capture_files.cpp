// Capture-file writers on a stored capture: 54 channels whose waveforms are
// generated as they are read (clocks, counters, bursts, quiet lines, like the
// virtual instrument's default bench), so the figures are the writers' own
// and memory stays flat. Each file goes to the temporary directory.
//
//   bench_capture_files --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "writers.h"

namespace {

using namespace capture_file;

// A channel's waveform: toggles after each interval, intervals from `step`.
struct waveform {
    enum kind { clock, random, none } type = none;
    uint64_t period = 0;  // clock: full period; random: mean interval
};

class generated_source : public edge_source {
public:
    generated_source(waveform w, uint64_t samples, uint64_t seed) : w_(w), end_(samples), state_(seed | 1) {}
    bool next(edge& out) override {
        if (w_.type == waveform::none || at_ >= end_) return false;
        out = {at_, level_};
        level_ = !level_;
        at_ += w_.type == waveform::clock ? w_.period / 2 : 1 + random() % (2 * w_.period);
        return true;
    }

private:
    uint64_t random() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    waveform w_;
    uint64_t end_;
    uint64_t state_;
    uint64_t at_ = 0;
    bool level_ = true;
};

std::vector<waveform> default_bench() {
    std::vector<waveform> w(54);
    auto clk = [](uint64_t p) { return waveform{waveform::clock, p}; };
    auto rnd = [](uint64_t m) { return waveform{waveform::random, m}; };
    w[0] = clk(20), w[1] = clk(250), w[2] = clk(100000);
    w[3] = clk(100000), w[4] = clk(40), w[5] = rnd(40);  // an SPI bus
    w[6] = clk(100), w[7] = rnd(200);                    // I2C
    w[8] = rnd(2170), w[9] = rnd(50);
    for (unsigned b = 0; b < 20; ++b) w[10 + b] = clk(uint64_t{32} << b);  // a counter
    w[30] = rnd(100000), w[31] = rnd(100000), w[32] = rnd(5000000);
    w[36] = clk(1000000);
    for (unsigned c = 37; c <= 40; ++c) w[c] = rnd(100);
    w[41] = rnd(217), w[42] = clk(32), w[43] = rnd(64), w[44] = rnd(64), w[45] = rnd(20), w[46] = rnd(20);
    w[47] = clk(70);
    for (unsigned b = 0; b < 6; ++b) w[48 + b] = clk(uint64_t{200000} << b);
    return w;
}

void write_file(benchmark::State& state, format f) {
    const auto samples = static_cast<uint64_t>(state.range(0));
    const auto waves = default_bench();
    capture_info info;
    info.sample_rate = 250000000;
    info.samples = samples;
    info.trigger = 9999;
    info.device = "generated bench";
    for (unsigned c = 0; c < waves.size(); ++c) {
        std::string name = "D";  // appended: g++ 12 warns falsely on "D" + string
        name += std::to_string(c);
        info.channels.push_back({c, name});
    }
    const source_factory open = [&](size_t slot, uint64_t) {
        return std::make_unique<generated_source>(waves[slot], samples, 0x9E3779B97F4A7C15ULL * (slot + 1));
    };
    std::string name = "bench-orvel-";
    name += std::to_string(::getpid());
    name += '.';
    name += format_name(f);
    const auto path = std::filesystem::temp_directory_path() / name;
    uintmax_t bytes = 0;
    for (auto _ : state) {
        write(f, path, info, open);
        bytes = std::filesystem::file_size(path);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(samples) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WriteVcd(benchmark::State& state) { write_file(state, format::vcd); }
void BM_WriteCsv(benchmark::State& state) { write_file(state, format::csv); }
void BM_WriteSr(benchmark::State& state) { write_file(state, format::sr); }

// 20 M samples (the default bench's length) and 100 M.
BENCHMARK(BM_WriteVcd)->Arg(20000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteCsv)->Arg(20000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteSr)->Arg(20000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
