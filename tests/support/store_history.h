#pragma once
// A channel's transition store read back as its level history, and the same
// history as the virtual instrument's ground truth has it: for tests that
// reach the stores directly (trs::manager), below the C interface.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "features/trs/manager.h"
#include "orvel_virtual/capture.h"

namespace test_support {

// A level at sample 0, the changes after it, and the length.
struct history {
    uint8_t initial = 0;
    std::vector<std::pair<int64_t, uint8_t>> changes;
    int64_t length = 0;
    bool operator==(const history&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const history& h) {
    constexpr std::size_t shown = 12;
    os << "initial " << int(h.initial) << ", length " << h.length << ", " << h.changes.size() << " changes:";
    for (std::size_t i = 0; i < h.changes.size() && i < shown; ++i)
        os << " " << h.changes[i].first << (h.changes[i].second ? "^" : "v");
    if (h.changes.size() > shown) os << " ...";
    return os;
}

// What the store of `channel` holds; an empty store reads as an empty history.
inline history read_history(const trs::manager& m, std::size_t channel) {
    history h;
    auto it = m.create_iterator(channel);
    it.restart(0, 10.0, 0);
    uint8_t level = 0;
    for (;;) {
        const trs::transition t = it.next();
        if (t.level > 1) break;  // an empty store
        if (t.sample == 0) {
            h.initial = level = t.level;  // of several records at 0 the last one holds
        } else if (t.level != level) {
            h.changes.push_back({t.sample, t.level});
            level = t.level;
        }
        if (t.last) break;
    }
    h.length = it.last_idle().sample;
    return h;
}

// What instrument channel `channel` carried over `length` samples from
// instrument sample `start`.
inline history truth_history(const orvel_virtual::run_truth& truth, unsigned channel, uint64_t start, int64_t length) {
    history h;
    h.initial = truth.level_at(channel, start) ? 1 : 0;
    for (const auto& e : truth.edges(channel, start + 1, start + uint64_t(length)))
        h.changes.push_back({int64_t(e.sample - start), uint8_t(e.level ? 1 : 0)});
    h.length = length;
    return h;
}

}  // namespace test_support
