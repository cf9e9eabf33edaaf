#pragma once
// Channel waveforms as a forward stream of level changes, and the merge of
// several channels into one time-ordered stream of changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace capture_file {

// From `sample` on, the channel reads `level`.
struct edge {
    uint64_t sample = 0;
    bool level = false;
};

// One channel's records in sample order, read once. Records may repeat a level
// and several may share a sample (the last one counts), as a transition store
// hands them out. A channel reads, before its first record, the opposite of
// that record's level; a channel without records reads low.
class edge_source {
public:
    virtual ~edge_source() = default;
    // The next record; false at the end of the channel's data.
    virtual bool next(edge& out) = 0;
};

// Opens the records of file slot `slot` from sample `from` on: the first record
// returned lies at or before `from` when the channel has one there.
using source_factory = std::function<std::unique_ptr<edge_source>(size_t slot, uint64_t from)>;

// The samples [begin, end) of the file's axis that a channel holds. Outside
// them the instrument delivered nothing for the channel, so no level is known
// there. The default holds every sample.
struct sample_span {
    uint64_t begin = 0;
    uint64_t end = UINT64_MAX;
    bool empty() const { return begin >= end; }
    bool operator==(const sample_span&) const = default;
};

// The level a slot reads where its channel holds no sample.
inline constexpr uint8_t unheld = 2;

// A change of one slot's level: 0 low, 1 high, `unheld` where its held span
// ends (or 0/1 where it begins after the window's start).
struct change {
    uint32_t slot = 0;
    uint8_t level = 0;
};

// Merges the sources of all slots into instants of real changes (level differs
// from the slot's previous level) inside the window [begin, end). Each slot
// reads `unheld` outside its span of `held` (empty `held`: every slot holds
// every sample); its source is opened only when the span meets the window, at
// the first sample of the window it holds.
class timeline {
public:
    timeline(const source_factory& open, size_t slots, uint64_t begin, uint64_t end,
             const std::vector<sample_span>& held = {});
    ~timeline();
    timeline(const timeline&) = delete;
    timeline& operator=(const timeline&) = delete;

    // Level of every slot at `begin`: 0, 1 or `unheld`.
    const std::vector<uint8_t>& initial_levels() const { return initial_; }
    // The next instant after `begin` and before `end` at which slots change:
    // `sample` and the changes in slot order. False when none is left.
    bool next(uint64_t& sample, std::vector<change>& changes);

private:
    struct lane;
    void advance(uint32_t slot);
    bool fill_window();

    uint64_t begin_, end_;
    std::vector<lane> lanes_;
    std::vector<uint8_t> initial_;
    // Per slot: the sample of its pending change, or `none`.
    static constexpr uint64_t none = ~uint64_t{0};
    std::vector<uint64_t> next_;
    // The changes of a window of `window` samples from `window_start_`,
    // gathered slot by slot and then counting-sorted by sample (stable, so
    // slot order holds within an instant): a few steps per change whatever
    // the number of slots.
    static constexpr uint32_t window = 4096;
    struct window_change {
        uint32_t offset;  // sample - window_start_
        uint32_t slot;
        uint8_t level;
    };
    uint64_t window_start_ = 0;
    std::vector<window_change> gathered_, sorted_;
    std::vector<uint32_t> counts_;
    size_t served_ = 0;  // changes of sorted_ handed out
};

}  // namespace capture_file
