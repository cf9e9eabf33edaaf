#pragma once
// Helpers shared by the trigger tests.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "features/flexitrig/fxt_step.h"
#include "hw/exception.h"

namespace fxt_test {

// Code of the hw::exception `f` throws; 0 when it throws none.
template <typename F>
int32_t error_of(F&& f) {
    try {
        f();
    } catch (const hw::exception& e) {
        return e.code();
    }
    return 0;
}

// A step with the given (channel, condition) pairs, everything else default.
inline fxt::step_t step(std::initializer_list<std::pair<size_t, fxt::event_t>> conditions) {
    fxt::step_t s;
    for (const auto& [ch, e] : conditions) s.conditions[ch] = e;
    return s;
}

}  // namespace fxt_test
