// Drawing an output program into the transition stores.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "hw/exception.h"
#include "hw/orvel/internal/oci_configurator.h"
#include "kor_cpp/utils/contract.h"

namespace orvel {

namespace {

uint8_t level_of(const std::array<uint32_t, 4>& levels, std::size_t ch) {
    return uint8_t((levels[ch / 32] >> (ch % 32)) & 1);
}

// A square wave starting low, `p` samples per period, up to `samples`. A
// clock of 0 Hz, or one too fast to draw at this sample period, is drawn as a
// low line.
void draw_clock(const trs::builder& b, int64_t samples_per_second, uint64_t hz, int64_t samples) {
    const int64_t p = hz == 0 ? 0 : samples_per_second / int64_t(hz);
    if (p < 2) {
        b.append_idle(samples, 0);
        return;
    }
    for (int64_t t = 0; t < samples; t += p) {
        b.append(t, 0);
        b.append(std::min(samples, t + p / 2), 1);
    }
    // Like every other channel, the clock covers the whole window.
    b.append_idle(samples, 1);
}

struct loop_state {
    std::size_t start = 0;
    uint64_t remaining = 0;
    bool active = false;
    int64_t pass_start = 0;  // T when the current pass began
};

}  // namespace

bool oci_configurator::render_program(const std::vector<oci::word>& words, int64_t samples, double period) {
    if (!std::isfinite(period) || period <= 0 || samples < 0)
        throw hw::exception(hw::invalid_argument, "rendering an output program: " + std::to_string(samples) +
                                                      " samples of " + std::to_string(period) + " s");
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i].kind > oci::word::nop || words[i].loop_level > oci::word::no_loop)
            throw hw::exception(hw::invalid_argument, "rendering an output program: word " + std::to_string(i) +
                                                          " has an unknown kind or loop level");

    kor::lock_guard lock(mutex_);
    const std::size_t channels = caps_.channels;
    manager_.init(period, trs::manager::all_channels);
    builders_ = manager_.create_builders();
    KOR_CONTRACT(builders_.size() == channels);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        builders_[ch].clear();
        manager_.set_channel_uncaptured(ch, true);
    }

    // Output clocks: clock k of a group leaves on pin 8 of its half k.
    clock_channels_.assign(channels, 0);
    // Rounded, not truncated: 1 / 4e-9 comes out as 249999999.99999997.
    const double per_second = std::round(1.0 / period);
    const int64_t samples_per_second = per_second >= 9.2e18 ? INT64_MAX : int64_t(per_second);
    const std::size_t n_groups = device_config_.groups.size();
    for (std::size_t n = 0; n < n_groups; ++n) {
        const auto& g = device_config_.groups[n];
        for (unsigned k = 0; k < 2; ++k) {
            const std::size_t ch = (n_groups - 1 - n) * channels_per_group + k * channels_per_half + 8;
            if (ch >= channels || g.oci.oci_clk_out_enable[k] == 0 || g.halves[k].io_type[8] == 0) continue;
            clock_channels_[ch] = 1;
            if (samples > 0)
                draw_clock(builders_[ch], samples_per_second, uint32_t(g.oci.oci_clk_out_freq[k]), samples);
        }
    }

    // Program walk. A pattern's levels are drawn at the end of its duration.
    std::vector<uint8_t> drawn(channels, 0);
    std::array<uint32_t, 4> previous{};
    std::array<loop_state, capabilities::max_oci_loop_levels> loops{};
    uint8_t last_level = oci::word::no_loop;
    const double samples_per_tick = 8e-9 / period;
    int64_t t = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        const oci::word& w = words[i];
        if (w.loop_level < capabilities::max_oci_loop_levels) {
            last_level = w.loop_level;
            auto& l = loops[last_level];
            if (!l.active) {
                l.start = i;
                l.pass_start = t;
            }
        }
        if (w.kind == oci::word::loop_end) {
            if (last_level >= capabilities::max_oci_loop_levels)
                throw hw::exception(hw::invalid_argument, "rendering an output program: word " + std::to_string(i) +
                                                              " ends a loop that none started");
            auto& l = loops[last_level];
            // A pass that took no time would repeat without end (or for up to
            // 2^28 passes per level) drawing nothing new: leave the loop.
            const bool leave = t == l.pass_start || (l.active && w.loop_count != 0 && l.remaining <= 1);
            if (leave) {
                l.active = false;
                ++i;
                continue;
            }
            if (!l.active) {
                l.active = true;
                l.remaining = w.loop_count;
            } else if (w.loop_count != 0) {
                --l.remaining;
            }
            l.pass_start = t;
            i = l.start;
            continue;
        }
        if (w.kind == oci::word::pattern) {
            const double ticks = w.long_ticks ? double(w.ticks) * 512.0 : double(w.ticks);
            // Whole samples; the tolerance keeps e.g. 3 x (8e-9 / 8e-9) from truncating to 2.
            const double dt = std::floor(samples_per_tick * ticks * (1 + 1e-12));
            // Nothing is drawn past the end of the window.
            t = dt >= double(samples - t) ? std::max(t, samples) : t + int64_t(dt);
            for (std::size_t ch = 0; ch < channels; ++ch) {
                if (clock_channels_[ch]) continue;
                const uint8_t level = level_of(w.levels, ch);
                if (io_type_of(ch) != 0 && level != level_of(previous, ch)) {
                    builders_[ch].append(t, level);
                    drawn[ch] = level;
                } else {
                    builders_[ch].append_idle(t, 0);
                }
            }
            previous = w.levels;
        }
        if (t >= samples || w.kind == oci::word::program_end) break;
        ++i;
    }

    for (std::size_t ch = 0; ch < channels; ++ch)
        if (!clock_channels_[ch]) builders_[ch].append_idle(samples, drawn[ch]);
    return true;
}

}  // namespace orvel
