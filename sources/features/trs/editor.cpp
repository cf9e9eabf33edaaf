/*
 * Keeps a sorted copy of the store's records beside a map of overlay edits. Every edit bumps op_
 * and signals the semaphore. add_history_point() saves the map with its op_ into the undo history,
 * and undo() and redo() copy a saved map back.
 */
#include "features/trs/editor.h"

#include <algorithm>
#include <stdexcept>

#include "features/trs/iterator.h"

namespace trs {

editor::editor(const store& s, kor::undo_redo& history, kor::semaphore& changed)
    : store_(s), history_(history), changed_(changed) {
    rebuild_bg();
    history_.clear();
    history_.add({op_, overlay_});
    recorded_op_ = op_;
}

void editor::rebuild_bg() {
    background_.clear();
    iterator it(store_);
    // Resolution 10.0 makes the minimum gap 0, so every record is copied unfolded and in sample
    // order, which the binary search in get_at_sample relies on.
    it.restart(0, 10.0, 0);
    for (;;) {
        const transition t = it.next();
        if (t.level > 1) break;  // empty store
        background_.push_back(t);
        if (t.last) break;
    }
}

void editor::note_change() {
    ++op_;
    changed_.notify();
}

void editor::add_overlay_transition(int64_t sample, uint8_t level) {
    // Only the low bit is kept, so a level of 3 is stored as 1.
    overlay_[sample] = uint8_t(level & 1);
    note_change();
}

void editor::move_overlay_transition(int64_t from, int64_t to) {
    const auto found = overlay_.find(from);
    if (found == overlay_.end()) throw std::out_of_range("trs::editor: no overlay transition at that sample");
    const uint8_t level = found->second;
    // Erasing before inserting keeps the transition when `from` equals `to`; one already at `to`
    // is overwritten.
    overlay_.erase(found);
    overlay_[to] = level;
    note_change();
}

void editor::remove_overlay_transition(int64_t sample) {
    if (overlay_.erase(sample) != 0) note_change();
}

uint8_t editor::get_at_sample(int64_t sample) const {
    // Latest background record at or before the sample.
    const auto bg = std::upper_bound(background_.begin(), background_.end(), sample,
                                     [](int64_t s, const transition& t) { return s < t.sample; });
    const auto ov = overlay_.upper_bound(sample);
    const bool has_bg = bg != background_.begin();
    const bool has_ov = ov != overlay_.begin();
    // The overlay wins when its latest entry is at or after the background's. For example, with
    // background 1 at 100, an overlay 0 at 100 gives 0, while an overlay at 90 gives 1.
    if (has_ov && (!has_bg || std::prev(ov)->first >= std::prev(bg)->sample)) return std::prev(ov)->second;
    if (has_bg) return std::prev(bg)->level;
    return background_.empty() ? 0 : uint8_t(!background_.front().level);
}

void editor::add_history_point() {
    // An unchanged op means no edit since the last point, so no empty undo step is added.
    if (op_ == recorded_op_) return;
    history_.add({op_, overlay_});
    recorded_op_ = op_;
}

void editor::restore(const kor::undo_redo::point& p) {
    overlay_ = std::any_cast<const ovtrs&>(p.state);
    op_ = p.op;
    // Matching recorded_op_ to the restored op makes add_history_point() do nothing until the next
    // edit.
    recorded_op_ = p.op;
    changed_.notify();
}

bool editor::undo() {
    const auto p = history_.undo();
    if (!p) return false;
    restore(*p);
    return true;
}

bool editor::redo() {
    const auto p = history_.redo();
    if (!p) return false;
    restore(*p);
    return true;
}

}  // namespace trs
