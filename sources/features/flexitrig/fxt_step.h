#pragma once
// One step of a flexible trigger: per instrument channel a level or an event
// to wait for, with optional timing.
#include <array>
#include <bitset>
#include <cstdint>
#include <string>

namespace fxt {

// Condition of one channel in a step (one byte, also in serialized form).
enum class event_t : uint8_t {
    dont_care = 0,
    high = 1,
    low = 2,
    any_change = 3,
    rising = 4,   // low, then high
    falling = 5,  // high, then low
    // Single-event forms of modes 3 and 4: they arm on the opposite level.
    single_low = 6,
    single_high = 7,
};

inline constexpr size_t max_channels = 128;

struct step_t {
    std::array<event_t, max_channels> conditions{};  // index = instrument channel
    double period = 0;                               // seconds: the step's time constraint
    double delay = 0;                                // seconds: the word's second time field
    uint8_t flag_a = 1;
    uint8_t no_period = 1;  // no time constraint; not used to choose the clock
    uint8_t flag_c = 0;
    uint8_t all_dont_care = 0;  // also set by compilation when the group has no condition
    uint8_t flag_e = 0;         // set by expansion on an any-change step
    uint8_t flag_f = 0;
    std::string comment;

    static constexpr bool is_evt(event_t e) { return e >= event_t::any_change && e <= event_t::single_high; }
    static constexpr bool is_level(event_t e) { return e == event_t::high || e == event_t::low; }

    bool has_level() const;
    bool has_event() const;
    std::bitset<max_channels> get_evt_mask() const;
    // First channel carrying an event, -1 when none does.
    int get_evt_channel() const;
    // Swaps high and low on every channel; events stay.
    void invert_level();

    bool operator==(const step_t&) const = default;
};

}  // namespace fxt
