#pragma once
// What a writer holds to fill one channel: the channel's lock and its store.
// A writer locks, appends, unlocks; one that writes a batch takes the lock
// once for the whole batch and appends through `store` directly.
//
// `lock` is the std::mutex inside the manager's annotated channel lock (a
// kor::mutex): writers that take several channel locks at once, in a loop,
// do so outside the thread-safety analysis, which cannot follow that.
#include <mutex>

#include "features/trs/store.h"

namespace trs {

struct builder {
    std::mutex* lock = nullptr;
    trs::store* store = nullptr;

    void append(int64_t sample, uint8_t level) const {
        std::lock_guard guard(*lock);
        store->append(sample, level);
    }
    void append_idle(int64_t sample, uint8_t level) const {
        std::lock_guard guard(*lock);
        store->append_idle(sample, level);
    }
    void clear() const {
        std::lock_guard guard(*lock);
        store->clear();
    }
};

}  // namespace trs
