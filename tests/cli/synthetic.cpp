/*
 * Builds edge lists that start with a record at sample 0 for the initial level and then add a
 * record only where the level changes. level_at reads such lists back. The command runner merges
 * standard error into the output it returns, and temp_dir gives each test a new, empty directory.
 */
#include "synthetic.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace cli_test {

capture_file::source_factory factory_of(const std::vector<edges>& slots) {
    // The lambda copies the slots, so the factory can outlive its argument. at() throws for a slot
    // with no list, and the window start is ignored.
    return [slots](size_t slot, uint64_t) { return std::make_unique<vector_source>(slots.at(slot)); };
}

edges uart(const std::string& text, uint64_t bit, uint64_t start) {
    edges e{{0, true}};
    uint64_t t = start;
    auto put = [&](bool level) {
        // Time advances one bit per call, but only changes are recorded. For 'U' (0x55) with bit
        // 10 from 100, the records are 100 low, 110 high, 120 low and so on, ending with 180 low
        // and 190 high for the stop bit.
        if (e.back().level != level) e.push_back({t, level});
        t += bit;
    };
    for (unsigned char c : text) {
        put(false);
        for (int i = 0; i < 8; ++i) put((c >> i) & 1);
        put(true);
    }
    return e;
}

spi_lines spi(const std::vector<uint8_t>& bytes, uint64_t half_period, uint64_t start) {
    // Chip select starts high, and clock and data start low, as mode 0 idles.
    spi_lines l{{{0, true}}, {{0, false}}, {{0, false}}};
    uint64_t t = start;
    l.cs.push_back({t, false});
    t += half_period;
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            const bool bit = (b >> i) & 1;
            // Each data bit is set half a period before its rising clock edge, and data records
            // are added only when the level changes.
            if (l.mosi.back().level != bit) l.mosi.push_back({t, bit});
            t += half_period;
            l.sck.push_back({t, true});
            t += half_period;
            l.sck.push_back({t, false});
        }
    }
    // Chip select rises half a period after the last falling clock edge.
    t += half_period;
    l.cs.push_back({t, true});
    return l;
}

edges clock(uint64_t period, uint64_t until) {
    edges e;
    bool level = true;
    // Every half period adds a record with the level flipped: period 4 up to 10 gives 0 high, 2
    // low, 4 high, 6 low and 8 high.
    for (uint64_t t = 0; t < until; t += period / 2, level = !level) e.push_back({t, level});
    return e;
}

// An empty list reads low. Before the first record the level is the opposite of that record's.
// Otherwise upper_bound finds the first record after the sample, and the one before it gives the
// level.
bool level_at(const edges& e, uint64_t sample) {
    if (e.empty()) return false;
    if (e.front().sample > sample) return !e.front().level;
    auto it = std::upper_bound(e.begin(), e.end(), sample,
                               [](uint64_t s, const capture_file::edge& x) { return s < x.sample; });
    return std::prev(it)->level;
}

run_result run(const std::string& command) {
    run_result r;
    // Standard error is merged into the same pipe, so out holds both streams.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Falls back to /tmp without TMPDIR. The process id keeps concurrent runs apart, and remove_all
// clears any earlier contents with the same name.
std::string temp_dir(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path p =
        std::filesystem::path(base ? base : "/tmp") / ("orvel-cli-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

}  // namespace cli_test
