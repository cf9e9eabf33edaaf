#pragma once
// Replaces one resolved entry point of the D3XX library for the life of the
// object, in both library instances, to make the library answer what the
// virtual instrument never does (a failing driver-version query, a write
// that ends short with success). Set and restored on the test thread while
// no other thread makes bridge calls.
#include <vector>

#include "hw/drivers/ftdi-d3xx/core.h"

namespace transport_test {

template <class F>
class d3xx_override {
public:
    // `original` receives the entry point being replaced, for the
    // replacement to forward to.
    d3xx_override(F d3xx::core::*entry, F replacement, F& original) : entry_(entry) {
        for (d3xx::core* c : {&d3xx::core::instance_new(), &d3xx::core::instance_old()}) {
            saved_.push_back(c->*entry_);
            c->*entry_ = replacement;
        }
        original = saved_.front();
    }
    ~d3xx_override() {
        d3xx::core* cores[] = {&d3xx::core::instance_new(), &d3xx::core::instance_old()};
        for (std::size_t i = 0; i < saved_.size(); ++i) cores[i]->*entry_ = saved_[i];
    }
    d3xx_override(const d3xx_override&) = delete;
    d3xx_override& operator=(const d3xx_override&) = delete;

private:
    F d3xx::core::*entry_;
    std::vector<F> saved_;
};

}  // namespace transport_test
