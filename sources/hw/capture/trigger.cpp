#include "hw/capture/trigger.h"

#include <algorithm>
#include <stdexcept>

namespace hw::capture {

trigger_t::trigger_t(uint8_t groups, log_fn log, trigger_fn on_trigger)
    : groups_(groups), log_(std::move(log)), on_trigger_(std::move(on_trigger)) {}

void trigger_t::set_trig_instant(uint8_t group, int64_t instant) {
    std::lock_guard lock(lock_);
    entry& e = groups_.at(group);
    e.instant = instant;
    e.trigged = true;
    if (log_) log_("set trig instant for group:" + std::to_string(group) + " at " + std::to_string(instant));
    if (triggered_ || !std::all_of(groups_.begin(), groups_.end(), [](const entry& g) { return g.trigged; })) return;
    int64_t global = groups_.front().instant;
    for (const entry& g : groups_) global = std::min(global, g.instant);
    if (log_) log_("nearest trigger marker calculated as: " + std::to_string(global));
    global_instant_.store(global);
    if (on_trigger_) on_trigger_(global);
    triggered_ = true;
    release_.notify_all();
}

std::optional<int64_t> trigger_t::wait_global_instant() {
    std::unique_lock lock(lock_);
    release_.wait(lock, [this] { return triggered_ || aborted_; });
    if (!triggered_) return std::nullopt;
    return global_instant_.load();
}

int64_t trigger_t::get_gobal_trigger_instant() { return wait_global_instant().value_or(global_instant_.load()); }

bool trigger_t::trigged() const {
    std::lock_guard lock(lock_);
    return std::all_of(groups_.begin(), groups_.end(), [](const entry& g) { return g.trigged; });
}

bool trigger_t::group_trigged(uint8_t group) const {
    std::lock_guard lock(lock_);
    return groups_.at(group).trigged;
}

void trigger_t::abort() {
    {
        std::lock_guard lock(lock_);
        aborted_ = true;
    }
    release_.notify_all();
}

void trigger_t::reset() {
    std::lock_guard lock(lock_);
    triggered_ = false;
    aborted_ = false;
    global_instant_.store(0);
    for (entry& g : groups_) g = entry{};
}

}  // namespace hw::capture
