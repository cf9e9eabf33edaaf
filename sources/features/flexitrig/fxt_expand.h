#pragma once
// Expansion of a step list into level-only steps, the form the trigger
// engine's table takes.
#include <vector>

#include "features/flexitrig/fxt_step.h"

namespace fxt {

// An untimed step with the conditions of `s`: flag_a and no_period set, both
// durations 0, the other flags clear.
step_t untimed_copy(const step_t& s);

// With `taken_as_is` clear, every step whose flag_c is 0 is first preceded by
// an untimed arming copy of itself (timed like the step before it when that
// one has flag_c set). Then every event becomes levels on its channel:
//  - rising (falling) edge: a step requiring high (low), preceded by an
//    untimed step requiring the opposite level unless the step before already
//    requires it;
//  - any change: the step itself, marked by flag_e.
// The result does not depend on the channel group, so every group's table
// has the same length.
// Throws fxt::trigger_error 5 (invalid config) for a step with more than one
// event or with an event only modes 3 and 4 know (single_low, single_high).
// When `origins` is given it receives, for each expanded step, the index in
// `steps` of the step it comes from.
std::vector<step_t> expand_steps(bool taken_as_is, const std::vector<step_t>& steps,
                                 std::vector<size_t>* origins = nullptr);

}  // namespace fxt
