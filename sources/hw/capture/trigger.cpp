/*
 * Implements the shared trigger. Each group's report is stored under lock_. Once every group has
 * reported, or after abort(), fix_global_instant() takes the earliest reported instant, calls
 * on_trigger and wakes the groups waiting in get_global_trigger_instant(). reset() clears all
 * reports and flags for the next capture.
 */
#include "hw/capture/trigger.h"

#include <algorithm>
#include <stdexcept>

namespace hw::capture {

trigger_t::trigger_t(uint8_t groups, log_fn log, trigger_fn on_trigger)
    : groups_count_(groups), log_(std::move(log)), on_trigger_(std::move(on_trigger)), groups_(groups) {}

trigger_t::entry& trigger_t::checked_entry(uint8_t group) {
    if (group >= groups_.size())
        throw std::out_of_range("capture group " + std::to_string(group) + ": no such group for the trigger (" +
                                std::to_string(groups_.size()) + " groups)");
    return groups_[group];
}

void trigger_t::fix_global_instant() {
    // triggered_ stays set until reset(), so on_trigger runs at most once per capture.
    if (triggered_) return;
    std::optional<int64_t> global;
    for (const entry& g : groups_)
        if (g.trigged) global = std::min(global.value_or(g.instant), g.instant);
    // After an abort with no reports yet, nothing is fixed here; the next set_trig_instant() fixes
    // it, because aborted_ stays set.
    if (!global) return;
    if (log_) log_("nearest trigger marker calculated as: " + std::to_string(*global));
    global_instant_ = *global;
    if (on_trigger_) on_trigger_(*global);
    triggered_ = true;
    release_.notify_all();
}

void trigger_t::set_trig_instant(uint8_t group, int64_t instant) {
    kor::lock_guard lock(lock_);
    entry& e = checked_entry(group);
    e.instant = instant;
    e.trigged = true;
    if (log_) log_("set trig instant for group:" + std::to_string(group) + " at " + std::to_string(instant));
    // Before an abort, only the last group to report fixes the instant.
    if (aborted_ || std::all_of(groups_.begin(), groups_.end(), [](const entry& g) { return g.trigged; }))
        fix_global_instant();
}

int64_t trigger_t::get_global_trigger_instant() {
    kor::unique_lock lock(lock_);
    while (!triggered_ && !aborted_ && !released_) release_.wait(lock.native());
    return global_instant_;
}

std::optional<int64_t> trigger_t::global_instant() const {
    kor::lock_guard lock(lock_);
    if (!triggered_) return std::nullopt;
    return global_instant_;
}

bool trigger_t::trigged() const {
    kor::lock_guard lock(lock_);
    return std::all_of(groups_.begin(), groups_.end(), [](const entry& g) { return g.trigged; });
}

bool trigger_t::group_trigged(uint8_t group) const {
    kor::lock_guard lock(lock_);
    if (group >= groups_.size())
        throw std::out_of_range("capture group " + std::to_string(group) + ": no such group for the trigger (" +
                                std::to_string(groups_.size()) + " groups)");
    return groups_[group].trigged;
}

void trigger_t::abort() {
    kor::lock_guard lock(lock_);
    aborted_ = true;
    fix_global_instant();
    release_.notify_all();
}

void trigger_t::release() {
    kor::lock_guard lock(lock_);
    released_ = true;
    release_.notify_all();
}

void trigger_t::reset() {
    kor::lock_guard lock(lock_);
    triggered_ = false;
    aborted_ = false;
    released_ = false;
    global_instant_ = 0;
    // Clears every group's report flag and instant.
    for (entry& g : groups_) g = entry{};
}

}  // namespace hw::capture
