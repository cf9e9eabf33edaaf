/*
 * Turns a step list into steps that require only levels, the form the engine's table takes.
 * expand_steps can first insert arming copies through with_arming_copies. It then hands each event
 * step to expand_event, which appends to the shared output so that it can see the last step
 * already written. Origins record, for each output step, which input step it came from.
 */
#include "features/flexitrig/fxt_expand.h"

#include <string>

#include "features/flexitrig/fxt_error.h"

namespace fxt {

step_t untimed_copy(const step_t& s) {
    step_t c = s;
    c.flag_a = 1;
    c.no_period = 1;
    c.period = 0;
    c.delay = 0;
    c.all_dont_care = 0;
    c.flag_e = 0;
    c.flag_f = 0;
    return c;
}

namespace {

// `origins` gets the index in `steps` of each step written.
std::vector<step_t> with_arming_copies(const std::vector<step_t>& steps, std::vector<size_t>& origins) {
    std::vector<step_t> out;
    out.reserve(2 * steps.size());
    origins.reserve(2 * steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const step_t& s = steps[i];
        if (s.flag_c == 0) {
            step_t c = untimed_copy(s);
            // A level-only copy is marked all_dont_care; a copy of an event step keeps 0, as
            // untimed_copy cleared it.
            if (c.has_level() && !c.has_event()) c.all_dont_care = 1;
            // After a step with flag_c set, the arming copy takes that step's timing instead of
            // staying untimed.
            if (i > 0 && steps[i - 1].flag_c != 0) {
                const step_t& prev = steps[i - 1];
                c.period = prev.period;
                c.delay = prev.delay;
                c.no_period = prev.no_period;
                c.flag_a = prev.flag_a;
            }
            out.push_back(std::move(c));
            origins.push_back(i);
        }
        // The step itself always follows, so each step with flag_c 0 yields two entries with the
        // same origin. Example: flag_c {1, 0} gives {s0, copy of s1 timed like s0, s1}, with
        // origins {0, 1, 1}.
        out.push_back(s);
        origins.push_back(i);
    }
    return out;
}

// `origin`: the index of the step in the caller's list, for the refusals.
void expand_event(const step_t& s, size_t origin, std::vector<step_t>& out) {
    // count() counts channels, so one event on one channel passes and two channels are refused.
    if (s.get_evt_mask().count() > 1)
        throw trigger_error(hw::invalid_config, multiple_transitions_message,
                            "expanding trigger step " + std::to_string(origin) + ": " +
                                std::to_string(s.get_evt_mask().count()) + " channels with an event");
    const auto ch = size_t(s.get_evt_channel());
    const event_t e = s.conditions[ch];
    // Any change stays an event and needs no arming step.
    if (e == event_t::any_change) {
        step_t c = s;
        c.flag_e = 1;
        out.push_back(std::move(c));
        return;
    }
    // has_event admits only values 3 to 7, so only single_low and single_high reach this check.
    if (e != event_t::rising && e != event_t::falling)
        throw trigger_error(hw::invalid_config, unexpected_event_message,
                            "expanding trigger step " + std::to_string(origin) + ", channel " + std::to_string(ch) +
                                ": event " + std::to_string(int(e)) + " is known only to trigger modes 3 and 4");
    const event_t before = e == event_t::rising ? event_t::low : event_t::high;
    const event_t after = e == event_t::rising ? event_t::high : event_t::low;
    // The edge needs the opposite level first; a step before that already
    // requires it provides it, anything else (no step, the same level, don't
    // care) gets an arming step.
    if (out.empty() || out.back().conditions[ch] != before) {
        step_t arm = untimed_copy(s);
        arm.conditions[ch] = before;
        out.push_back(std::move(arm));
    }
    // The edge step keeps the step's timing and flags. Example: rising on channel 2 with an empty
    // output gives an untimed step requiring low on channel 2, then a step requiring high on
    // channel 2.
    step_t edge = s;
    edge.conditions[ch] = after;
    out.push_back(std::move(edge));
}

}  // namespace

std::vector<step_t> expand_steps(bool taken_as_is, const std::vector<step_t>& steps, std::vector<size_t>* origins) {
    std::vector<size_t> input_origins;
    const std::vector<step_t> input = taken_as_is ? steps : with_arming_copies(steps, input_origins);
    if (taken_as_is)
        for (size_t i = 0; i < steps.size(); ++i) input_origins.push_back(i);
    std::vector<step_t> out;
    // Each input step yields at most two output steps.
    out.reserve(2 * input.size());
    if (origins != nullptr) {
        origins->clear();
        origins->reserve(2 * input.size());
    }
    for (size_t k = 0; k < input.size(); ++k) {
        const step_t& s = input[k];
        if (s.has_event())
            expand_event(s, input_origins[k], out);
        else
            out.push_back(s);
        // Every entry appended for this input step, one or two, gets that step's origin.
        if (origins != nullptr) origins->resize(out.size(), input_origins[k]);
    }
    return out;
}

}  // namespace fxt
