#pragma once
// Steps several channel iterators together and reports, at each change, the
// combined channel word. Bit i stands for the i-th store of the list and is
// SET when that channel's current record has level 0: each channel is
// stepped to its first record after the step's sample, and the level before
// that record is the opposite of its own, so the word gives the levels that
// hold at the step's sample.
#include <cstdint>
#include <vector>

#include "features/trs/iterator.h"
#include "features/trs/store.h"

namespace trs {

struct bus_transition {
    uint32_t bits[2] = {0, 0};  // bit i of the 64-bit word: bits[i / 32] bit i % 32
    int64_t sample = 0;
    bool first = false;
    bool last = false;

    bool bit(std::size_t i) const noexcept { return (bits[i / 32] >> (i % 32)) & 1u; }
};

class bus_iterator {
public:
    static constexpr std::size_t max_channels = 64;

    // One iterator per store, in order (at most 64 stores).
    explicit bus_iterator(const std::vector<const store*>& stores);

    void restart();
    bus_transition next();
    bool current_tr_is_not_last();
    int64_t get_lag_trs_index() const;

    // Not supported by the bus iterator: they fail their contract.
    bus_transition prev();
    transition last_idle() const;

    std::size_t size() const noexcept { return iterators_.size(); }

private:
    std::vector<iterator> iterators_;
    std::vector<uint8_t> last_;  // the last step of each channel returned `last`
    bool first_step_ = true;
};

}  // namespace trs
