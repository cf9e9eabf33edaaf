/*
 * Combines the channel iterators into one stream of bus words. get_lag_trs_index() picks the
 * earliest sample that any channel still sits on. next() advances only the channels that have not
 * passed it. last_ keeps each channel's end flag between calls.
 */
#include "features/trs/bus_iterator.h"

#include <limits>

#include "kor_cpp/utils/contract.h"

namespace trs {

bus_iterator::bus_iterator(const std::vector<const store*>& stores) {
    KOR_CONTRACT(stores.size() <= max_channels);
    iterators_.reserve(stores.size());
    for (const store* s : stores) {
        KOR_CONTRACT(s != nullptr);
        iterators_.emplace_back(*s);
    }
    last_.assign(stores.size(), 0);
}

void bus_iterator::restart() {
    // Resolution 10.0 gives a minimum gap of floor(3 / 10) = 0, so no records fold into bursts and
    // each channel yields every record from sample 0.
    for (iterator& it : iterators_) it.restart(0, 10.0, 0);
    last_.assign(iterators_.size(), 0);
    first_step_ = true;
}

int64_t bus_iterator::get_lag_trs_index() const {
    if (first_step_) return 0;
    // Channels on their first or last slice are skipped; if all are, the result stays at the int64
    // maximum.
    int64_t lag = std::numeric_limits<int64_t>::max();
    for (const iterator& it : iterators_) {
        if (it.is_first_slice() || it.is_last_slice()) continue;
        if (it.sample() < lag) lag = it.sample();
    }
    return lag;
}

bus_transition bus_iterator::next() {
    bus_transition out;
    out.sample = get_lag_trs_index();
    out.first = true;
    out.last = true;
    for (std::size_t i = 0; i < iterators_.size(); ++i) {
        iterator& it = iterators_[i];
        // A channel is stepped only if it has not passed the bus sample. For example, with bus
        // sample 100, a channel at 100 reads on to its first record after 100, while a channel at
        // 150 keeps its level.
        if (!(it.sample() > out.sample) || first_step_) {
            transition t;
            do {
                t = it.next();
            } while (!(t.sample > out.sample) && !t.last);
            last_[i] = t.last ? 1 : 0;
        }
        if (it.level() == 0) out.bits[i / 32] |= uint32_t(1) << (i % 32);
        out.first = out.first && it.is_first_slice();
        out.last = out.last && last_[i] != 0;
    }
    first_step_ = false;
    return out;
}

bool bus_iterator::current_tr_is_not_last() {
    bool any = false;
    // The call comes before `||` so every channel is asked, since a channel still pending after
    // restart() steps inside it.
    for (iterator& it : iterators_) any = it.current_tr_is_not_last() || any;
    return any;
}

bus_transition bus_iterator::prev() {
    KOR_CONTRACT(false);
    return {};
}

transition bus_iterator::last_idle() const {
    KOR_CONTRACT(false);
    return {};
}

}  // namespace trs
