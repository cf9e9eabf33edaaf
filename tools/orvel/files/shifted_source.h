#pragma once
// A channel of another instrument placed on the file's time axis: its own
// sample s is the file's sample s + offset. Before its first sample the
// channel holds its first level; records that fall before the file's sample 0
// settle the level there.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "edge_source.h"

namespace capture_file {

class shifted_source : public edge_source {
public:
    // `make(from)` opens the channel from its own sample `from`.
    template <typename Open>
    shifted_source(Open&& make, int64_t offset, uint64_t from)
        : offset_(offset), from_(from), inner_(make(own_sample(from))) {}

    bool next(edge& out) override {
        edge e;
        if (!inner_->next(e)) return false;
        const int64_t at = static_cast<int64_t>(e.sample) + offset_;
        out.level = e.level;
        // The first record is in force at `from` (and, from the file's start,
        // stands for the level before the channel's own start).
        const int64_t lowest = 0, highest = first_ ? static_cast<int64_t>(from_) : INT64_MAX;
        out.sample = static_cast<uint64_t>(std::clamp(at, lowest, highest));
        first_ = false;
        return true;
    }

private:
    uint64_t own_sample(uint64_t file_sample) const {
        const int64_t s = static_cast<int64_t>(file_sample) - offset_;
        return s > 0 ? static_cast<uint64_t>(s) : 0;
    }

    int64_t offset_;
    uint64_t from_;
    std::unique_ptr<edge_source> inner_;
    bool first_ = true;
};

}  // namespace capture_file
