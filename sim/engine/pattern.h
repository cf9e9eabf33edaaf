#pragma once
// Building blocks of the generators (internal to the engine).
#include <memory>
#include <vector>

#include "engine/signal.h"

namespace orvel_virtual::engine::detail {

// A cursor over a stream of level assignments (sample, level) with
// non-decreasing samples. Assignments that change nothing are skipped; of
// several at one sample the last one counts.
class assignment_cursor : public cursor {
public:
    void step() override {
        level_ = !level_;
        find_next();
    }
    void seek(sample_t t) override {
        if (t < next_) return;
        level_ = !level_;  // the change at next(), already taken from the stream
        settle(t);
    }

protected:
    // The next assignment; false when there is none.
    virtual bool pull(sample_t& t, bool& level) = 0;

    // Starts at sample 0 with `idle`, unless assignments at sample 0 say otherwise.
    void init(bool idle);
    // Applies the waiting assignments up to sample t, then finds the next change.
    void settle(sample_t t);
    // Drops the look-ahead (after the subclass moved its own position).
    void forget_pending() { have_ = false; }

private:
    void find_next();

    bool have_ = false;  // a pulled assignment waits in pt_/pl_
    sample_t pt_ = 0;
    bool pl_ = false;
};

// One burst of assignments at sample offsets (each < period when repeating),
// starting at `start` and repeated every `period` samples (0: once). The line
// rests at `idle` before the first burst.
struct burst {
    bool idle = false;
    std::vector<edge> assignments;  // offsets from the burst start, non-decreasing
    sample_t start = 0;
    sample_t period = 0;
};

// Checks the burst (throws std::invalid_argument) and makes a signal of it.
signal make_burst_signal(burst b);

}  // namespace orvel_virtual::engine::detail
