#pragma once
// Overlay editor: transitions laid over one channel's captured history
// without touching the store, with undo and redo.
//
// Rules:
// - The background is the store's records as last read by rebuild_bg() (the
//   constructor reads it once); call it again after the store changes.
// - Overlay transitions (`ovtrs`) are {sample, level} with at most one per
//   sample. Adding one at a sample that holds one replaces it.
// - The level at a sample is that of the latest transition at or before it,
//   background or overlay; at equal samples the overlay wins. Before every
//   transition it is the opposite of the first background record's level
//   (0 on an empty store).
// - add_history_point() records the overlay set as one undo step, unless it
//   is unchanged since the last point. The constructor records the empty set,
//   so the first undo returns to it. undo()/redo() restore a recorded set.
// - Every change of the overlay set notifies the semaphore.
// Not thread-safe: one editor is used by one thread at a time.
#include <cstdint>
#include <map>
#include <vector>

#include "features/trs/store.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/undo_redo.h"

namespace trs {

class editor {
public:
    using ovtrs = std::map<int64_t, uint8_t>;  // sample -> level

    editor(const store& s, kor::undo_redo& history, kor::semaphore& changed);

    void add_overlay_transition(int64_t sample, uint8_t level);
    // Moves the overlay transition at `from` to `to`; std::out_of_range when
    // there is none at `from`.
    void move_overlay_transition(int64_t from, int64_t to);
    void remove_overlay_transition(int64_t sample);
    uint8_t get_at_sample(int64_t sample) const;
    void rebuild_bg();
    void add_history_point();
    bool undo();
    bool redo();

    const ovtrs& overlay() const noexcept { return overlay_; }

private:
    // Counts an edit of the overlay set and notifies the semaphore.
    void note_change();
    void restore(const kor::undo_redo::point& p);

    const store& store_;
    kor::undo_redo& history_;
    kor::semaphore& changed_;
    std::vector<transition> background_;
    ovtrs overlay_;
    uint64_t op_ = 0;           // id of the overlay set: grows with every edit
    uint64_t recorded_op_ = 0;  // id of the last recorded point
};

}  // namespace trs
