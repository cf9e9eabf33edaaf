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

// A change of one slot's level.
struct change {
    uint32_t slot = 0;
    bool level = false;
};

// Merges the sources of all slots into instants of real changes (level differs
// from the slot's previous level) inside the window [begin, end).
class timeline {
public:
    static constexpr size_t max_slots = 64;
    timeline(const source_factory& open, size_t slots, uint64_t begin, uint64_t end);
    ~timeline();
    timeline(const timeline&) = delete;
    timeline& operator=(const timeline&) = delete;

    // Level of every slot at `begin`.
    const std::vector<uint8_t>& initial_levels() const { return initial_; }
    // The next instant after `begin` and before `end` at which slots change:
    // `sample` and the changes in slot order. False when none is left.
    bool next(uint64_t& sample, std::vector<change>& changes);

private:
    struct lane;
    void advance(uint32_t slot);

    uint64_t begin_, end_;
    std::vector<lane> lanes_;
    std::vector<uint8_t> initial_;
    // Per slot: the sample of its pending change, or `none`. A plain scan for
    // the minimum beats a heap here: slots are few (at most max_slots) and
    // many change at the same instant.
    static constexpr uint64_t none = ~uint64_t{0};
    std::vector<uint64_t> next_;
};

}  // namespace capture_file
