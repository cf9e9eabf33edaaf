#pragma once
// Small helpers shared by the store tests.
#include <cstdint>
#include <ostream>
#include <vector>

#include "features/trs/iterator.h"
#include "features/trs/store.h"

namespace trs_test {

// Every record of the store in order, read with next() from the very first.
inline std::vector<trs::transition> walk(const trs::store& s) {
    std::vector<trs::transition> out;
    trs::iterator it(s);
    it.restart(-1, 10.0, 0);
    for (;;) {
        const trs::transition t = it.next();
        if (t.level > 1) break;
        out.push_back(t);
        if (t.last) break;
    }
    return out;
}

// The same records read with prev() from the last one, in reverse order.
inline std::vector<trs::transition> walk_back(const trs::store& s) {
    std::vector<trs::transition> out;
    trs::iterator it(s);
    it.restart(INT64_MAX, 10.0, 0);
    for (;;) {
        const trs::transition t = it.prev();
        if (t.level > 1) break;
        out.push_back(t);
        if (t.first) break;
    }
    return out;
}

struct rec {
    int64_t sample;
    uint8_t level;
    friend bool operator==(const rec&, const rec&) = default;
    friend std::ostream& operator<<(std::ostream& os, const rec& r) {
        return os << "{" << r.sample << ", " << int(r.level) << "}";
    }
};

inline std::vector<rec> records(const std::vector<trs::transition>& ts) {
    std::vector<rec> out;
    for (const auto& t : ts) out.push_back({t.sample, t.level});
    return out;
}

inline std::vector<uint8_t> bytes(const trs::store& s) {
    std::vector<uint8_t> out;
    for (int64_t g = 0; g < s.get_slices_count(); ++g)
        out.push_back(s.get_slice(g / trs::chunk_size, g % trs::chunk_size));
    return out;
}

}  // namespace trs_test
