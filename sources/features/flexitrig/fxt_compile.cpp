// Compilation of the step list into the engine's table for one channel group.
#include <climits>
#include <cmath>
#include <sstream>
#include <string>

#include "features/flexitrig/fxt_error.h"
#include "features/flexitrig/fxt_expand.h"
#include "features/flexitrig/fxt_steps.h"
#include "kor_cpp/utils/contract.h"

namespace fxt {
namespace {

constexpr uint64_t low_bits(unsigned width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

std::string step_context(size_t origin, size_t first_channel) {
    return "compiling trigger step " + std::to_string(origin) + " for the group from channel " +
           std::to_string(first_channel);
}

// Ticks of a duration at `clk`; refused unless they fit a field of `width` bits.
uint64_t field_ticks(uint32_t clk, double duration, unsigned width, const char* name, size_t origin,
                     size_t first_channel) {
    const auto ticks = clock::ticks_at(clk, duration);
    if (!ticks || *ticks < 0 || uint64_t(*ticks) > low_bits(width)) {
        std::ostringstream context;
        context << step_context(origin, first_channel) << ": " << name << " " << duration << " s at " << clk
                << " Hz does not fit the " << width << "-bit field";
        throw trigger_error(hw::invalid_config, duration_out_of_range_message, context.str());
    }
    return uint64_t(*ticks);
}

std::string mode_context(mode_t mode) { return "compiling trigger mode " + std::to_string(int(mode)); }

}  // namespace

// Modes 3 and 4 arm on the single event of the first step: the opposite level
// (untimed, group-wide don't care), that level again, then the event's level
// with the step's timing.
std::vector<step_t> steps_manager::single_event_steps() const {
    const mode_t mode = mode_.load();
    if (steps_.empty()) throw trigger_error(hw::invalid_config, no_steps_message, mode_context(mode));
    step_t tmp = steps_.front();
    const int ch = tmp.get_evt_channel();
    if (ch < 0)
        throw trigger_error(hw::invalid_config, "the first trigger step holds no event",
                            mode_context(mode) + ", step 0");
    switch (tmp.conditions[size_t(ch)]) {
        case event_t::single_low:
            tmp.conditions[size_t(ch)] = event_t::low;
            break;
        case event_t::single_high:
            tmp.conditions[size_t(ch)] = event_t::high;
            break;
        default:
            throw trigger_error(hw::invalid_config, unexpected_event_message,
                                mode_context(mode) + ", step 0, channel " + std::to_string(ch) + ": event " +
                                    std::to_string(int(tmp.conditions[size_t(ch)])) +
                                    " where a single event (6 or 7) is needed");
    }
    step_t first = untimed_copy(tmp);
    first.all_dont_care = 1;
    step_t second = first;
    second.invert_level();
    second.all_dont_care = 0;
    step_t third = second;
    third.invert_level();
    third.period = tmp.period;
    third.delay = tmp.delay;
    third.no_period = tmp.no_period;
    third.flag_a = tmp.flag_a;
    return {std::move(first), std::move(second), std::move(third)};
}

template <table_word T>
T steps_manager::pack(step_t& step, uint32_t clk, size_t first_channel, size_t origin) const {
    KOR_CONTRACT(caps_.group_channels <= 64);
    // The group's channels, counted from first_channel (the conditions
    // rotated left by it).
    uint64_t high = 0;
    uint64_t dont_care = 0;
    for (size_t i = 0; i < caps_.group_channels; ++i) {
        const size_t ch = (first_channel + i) % max_channels;
        const event_t c = step.conditions[ch];
        if (c > event_t::any_change)
            throw trigger_error(hw::invalid_config, unexpected_event_message,
                                step_context(origin, first_channel) + ", channel " + std::to_string(ch) + ": event " +
                                    std::to_string(int(c)));
        if (c == event_t::high) high |= uint64_t(1) << i;
        if (c == event_t::dont_care) dont_care |= uint64_t(1) << i;
    }
    if (dont_care == low_bits(caps_.group_channels)) step.all_dont_care = 1;

    const auto& layout = caps_.word_layout;
    // An untimed step's period is not used by the engine (nor in choosing the
    // clock): its field stays 0, so a long period left in it refuses nothing.
    uint64_t period_ticks = 0;
    if (step.no_period == 0)
        period_ticks = field_ticks(clk, step.period, layout[field_period].width, "period", origin, first_channel);
    const uint64_t values[word_field_count] = {
        step.flag_a != 0,
        step.no_period != 0,
        field_ticks(clk, step.delay, layout[field_delay].width, "delay", origin, first_channel),
        period_ticks,
        step.flag_f != 0,
        step.flag_e != 0,
        step.all_dont_care != 0,
        high,
        dont_care,
    };
    T word = 0;
    for (size_t f = 0; f < word_field_count; ++f) {
        const field_t r = layout[f];
        KOR_CONTRACT(size_t(r.bit_pos) + r.width <= sizeof(T) * CHAR_BIT);
        if (r.width == 0) continue;
        word |= T((values[f] & low_bits(r.width)) << r.bit_pos);
    }
    return word;
}

template <table_word T>
std::vector<T> steps_manager::build_device_data(size_t first_channel) {
    kor::lock_guard lock(mutex_);
    if (first_channel >= caps_.channels)
        throw trigger_error(hw::invalid_argument, "no channel group starts there",
                            "compiling the trigger steps for first channel " + std::to_string(first_channel) +
                                " of a " + std::to_string(int(caps_.channels)) + "-channel model");
    const mode_t mode = mode_.load();
    if (uses_fixed_clock(mode) && caps_.flag != 0)
        throw trigger_error(hw::not_supported, "this trigger mode takes no trigger steps", mode_context(mode));

    std::vector<step_t> expanded;
    std::vector<size_t> origins;  // the list's index of each expanded step
    if (mode == mode_t::mode_3 || mode == mode_t::mode_4) {
        expanded = expand_steps(true, single_event_steps());
        origins.assign(expanded.size(), 0);  // all made from the first step
    } else {
        expanded = expand_steps(mode != mode_t::mode_5, steps_, &origins);
    }
    if (expanded.size() > caps_.max_steps)
        throw trigger_error(hw::invalid_config, too_many_steps_message,
                            mode_context(mode) + ": " + std::to_string(steps_.size()) + " steps expand to " +
                                std::to_string(expanded.size()) + " table words, more than the engine's " +
                                std::to_string(caps_.max_steps));

    // The clock is chosen first and stored only once every word is built.
    const double longest = max_period_locked();
    // An infinite period fits no clock: a duration out of range like any
    // other, not a bad argument of the clock.
    if (!std::isfinite(longest))
        throw trigger_error(hw::invalid_config, duration_out_of_range_message,
                            mode_context(mode) + ": a step period of " + std::to_string(longest) + " s");
    const uint32_t clk = clock::choose(caps_, longest);
    std::vector<T> table;
    table.reserve(expanded.size());
    for (size_t k = 0; k < expanded.size(); ++k) table.push_back(pack<T>(expanded[k], clk, first_channel, origins[k]));
    clk_.autoset(longest);
    return table;
}

template std::vector<uint64_t> steps_manager::build_device_data<uint64_t>(size_t);
template std::vector<uint32_t> steps_manager::build_device_data<uint32_t>(size_t);

}  // namespace fxt
