#pragma once
// A linear history of states for undo and redo. Every point carries the id of
// the operation that produced it; recording the same operation twice in a
// row is a programming error (contract "current.op != previous_op"). Adding a
// point after an undo drops the points that could have been redone. The
// oldest points are dropped beyond `depth`. Thread-safe.
#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "kor_cpp/utils/contract.h"

namespace kor {

class undo_redo {
public:
    struct point {
        uint64_t op = 0;
        std::any state;
    };

    explicit undo_redo(std::size_t depth = 256) : depth_(depth < 1 ? 1 : depth) {}

    void add(point current) {
        std::lock_guard lock(mutex_);
        const uint64_t previous_op = cursor_ > 0 ? points_[cursor_ - 1].op : ~current.op;
        KOR_CONTRACT(current.op != previous_op);
        points_.erase(points_.begin() + std::ptrdiff_t(cursor_), points_.end());
        points_.push_back(std::move(current));
        if (points_.size() > depth_) points_.pop_front();
        cursor_ = points_.size();
    }
    // The point before the current one, which becomes current; none at the oldest.
    std::optional<point> undo() {
        std::lock_guard lock(mutex_);
        if (cursor_ < 2) return std::nullopt;
        --cursor_;
        return points_[cursor_ - 1];
    }
    // The point after the current one, which becomes current; none at the newest.
    std::optional<point> redo() {
        std::lock_guard lock(mutex_);
        if (cursor_ >= points_.size()) return std::nullopt;
        ++cursor_;
        return points_[cursor_ - 1];
    }
    std::optional<point> current() const {
        std::lock_guard lock(mutex_);
        if (cursor_ == 0) return std::nullopt;
        return points_[cursor_ - 1];
    }
    bool can_undo() const {
        std::lock_guard lock(mutex_);
        return cursor_ >= 2;
    }
    bool can_redo() const {
        std::lock_guard lock(mutex_);
        return cursor_ < points_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        points_.clear();
        cursor_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::deque<point> points_;
    std::size_t cursor_ = 0;  // number of points up to and including the current one
    const std::size_t depth_;
};

}  // namespace kor
