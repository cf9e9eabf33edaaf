// Signals of the bench seen through one instrument's sample clock.
#include "engine/bench_axis.h"

#include <memory>
#include <stdexcept>

namespace orvel_virtual::engine {

namespace {

constexpr wide_t wide_never = wide_t{never};

sample_t narrow(wide_t v) { return v >= wide_never ? never : sample_t(v); }

// Walks the bench signal at the instrument's sample positions. The inner
// cursor always stands at the coordinate of the current sample, or of next()
// once that is known.
class mapped_cursor final : public cursor {
public:
    mapped_cursor(std::unique_ptr<cursor> inner, const axis_map& m) : in_(std::move(inner)), m_(m) { place(0); }
    void step() override {
        level_ = !level_;
        find_next();
    }
    void seek(sample_t t) override {
        if (t < next_) return;
        place(t);
    }

private:
    void place(sample_t t) {
        const sample_t c = m_.coordinate(t);
        if (c == never) {
            level_ = in_->level();
            next_ = never;
            return;
        }
        in_->seek(c);
        level_ = in_->level();
        find_next();
    }
    // The first sample after the current one whose level differs: changes of
    // the bench signal that fall between two samples and cancel are passed.
    void find_next() {
        for (;;) {
            const sample_t c = in_->next();
            const sample_t n = c == never ? never : m_.first_at(c);
            const sample_t at = n == never ? never : m_.coordinate(n);
            if (at == never) {
                next_ = never;
                return;
            }
            in_->seek(at);
            if (in_->level() != level_) {
                next_ = n;
                return;
            }
        }
    }

    std::unique_ptr<cursor> in_;
    axis_map m_;
};

class mapped_def final : public signal_def {
public:
    mapped_def(std::shared_ptr<const signal_def> inner, const axis_map& m) : inner_(std::move(inner)), m_(m) {}
    std::unique_ptr<cursor> start() const override { return std::make_unique<mapped_cursor>(inner_->start(), m_); }

private:
    std::shared_ptr<const signal_def> inner_;
    axis_map m_;
};

}  // namespace

sample_t axis_map::coordinate(sample_t n) const {
    const wide_t v = origin + wide_t{n} * step;  // n < 2^64, step < 2^64: no overflow
    return narrow(v >> axis_fraction_bits);
}

sample_t axis_map::first_at(sample_t c) const { return first_sample_at(origin, step, wide_t{c} << axis_fraction_bits); }

sample_t first_sample_at(wide_t origin, wide_t step, wide_t at) {
    if (at <= origin) return 0;
    return narrow((at - origin + step - 1) / step);
}

signal on_bench_axis(const signal& s, const axis_map& m) {
    if (m.step == 0 || m.step >= wide_never) throw std::invalid_argument("bench axis: step out of range");
    auto def = s.def()->anywhere();
    return signal(std::make_shared<mapped_def>(def ? std::move(def) : s.def(), m));
}

}  // namespace orvel_virtual::engine
