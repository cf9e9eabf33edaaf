/*
 * Finds the master group and the natural groups in the reverse-stored groups vector, and
 * normalises a record before it replaces the device's copy.
 */
#include "hw/drivers/driver-orvx/internal/config.h"

#include <algorithm>

#include "hw/exception.h"

namespace orvel {

namespace {

template <typename Groups>
auto& find_master(Groups& groups) {
    const auto it = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.master != 0; });
    if (it == groups.end()) throw hw::exception(hw::invalid_config);
    return *it;
}

template <typename Groups>
auto& find_natural(Groups& groups, std::size_t n) {
    // Both bounds apply: n must be below 4 and below the number of stored groups.
    if (n >= config::max_groups || n >= groups.size()) throw hw::exception(hw::invalid_argument);
    // Reverse storage means that with 4 groups, natural group 0 is at index 3 and natural group 3
    // is at index 0.
    return groups[groups.size() - 1 - n];
}

}  // namespace

config::group_t& config::master_group() { return find_master(groups); }
const config::group_t& config::master_group() const { return find_master(groups); }

config::group_t& config::natural_group(std::size_t n) { return find_natural(groups, n); }
const config::group_t& config::natural_group(std::size_t n) const { return find_natural(groups, n); }

config make_default_config(std::size_t groups_count) {
    config c;
    c.groups.resize(groups_count);
    // With zero groups no master is marked, and master_group() then throws invalid_config.
    if (!c.groups.empty()) c.groups.back().master = 1;
    return c;
}

void set_config(config& device_config, const config& src) {
    // The work is done on a copy, so a throw from master_group() or the trigger check leaves
    // device_config unchanged.
    config next = src;

    auto& master = next.master_group();
    const auto& trig = master.trigger;
    // The external mode is chosen only when fast engine 0 is both selected and external. If either
    // flag is 0, ext_trig_mode is 1 and no consistency check runs.
    if (trig.select_fast[0] != 0 && trig.fast[0].ext_enable != 0) {
        // The external input drives engine 0 of the master group alone, and
        // the trigger output follows that input's polarity.
        if (trig.select_fast[1] != 0 || trig.fast[1].ext_enable != 0 ||
            next.global_trigger.trig_out_polarity != trig.fast[0].ext_in_pol)
            throw hw::exception(hw::invalid_config);
        next.global_trigger.ext_trig_mode = 0;
    } else {
        next.global_trigger.ext_trig_mode = 1;
    }

    next.ctrl_a = 0;
    next.ctrl_c = 0;
    // Non-master groups lose their state clock source, so only the master group keeps one.
    for (auto& g : next.groups)
        if (g.master == 0) g.state_clk_src = 0;

    device_config = std::move(next);
}

}  // namespace orvel
