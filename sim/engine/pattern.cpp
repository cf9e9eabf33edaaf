// Level-assignment cursors and repeated bursts.
#include <stdexcept>

#include "engine/pattern.h"

namespace orvel_virtual::engine::detail {

void assignment_cursor::init(bool idle) {
    level_ = idle;
    have_ = false;
    // The first change is found while the line stands at `idle`. Example with idle low and an
    // assignment (0, high): next_ is 0, so the level becomes high and the search runs again.
    find_next();
    if (next_ == 0) {
        // Assignments at sample 0 set the initial level; they are no change.
        level_ = !level_;
        find_next();
    }
}

void assignment_cursor::settle(sample_t t) {
    for (;;) {
        // pull() is asked only when nothing waits. The loop stops at the first assignment after t,
        // which stays pending for find_next().
        if (!have_ && !(have_ = pull(pt_, pl_))) break;
        if (pt_ > t) break;
        level_ = pl_;
        have_ = false;
    }
    find_next();
}

void assignment_cursor::find_next() {
    for (;;) {
        if (!have_ && !(have_ = pull(pt_, pl_))) {
            next_ = never;
            return;
        }
        const sample_t t = pt_;
        bool level = pl_;
        while ((have_ = pull(pt_, pl_)) && pt_ == t) level = pl_;
        // A merged level equal to the current one is no change, so the search goes on.
        if (level != level_) {
            next_ = t;
            return;
        }
    }
}

namespace {

class burst_cursor final : public assignment_cursor {
public:
    explicit burst_cursor(std::shared_ptr<const burst> b) : b_(std::move(b)) {
        const auto& a = b_->assignments;
        // With bursts alike, each one ends at its last assignment's level, or at idle when it has
        // none.
        end_level_ = a.empty() ? b_->idle : a.back().level;
        init(b_->idle);
    }

    void seek(sample_t t) override {
        // Before next(), without repetition, or before the first burst, the ordinary walk is used.
        if (t < next() || b_->period == 0 || t < b_->start) return assignment_cursor::seek(t);
        // Jump straight to the burst holding t: every burst is alike, and one that
        // follows another starts at the level the previous one ended with.
        const sample_t n = (t - b_->start) / b_->period;
        // A target in the current burst is also walked instead of jumped.
        if (n <= burst_) return assignment_cursor::seek(t);
        burst_ = n;
        index_ = 0;
        level_ = end_level_;
        // The pending assignment belongs to the old position and would be applied wrongly, so it
        // is dropped.
        forget_pending();
        settle(t);
    }

protected:
    bool pull(sample_t& t, bool& level) override {
        const auto& a = b_->assignments;
        if (a.empty()) return false;
        if (index_ == a.size()) {
            if (b_->period == 0) return false;
            ++burst_;
            index_ = 0;
        }
        // Example with start 100, period 30, burst_ 2 and offset 3: the assignment falls at 163.
        const unsigned __int128 at = static_cast<unsigned __int128>(b_->start) +
                                     static_cast<unsigned __int128>(burst_) * b_->period + a[index_].sample;
        // Positions at or past never end the stream.
        if (at >= never) return false;
        t = static_cast<sample_t>(at);
        level = a[index_].level;
        ++index_;
        return true;
    }

private:
    std::shared_ptr<const burst> b_;
    bool end_level_ = false;
    sample_t burst_ = 0;
    size_t index_ = 0;
};

class burst_def final : public signal_def {
public:
    explicit burst_def(burst b) : b_(std::make_shared<const burst>(std::move(b))) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<burst_cursor>(b_); }

private:
    std::shared_ptr<const burst> b_;
};

}  // namespace

signal make_burst_signal(burst b) {
    for (size_t i = 0; i < b.assignments.size(); ++i) {
        const sample_t at = b.assignments[i].sample;
        if (i > 0 && at < b.assignments[i - 1].sample) throw std::invalid_argument("burst: offsets must not decrease");
        // This makes sure a repeated burst fits inside its period, so bursts never overlap.
        if (b.period != 0 && at >= b.period) throw std::invalid_argument("burst: longer than its repetition period");
    }
    return signal(std::make_shared<burst_def>(std::move(b)));
}

}  // namespace orvel_virtual::engine::detail
