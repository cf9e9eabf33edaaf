// Generators of the virtual instrument's input signals.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/pattern.h"
#include "engine/signal.h"

namespace orvel_virtual::engine {

namespace {

// Every factory below checks its arguments with this before it builds a definition, so a bad
// argument throws std::invalid_argument with `what` and no signal is made.
void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

// a + b, or `never` when it would not fit.
sample_t add_sat(sample_t a, sample_t b) { return a > never - b ? never : a + b; }

// ---- constant ---------------------------------------------------------------

class constant_cursor final : public cursor {
public:
    explicit constant_cursor(bool level) { level_ = level; }
    // The level is fixed, so there is no change to take.
    void step() override {}
};

class constant_def final : public signal_def {
public:
    explicit constant_def(bool level) : level_(level) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<constant_cursor>(level_); }

private:
    bool level_;
};

// ---- clock --------------------------------------------------------------------

class clock_cursor final : public cursor {
public:
    clock_cursor(sample_t period, sample_t high, sample_t phase) : period_(period), high_(high), phase_(phase) {
        // Computes the level at sample 0 and its first change, as a seek would.
        place(0);
    }
    // The next change follows from the current one without a division.
    void step() override {
        level_ = !level_;
        // Each change is followed by a phase of the new level. Example with period 10 and high 3:
        // a rise at 20 gives next 23, and the fall at 23 gives next 23 + 7 = 30.
        next_ = add_sat(next_, level_ ? high_ : period_ - high_);
    }
    void seek(sample_t t) override {
        // Before next_ the level holds. Otherwise take the change at next_, and fall back to the
        // closed form only when t also lies at or past the change after it.
        if (t < next_) return;
        step();
        if (t >= next_) place(t);
    }

private:
    // Level at t and the first change after it, in closed form.
    void place(sample_t t) {
        // The 128-bit sum keeps t + phase from wrapping, and r is the offset in the period. With
        // period 10, high 3 and phase 0: t = 12 gives r = 2, so the level is high and next is 13;
        // t = 15 gives r = 5, so the level is low and next is 15 + 5 = 20.
        const sample_t r = static_cast<sample_t>((static_cast<unsigned __int128>(t) + phase_) % period_);
        level_ = r < high_;
        next_ = add_sat(t, level_ ? high_ - r : period_ - r);
    }

    sample_t period_, high_, phase_;
};

class clock_def final : public signal_def {
public:
    // The phase is reduced below the period here, so every cursor adds a value smaller than the
    // period.
    clock_def(sample_t period, sample_t high, sample_t phase) : period_(period), high_(high), phase_(phase % period) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<clock_cursor>(period_, high_, phase_); }

private:
    sample_t period_, high_, phase_;
};

// ---- seeded random edges ---------------------------------------------------

// splitmix64: small, fast and the same on every platform.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class random_cursor final : public cursor {
public:
    random_cursor(uint64_t seed, sample_t min_gap, sample_t span) : state_(seed), min_gap_(min_gap), span_(span) {
        // The first draw sets the starting level and the later draws set the gaps, so one seed
        // always gives one sequence.
        level_ = splitmix(state_) & 1;
        next_ = gap();
    }
    void step() override {
        level_ = !level_;
        next_ = add_sat(next_, gap());
    }

private:
    sample_t gap() {
        const uint64_t r = splitmix(state_);
        // Multiply-shift maps r onto [0, span] without a division.
        const auto scaled = static_cast<sample_t>((static_cast<unsigned __int128>(r) * (span_ + 1)) >> 64);
        // Gaps lie in [min_gap, min_gap + span]. Example with span 4 and r = 2^63: (2^63 * 5) >>
        // 64 = 2.
        return min_gap_ + scaled;
    }

    uint64_t state_;
    sample_t min_gap_, span_;
};

