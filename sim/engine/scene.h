#pragma once
// What the virtual instrument's inputs carry during one run: a signal per
// channel, the marker signal, the external trigger input and the start skew of
// each channel group. Sample times are global: sample 0 is the first sample of
// the instrument's timeline; group g stores from sample `skew[g]` on.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/signal.h"

namespace orvel_virtual::engine {

inline constexpr unsigned channels_per_group = 18;
inline constexpr unsigned max_groups = 3;
// Bit of the marker signal in a group's sample value.
inline constexpr unsigned marker_bit = 18;

// The instrument channel on bit 0 of group `group`'s samples: group 0 carries
// the highest channels (with three groups: group 0 = channels 36-53).
unsigned first_channel(unsigned group, unsigned groups);

struct scene {
    unsigned groups = 1;           // 1..3
    std::vector<signal> channels;  // per instrument channel, channel 0 first; missing ones stay low
    signal marker;                 // bit 18 of every group's samples
    signal external;               // the external trigger input
    std::vector<sample_t> skew;    // per group: global sample of its first stored sample; missing: 0

    // Throws std::invalid_argument when the scene does not fit the instrument.
    void validate() const;
    unsigned channel_count() const { return groups * channels_per_group; }
    const signal& channel(unsigned c) const;
    sample_t group_start(unsigned group) const { return group < skew.size() ? skew[group] : 0; }
    // Group `group`'s sample value at global sample t (bits 0-17 channels, bit 18 marker).
    uint64_t group_value(unsigned group, sample_t t) const;
};

// Conditions on the global timeline and the first sample they hold at (a
// level condition already met at `from` holds there). The instrument's own
// trigger rules, where rising and falling are edges, are engine/trigger.h.
struct trigger_condition {
    enum class kind {
        none,              // never triggers
        level,             // the channels in `mask` show the levels in `value`
        edge,              // any channel in `mask` changes
        external_rising,   // the external input rises
        external_falling,  // the external input falls
    };
    kind type = kind::none;
    uint64_t mask = 0;   // bit c = instrument channel c
    uint64_t value = 0;  // wanted levels of the masked channels (level)
};

// The first sample in [from, until) at which the condition is met, if any.
std::optional<sample_t> find_trigger(const scene& s, const trigger_condition& c, sample_t from, sample_t until);

}  // namespace orvel_virtual::engine
