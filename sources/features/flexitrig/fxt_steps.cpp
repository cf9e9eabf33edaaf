/*
 * Keeps one engine's step list behind its own mutex, with references to the capabilities, mode and
 * clock passed in, which must outlive the manager. Steps are copied in and out under the lock, so
 * callers never hold references into the list. expand only forwards to expand_steps and takes no
 * lock.
 */
#include "features/flexitrig/fxt_steps.h"

#include <string>

#include "features/flexitrig/fxt_error.h"
#include "features/flexitrig/fxt_expand.h"

namespace fxt {

steps_manager::steps_manager(const capabilities& caps, const std::atomic<mode_t>& mode, clock& clk)
    : caps_(caps), mode_(mode), clk_(clk) {}

void steps_manager::append(const step_t& step) {
    kor::lock_guard lock(mutex_);
    // Append never grows the list past max_steps. Example: with max_steps 3 and 3 steps held, the
    // call throws and the list is unchanged.
    if (steps_.size() >= caps_.max_steps)
        throw trigger_error(hw::invalid_argument, too_many_steps_message,
                            "appending a trigger step to a full list of " + std::to_string(steps_.size()));
    steps_.push_back(step);
}

void steps_manager::clear() {
    kor::lock_guard lock(mutex_);
    steps_.clear();
}

size_t steps_manager::count() const {
    kor::lock_guard lock(mutex_);
    return steps_.size();
}

step_t steps_manager::get(size_t index) const {
    kor::lock_guard lock(mutex_);
    return steps_.at(index);
}

void steps_manager::load(std::vector<step_t> steps) {
    // The check is made before locking, so a refused list leaves the current one untouched.
    if (steps.size() > caps_.max_steps)
        throw trigger_error(hw::invalid_argument, too_many_steps_message,
                            "loading " + std::to_string(steps.size()) + " trigger steps into an engine of " +
                                std::to_string(caps_.max_steps));
    kor::lock_guard lock(mutex_);
    steps_ = std::move(steps);
}

double steps_manager::max_period_locked() const {
    double longest = 0;
    for (const step_t& s : steps_)
        if (s.no_period == 0 && s.period > longest) longest = s.period;
    return longest;
}

double steps_manager::max_period() const {
    kor::lock_guard lock(mutex_);
    return max_period_locked();
}

bool steps_manager::evaluate(std::string& message) const {
    kor::lock_guard lock(mutex_);
    message.clear();
    // The event values are not checked against the mode here.
    if (steps_.empty()) {
        message = no_steps_message;
        return false;
    }
    for (const step_t& s : steps_) {
        if (s.get_evt_mask().count() > 1) {
            message = multiple_transitions_message;
            return false;
        }
    }
    return true;
}

std::vector<step_t> steps_manager::expand(bool taken_as_is, const std::vector<step_t>& steps) const {
    return expand_steps(taken_as_is, steps);
}

}  // namespace fxt