// The same draws in frames of `frame` samples: frame k starts at the level
// frame 0 starts with, draws from its own seed and keeps an even number of
// changes, so a cursor can start in any frame at once.
class framed_random_cursor final : public cursor {
public:
    framed_random_cursor(uint64_t seed, sample_t min_gap, sample_t span, sample_t frame)
        : seed_(seed), min_gap_(min_gap), span_(span), frame_(frame) {
        // The level is drawn from a copy of the seed, as random_cursor draws it, so both start at
        // the same level.
        uint64_t s = seed;
        idle_ = splitmix(s) & 1;
        enter(0);
    }
    void step() override {
        level_ = !level_;
        ++count_;
        find_next();
    }
    void seek(sample_t t) override {
        if (t < next_) return;
        // Frame k holds t. The cursor only jumps forward to a later frame; inside the frame it
        // then steps, which costs at most that frame's changes.
        const sample_t k = t / frame_;
        if (k > index_) enter(k);
        while (next_ <= t) step();
    }

private:
    void enter(sample_t k) {
        index_ = k;
        // Frame 0 uses the seed unchanged, as random_cursor does; later frames mix their index
        // into it.
        state_ = k == 0 ? seed_ : seed_ ^ (0xD1B54A32D192ED03ull * (k + 1));
        splitmix(state_);  // the level draw of frame 0
        level_ = idle_;
        count_ = 0;
        // The first candidate change of frame k lies one gap after the frame's start.
        ahead_ = add_sat(k * frame_, gap());
        find_next();
    }
    void find_next() {
        for (;;) {
            // The frame ends at never when (index_ + 1) * frame_ would overflow.
            const sample_t end = index_ >= never / frame_ - 1 ? never : (index_ + 1) * frame_;
            if (ahead_ >= end) {
                if (end == never) {
                    next_ = never;
                    return;
                }
                // The drawn change lies past this frame, so the frame is done; enter() finds next_
                // in the following frame.
                enter(index_ + 1);
                return;
            }
            const sample_t p = ahead_;
            ahead_ = add_sat(p, gap());
            // With count_ even, taking p as the frame's last change would leave an odd count and
            // end the frame off idle_. Skipping p lets enter() start every frame at idle_.
            if (ahead_ >= end && count_ % 2 == 0) continue;  // an odd last change is dropped
            next_ = p;
            return;
        }
    }
    sample_t gap() {
        const uint64_t r = splitmix(state_);
        return min_gap_ + static_cast<sample_t>((static_cast<unsigned __int128>(r) * (span_ + 1)) >> 64);
    }

    uint64_t seed_;
    sample_t min_gap_, span_, frame_;
    bool idle_ = false;
    uint64_t state_ = 0;
    sample_t index_ = 0;
    uint64_t count_ = 0;  // changes taken in this frame
    sample_t ahead_ = 0;  // the change drawn after next()
};

class framed_random_def final : public signal_def {
public:
    framed_random_def(uint64_t seed, sample_t min_gap, sample_t span)
        : seed_(seed), min_gap_(min_gap), span_(span), frame_(frame_of(min_gap, span)) {}
    std::unique_ptr<cursor> start() const override {
        return std::make_unique<framed_random_cursor>(seed_, min_gap_, span_, frame_);
    }

private:
    static sample_t frame_of(sample_t min_gap, sample_t span) {
        const sample_t mean = min_gap + span / 2;
        // The frame spans random_frame_gaps mean gaps, capped at never / 4 where that product
        // would pass it.
        return mean > (never / 4) / random_frame_gaps ? never / 4 : mean * random_frame_gaps;
    }
    uint64_t seed_;
    sample_t min_gap_, span_, frame_;
};

class random_def final : public signal_def {
public:
    random_def(uint64_t seed, sample_t min_gap, sample_t max_gap)
        : seed_(seed), min_gap_(min_gap), span_(max_gap - min_gap) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<random_cursor>(seed_, min_gap_, span_); }
    // Returns a framed variant with the same seed and gaps, whose cursors can start in any frame
    // without walking the earlier ones.
    std::shared_ptr<const signal_def> anywhere() const override {
        return std::make_shared<framed_random_def>(seed_, min_gap_, span_);
    }

private:
    uint64_t seed_;
    sample_t min_gap_, span_;
};

// ---- explicit flips -------------------------------------------------------------

class toggles_cursor final : public cursor {
public:
    toggles_cursor(bool initial, std::shared_ptr<const std::vector<sample_t>> flips)
        : initial_(initial), flips_(std::move(flips)) {
        place(0);
    }
    // upper_bound at next_ passes the flip at next_ itself, so it yields the new level and the
    // flip after it.
    void step() override { place(next_); }
    void seek(sample_t t) override {
        if (t >= next_) place(t);
    }

private:
    void place(sample_t t) {
        // Flips at or before t decide the level; the first one after t is next.
        const auto it = std::upper_bound(flips_->begin(), flips_->end(), t);
        const auto passed = static_cast<size_t>(it - flips_->begin());
        // Example with flips {3, 7}, initial low and t = 5: one flip has passed, so the level is
        // high and next is 7.
        level_ = ((passed & 1) != 0) != initial_;
        next_ = it == flips_->end() ? never : *it;
    }

