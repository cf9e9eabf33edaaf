#include "edge_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace capture_file {

struct timeline::lane {
    std::unique_ptr<edge_source> source;
    bool level = false;
    // Raw record read ahead while collapsing the records of one sample.
    bool has_ahead = false;
    edge ahead;
    // An instant read but not used yet.
    bool has_held = false;
    edge held;
    // The slot's next real change inside the window.
    edge pending;
    uint64_t last_sample = 0;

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

timeline::timeline(const source_factory& open, size_t slots, uint64_t begin, uint64_t end)
    : begin_(begin),
      end_(std::max(begin, end)),
      lanes_(slots),
      initial_(slots, 0),
      next_(slots, none),
      counts_(window + 1, 0) {
    for (uint32_t s = 0; s < slots; ++s) {
        lane& l = lanes_[s];
        l.source = open(s, begin_);
        edge e;
        if (l.read_instant(e)) {
            if (e.sample <= begin_) {
                l.level = e.level;
                // Later records at or before `begin` settle the starting level.
                edge n;
                while (l.read_instant(n)) {
                    if (n.sample > begin_) {
                        l.hold(n);
                        break;
                    }
                    l.level = n.level;
                }
            } else {
                l.level = !e.level;
                l.hold(e);
            }
        }
        initial_[s] = l.level;
        advance(s);
    }
}

timeline::~timeline() = default;

// Finds the slot's next real change inside the window.
void timeline::advance(uint32_t slot) {
    lane& l = lanes_[slot];
    next_[slot] = none;
    edge e;
    while (l.read_instant(e)) {
        if (e.sample >= end_) {
            l.finish();  // nothing inside the window is left
            return;
        }
        if (e.level != l.level) {
            l.pending = e;
            next_[slot] = e.sample;
            return;
        }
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
