#pragma once
// The instrument's simple triggers, as the master group's trigger block of the
// configuration carries them, and the search for the trigger sample.
//
// One engine (fast trigger) fires on an event at a sample t:
//   ext_enable   the external input changes to `ext_rising` ? high : low at t,
//                and the channels that take part (if any) show `level` at t;
//   any_edge     a channel that takes part changes at t;
//   otherwise    the channels that take part show `level` at t and did not at
//                t - 1: the condition becomes true (rising and falling triggers
//                are edges; a level already met when the search starts is not
//                an event).
// A channel takes part when its bit in `mask` is clear (bits 0-17: the master
// group's channels; higher bits are ignored).
//
// Two engines combine by `order` (trig_order): 1 = an event of engine 0, then
// the trigger at the next event of engine 1 at or after it; 2 = the same with
// the engines swapped; any other value = the first event of either engine.
// With no engine, the trigger is the first sample searched.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/signal.h"

namespace orvel_virtual::engine {

struct simple_trigger {
    bool ext_enable = false;
    bool ext_rising = false;  // ext_in_pol: 1 rising, 0 falling
    bool any_edge = false;
    uint32_t mask = 0xFFFFFFFF;  // clear bit: the channel takes part
    uint32_t level = 0;
};

struct trigger_setup {
    std::array<std::optional<simple_trigger>, 2> engines;  // the selected engines
    uint8_t order = 0;
    unsigned first_channel = 0;  // instrument channel of the master group's bit 0
};

// Looks for the trigger from sample `from` on, a stretch at a time, so that a
// condition met late (or never) costs no more than the changes it walks over.
class trigger_search {
public:
    trigger_search(const signal_set& signals, const trigger_setup& setup, sample_t from);
    ~trigger_search();
    trigger_search(const trigger_search&) = delete;
    trigger_search& operator=(const trigger_search&) = delete;

    // Searches samples [position(), until), walking over at most `budget`
    // changes of the lines involved. Returns the trigger sample once found.
    std::optional<sample_t> advance(sample_t until, uint64_t budget);
    // Every sample before this one has been searched.
    sample_t position() const { return position_; }
    // No line involved changes ever again (and none fired): no trigger will come.
    bool exhausted() const { return exhausted_; }

private:
    struct line;
    bool event(unsigned engine, uint32_t changed, bool external_changed);
    bool condition(unsigned engine) const;

    trigger_setup setup_;
    std::vector<line> lines_;  // master-group channels involved, then the external input
    uint32_t value_ = 0;       // master-group channels (bit j = channel first_channel + j)
    bool external_ = false;
    std::array<bool, 2> met_{};  // level condition at the previous sample
    bool first_fired_ = false;   // ordered combination: the first engine has fired
    sample_t position_;
    bool exhausted_ = false;
    std::optional<sample_t> found_;
};

}  // namespace orvel_virtual::engine