    bool initial_;
    std::shared_ptr<const std::vector<sample_t>> flips_;
};

class toggles_def final : public signal_def {
public:
    toggles_def(bool initial, std::vector<sample_t> flips)
        : initial_(initial), flips_(std::make_shared<const std::vector<sample_t>>(std::move(flips))) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<toggles_cursor>(initial_, flips_); }

private:
    bool initial_;
    std::shared_ptr<const std::vector<sample_t>> flips_;
};

}  // namespace

// ---- signal -------------------------------------------------------------------------

signal::signal() : def_(std::make_shared<constant_def>(false)) {}

// Each call starts a new cursor and seeks it from sample 0.
bool signal::level_at(sample_t t) const {
    auto c = start();
    c->seek(t);
    return c->level();
}

std::vector<edge> signal::edges(sample_t begin, sample_t end) const {
    std::vector<edge> out;
    if (begin >= end) return out;
    auto c = start();
    // A change exactly at `begin` counts: stand just before it.
    if (begin > 0) c->seek(begin - 1);
    while (c->next() < end) {
        const sample_t t = c->next();
        // The cursor steps before its level is read, so each edge carries the level after the
        // change.
        c->step();
        if (t >= begin) out.push_back({t, c->level()});
    }
    return out;
}

// ---- factories ------------------------------------------------------------------------

signal constant(bool level) { return signal(std::make_shared<constant_def>(level)); }

signal clock(sample_t period, sample_t high, sample_t phase) {
    // The check 0 < high < period already implies period >= 2.
    require(period >= 2 && high > 0 && high < period, "clock: needs 0 < high < period");
    return signal(std::make_shared<clock_def>(period, high, phase));
}

signal counter_bit(unsigned bit, sample_t step, uint64_t start) {
    // Keeping step at or below never >> (bit + 2) lets half and period = 2 * half fit in sample_t.
    require(step > 0 && bit < 62 && step <= (never >> (bit + 2)), "counter_bit: bit or step too large");
    const sample_t half = step << bit;
    const sample_t period = half << 1;
    // Bit b of (start + t / step) is high when ((t + start * step) mod period) >= half,
    // which is the clock shifted by half a period.
    const auto offset = static_cast<sample_t>((static_cast<unsigned __int128>(start) * step + half) % period);
    return signal(std::make_shared<clock_def>(period, half, offset));
}

signal pwm(sample_t period, std::vector<sample_t> highs, sample_t start) {
    require(period >= 1 && !highs.empty(), "pwm: needs a period and at least one duty");
    // This check makes sure period * highs.size(), the burst period, fits.
    require(highs.size() <= never / period, "pwm: cycle too long");
    detail::burst b;
    b.idle = false;
    b.start = start;
    b.period = period * highs.size();
    for (size_t i = 0; i < highs.size(); ++i) {
        require(highs[i] <= period, "pwm: high time longer than the period");
        const sample_t at = period * i;
        b.assignments.push_back({at, highs[i] > 0});
        // A duty of 0 or of a full period adds no fall. Example with period 10 and highs {3, 10,
        // 0}: the assignments are (0,1), (3,0), (10,1) and (20,1 → 20,0 via duty 0), repeating
        // every 30.
        if (highs[i] > 0 && highs[i] < period) b.assignments.push_back({at + highs[i], false});
    }
    return detail::make_burst_signal(std::move(b));
}

signal random_edges(uint64_t seed, sample_t min_gap, sample_t max_gap) {
    // max_gap is bounded so gaps added to sample positions stay far below never.
    require(min_gap >= 1 && max_gap >= min_gap && max_gap < never / 2, "random_edges: needs 1 <= min_gap <= max_gap");
    return signal(std::make_shared<random_def>(seed, min_gap, max_gap));
}

signal toggles(bool initial, std::vector<sample_t> flips) {
    for (size_t i = 0; i < flips.size(); ++i)
        require(flips[i] > 0 && (i == 0 || flips[i] > flips[i - 1]), "toggles: flips must increase from 1");
    return signal(std::make_shared<toggles_def>(initial, std::move(flips)));
}

}  // namespace orvel_virtual::engine
