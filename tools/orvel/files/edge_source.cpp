#include "edge_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace capture_file {

struct timeline::lane {
    std::unique_ptr<edge_source> source;
    uint8_t level = 0;  // 0, 1 or unheld
    // Raw record read ahead while collapsing the records of one sample.
    bool has_ahead = false;
    edge ahead;
    // An instant read but not used yet.
    bool has_held = false;
    edge held;
    // The slot's next change inside the window.
    struct {
        uint64_t sample = 0;
        uint8_t level = 0;
    } pending;
    uint64_t last_sample = 0;
    // Where the part of the window the channel holds ends, and whether the
    // change to `unheld` there is still to come.
    uint64_t stop = 0;
    bool exit_due = false;

    bool read(edge& e) {
        if (has_ahead) {  // already checked when it was read
            has_ahead = false;
            e = ahead;
            return true;
        }
        if (!source || !source->next(e)) return false;
        if (e.sample < last_sample)
            throw std::runtime_error("channel records out of order: sample " + std::to_string(e.sample) + " after " +
                                     std::to_string(last_sample));
        last_sample = e.sample;
        return true;
    }
    // The next instant with its final level (records sharing a sample collapse
    // into the last one).
    bool read_instant(edge& e) {
        if (has_held) {
            has_held = false;
            e = held;
            return true;
        }
        if (!read(e)) return false;
        edge n;
        while (read(n)) {
            if (n.sample != e.sample) {
                has_ahead = true;
                ahead = n;
                break;
            }
            e.level = n.level;
        }
        return true;
    }
    void hold(const edge& e) {
        has_held = true;
        held = e;
    }
    void finish() {
        source.reset();
        has_ahead = has_held = false;
    }
};

timeline::timeline(const source_factory& open, size_t slots, uint64_t begin, uint64_t end,
                   const std::vector<sample_span>& held)
    : begin_(begin),
      end_(std::max(begin, end)),
      lanes_(slots),
      initial_(slots, 0),
      next_(slots, none),
      counts_(window + 1, 0) {
    if (!held.empty() && held.size() != slots) throw std::invalid_argument("timeline: a held span per slot or none");
    for (uint32_t s = 0; s < slots; ++s) {
        lane& l = lanes_[s];
        const sample_span span = held.empty() ? sample_span{} : held[s];
        const uint64_t start = std::max(begin_, span.begin);
        l.stop = std::min(end_, span.end);
        if (start >= l.stop) {  // holds nothing of the window: no source, no change
            l.level = initial_[s] = unheld;
            continue;
        }
        l.exit_due = l.stop < end_;
        l.source = open(s, start);
        bool level = false;
        edge e;
        if (l.read_instant(e)) {
            if (e.sample <= start) {
                level = e.level;
                // Later records at or before `start` settle the starting level.
                edge n;
                while (l.read_instant(n)) {
                    if (n.sample > start) {
                        l.hold(n);
                        break;
                    }
                    level = n.level;
                }
            } else {
                level = !e.level;
                l.hold(e);
            }
        }
        if (start == begin_) {
            l.level = initial_[s] = level;
            advance(s);
        } else {  // the level appears where the held span begins
            l.level = initial_[s] = unheld;
            l.pending = {start, level};
            next_[s] = start;
        }
    }
}

timeline::~timeline() = default;

// Finds the slot's next change inside the window: a real change of level
// inside its held part, else the end of that part.
void timeline::advance(uint32_t slot) {
    lane& l = lanes_[slot];
    next_[slot] = none;
    edge e;
    while (l.read_instant(e)) {
        if (e.sample >= l.stop) break;  // nothing inside the held part is left
        if (e.level != l.level) {
            l.pending = {e.sample, e.level};
            next_[slot] = e.sample;
            return;
        }
    }
    l.finish();
    if (l.exit_due) {
        l.exit_due = false;
        l.pending = {l.stop, unheld};
        next_[slot] = l.stop;
    }
}

// Gathers the changes of the next window that has any, in sample order.
bool timeline::fill_window() {
    gathered_.clear();
    sorted_.clear();
    served_ = 0;
    window_start_ = *std::min_element(next_.begin(), next_.end());
    if (window_start_ == none) return false;
    const uint64_t limit = window_start_ + window;  // past end_ is fine: no change lies there
    for (uint32_t slot = 0; slot < next_.size(); ++slot) {
        while (next_[slot] < limit) {
            lane& l = lanes_[slot];
            l.level = l.pending.level;
            gathered_.push_back({static_cast<uint32_t>(next_[slot] - window_start_), slot, l.level});
            advance(slot);
        }
    }
    // Counting sort on the offset.
    std::fill(counts_.begin(), counts_.end(), 0);
    for (const auto& c : gathered_) ++counts_[c.offset + 1];
    for (uint32_t i = 1; i <= window; ++i) counts_[i] += counts_[i - 1];
    sorted_.resize(gathered_.size());
    for (const auto& c : gathered_) sorted_[counts_[c.offset]++] = c;
    return true;
}

bool timeline::next(uint64_t& sample, std::vector<change>& changes) {
    changes.clear();
    if (served_ == sorted_.size() && !fill_window()) return false;
    const uint32_t offset = sorted_[served_].offset;
    sample = window_start_ + offset;
    for (; served_ < sorted_.size() && sorted_[served_].offset == offset; ++served_)
        changes.push_back({sorted_[served_].slot, sorted_[served_].level});
    return true;
}

}  // namespace capture_file
