// The simple trigger search over the instrument's inputs.
#include "engine/trigger.h"

#include <algorithm>

#include "engine/scene.h"

namespace orvel_virtual::engine {

namespace {

// involved() keeps only the clear mask bits among these low bits. A mask whose only clear bits are
// 0 and 2 gives 0b101, and higher bits are ignored.
constexpr uint32_t group_bits = (uint32_t{1} << channels_per_group) - 1;

// Bits of the master group's channels that take part in `t`.
uint32_t involved(const simple_trigger& t) { return ~t.mask & group_bits; }

}  // namespace

struct trigger_search::line {
    // Channel lines carry a nonzero bit 1 << j, so 0 marks the external line unambiguously.
    uint32_t bit = 0;  // 0 for the external input
    std::unique_ptr<cursor> cur;
};

trigger_search::trigger_search(const signal_set& signals, const trigger_setup& setup, sample_t from)
    : setup_(setup), position_(from) {
    // With no engine selected, the trigger is the first searched sample, and no lines are built.
    if (!setup_.engines[0] && !setup_.engines[1]) {
        found_ = from;
        return;
    }
    uint32_t bits = 0;
    bool external = false;
    for (const auto& e : setup_.engines) {
        if (!e) continue;
        bits |= involved(*e);
        external = external || e->ext_enable;
    }
    // Stand on the sample before the search starts, so that a change at
    // `from` is an event and a condition already met there is not.
    const sample_t before = from == 0 ? 0 : from - 1;
    for (unsigned j = 0; j < channels_per_group; ++j) {
        if (((bits >> j) & 1) == 0) continue;
        line l{uint32_t{1} << j, signals.channel(setup_.first_channel + j).start()};
        l.cur->seek(before);
        if (l.cur->level()) value_ |= l.bit;
        lines_.push_back(std::move(l));
    }
    if (external) {
        line l{0, signals.external.start()};
        l.cur->seek(before);
        external_ = l.cur->level();
        lines_.push_back(std::move(l));
    }
    // Seeds met_ with the condition on the sample before the search, so a level already met there
    // does not count as becoming true.
    for (unsigned e = 0; e < 2; ++e) met_[e] = setup_.engines[e] && condition(e);
}

trigger_search::~trigger_search() = default;

bool trigger_search::condition(unsigned engine) const {
    const simple_trigger& t = *setup_.engines[engine];
    const uint32_t bits = involved(t);
    // Compares only involved bits, for example value_ 0b111 against level 0b101 with bits 0b101:
    // met.
    return (value_ & bits) == (t.level & bits);
}

bool trigger_search::event(unsigned engine, uint32_t changed, bool external_changed) {
    if (!setup_.engines[engine]) return false;
    const simple_trigger& t = *setup_.engines[engine];
    // ext_rising true needs the external input to be high after its change, and the involved
    // channels must match level at t.
    if (t.ext_enable) return external_changed && external_ == t.ext_rising && condition(engine);
    if (t.any_edge) return (changed & involved(t)) != 0;
    const bool met = condition(engine);
    const bool becomes = met && !met_[engine];
    // met_ is updated on every call, so the next sample compares against this one.
    met_[engine] = met;
    return becomes;
}

std::optional<sample_t> trigger_search::advance(sample_t until, uint64_t budget) {
    if (found_) return found_;
    for (; budget > 0 && !exhausted_; --budget) {
        // never stays the minimum only if every line has no further change.
        sample_t t = never;
        for (const auto& l : lines_) t = std::min(t, l.cur->next());
        if (t == never) {
            exhausted_ = true;
            break;
        }
        // No involved line changes before until, so every sample below until is searched. max
        // keeps position_ from moving back.
        if (t >= until) {
            position_ = std::max(position_, until);
            return std::nullopt;
        }
        uint32_t changed = 0;
        bool external_changed = false;
        for (auto& l : lines_) {
            if (l.cur->next() != t) continue;
            l.cur->step();
            if (l.bit == 0) {
                external_ = l.cur->level();
                external_changed = true;
            } else {
                value_ = l.cur->level() ? value_ | l.bit : value_ & ~l.bit;
                changed |= l.bit;
            }
        }
        position_ = t + 1;
        // Both events are evaluated, without short-circuiting, so each engine's met_ follows every
        // sample.
        const bool fire0 = event(0, changed, external_changed);
        const bool fire1 = event(1, changed, external_changed);
        bool fired = fire0 || fire1;
        if (setup_.engines[0] && setup_.engines[1] && (setup_.order == 1 || setup_.order == 2)) {
            const bool first = setup_.order == 1 ? fire0 : fire1;
            const bool second = setup_.order == 1 ? fire1 : fire0;
            // first_fired_ latches before the second engine is checked, so both engines firing at
            // the same t triggers. With order 1, if engine 1 fires at 5, engine 0 at 10 and engine
            // 1 at 12, the trigger is 12.
            first_fired_ = first_fired_ || first;
            fired = first_fired_ && second;
        }
        if (fired) {
            found_ = t;
            return found_;
        }
    }
    // Reached when budget is spent or the lines are exhausted. position_ then marks how far the
    // search got.
    return std::nullopt;
}

}  // namespace orvel_virtual::engine
