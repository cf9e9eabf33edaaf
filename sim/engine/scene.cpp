// The instrument's inputs, their values per group and the simple trigger search.
#include <algorithm>
#include <stdexcept>

#include "engine/scene.h"

namespace orvel_virtual::engine {

unsigned first_channel(unsigned group, unsigned groups) {
    if (groups == 0 || groups > max_groups || group >= groups) throw std::invalid_argument("group out of range");
    // Example with three groups: group 2 starts at channel 0 and group 1 at channel 18.
    return (groups - 1 - group) * channels_per_group;
}

void scene::validate() const {
    if (groups == 0 || groups > max_groups) throw std::invalid_argument("scene: 1 to 3 groups");
    if (channels.size() > channel_count()) throw std::invalid_argument("scene: more signals than channels");
    if (skew.size() > groups) throw std::invalid_argument("scene: more skews than groups");
}

const signal& scene::channel(unsigned c) const {
    // The low default signal is a function-local static, so the reference returned for a missing
    // channel stays valid.
    static const signal low;
    return c < channels.size() ? channels[c] : low;
}

uint64_t scene::group_value(unsigned group, sample_t t) const {
    const unsigned first = first_channel(group, groups);
    uint64_t v = 0;
    // Each level_at starts its own cursor from sample 0, so one value costs 18 walks plus the
    // marker walk.
    for (unsigned j = 0; j < channels_per_group; ++j) v |= static_cast<uint64_t>(channel(first + j).level_at(t)) << j;
    return v | static_cast<uint64_t>(marker.level_at(t)) << marker_bit;
}

namespace {

// Cursors of the masked channels, standing at sample `at`.
std::vector<std::pair<unsigned, std::unique_ptr<cursor>>> masked_cursors(const scene& s, uint64_t mask, sample_t at) {
    std::vector<std::pair<unsigned, std::unique_ptr<cursor>>> out;
    // A 64-bit mask can name at most channels 0 to 63.
    for (unsigned c = 0; c < s.channel_count() && c < 64; ++c) {
        if (((mask >> c) & 1) == 0) continue;
        auto cur = s.channel(c).start();
        cur->seek(at);
        out.emplace_back(c, std::move(cur));
    }
    return out;
}

}  // namespace

std::optional<sample_t> find_trigger(const scene& s, const trigger_condition& c, sample_t from, sample_t until) {
    using kind = trigger_condition::kind;
    if (from >= until) return std::nullopt;
    switch (c.type) {
        case kind::none:
            return std::nullopt;
        case kind::edge: {
            // A change exactly at `from` counts: stand just before it.
            sample_t first = never;
            // When from is 0 the cursors stand at 0, and the starting level there is no change.
            for (auto& [ch, cur] : masked_cursors(s, c.mask, from == 0 ? 0 : from - 1))
                first = std::min(first, cur->next());
            if (first < until) return first;
            return std::nullopt;
        }
        case kind::level: {
            auto cursors = masked_cursors(s, c.mask, from);
            uint64_t value = 0;
            // Bits start at the levels at `from`, so a condition already met there returns `from`.
            for (auto& [ch, cur] : cursors) value |= static_cast<uint64_t>(cur->level()) << ch;
            const uint64_t want = c.value & c.mask;
            sample_t t = from;
            for (;;) {
                if ((value & c.mask) == want) return t;
                t = never;
                // The search jumps to the earliest change among the cursors. With an empty mask,
                // want and value are both 0 and `from` returns at once.
                for (auto& [ch, cur] : cursors) t = std::min(t, cur->next());
                if (t >= until) return std::nullopt;
                for (auto& [ch, cur] : cursors) {
                    if (cur->next() != t) continue;
                    // Stepping flips a channel's level, so toggling its bit keeps `value`
                    // matching. Every channel that changes at t is stepped before the next check.
                    cur->step();
                    value ^= uint64_t{1} << ch;
                }
            }
        }
        case kind::external_rising:
        case kind::external_falling: {
            const bool want = c.type == kind::external_rising;
            auto cur = s.external.start();
            if (from > 0) cur->seek(from - 1);
            while (cur->next() < until) {
                const sample_t t = cur->next();
                cur->step();
                // Only changes at or after `from` count, and only those that leave the input at
                // the wanted level.
                if (t >= from && cur->level() == want) return t;
            }
            return std::nullopt;
        }
    }
    // This is reached only for a type value outside the listed kinds.
    return std::nullopt;
}

}  // namespace orvel_virtual::engine
