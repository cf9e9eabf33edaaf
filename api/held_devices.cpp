#include "held_devices.h"

#include "handle.h"

namespace api_utils {

held_devices& held_devices::instance() {
    static held_devices registry;
    return registry;
}

bool held_devices::holds(api_handles* h, const claim& c, const std::string& serial) {
    if (c.opening) return c.serial == serial;
    // Held while the core has it open, and until a close of it has ended
    // (the bulk link closes before the bridges do). The core's serial, not
    // the claimed one: an instrument restarted after a serial-number change
    // stays held under its new serial.
    auto& core = h->core;
    return core.serial() == serial && (core.is_open() || !core.is_ready());
}

bool held_devices::try_hold(api_handles* h, const std::string& serial) {
    kor::lock_guard lock(mutex_);
    for (const auto& [other, c] : claims_)
        if (other != h && holds(other, c, serial)) return false;
    claims_[h] = claim{serial, true};
    return true;
}

void held_devices::opened(api_handles* h) {
    kor::lock_guard lock(mutex_);
    if (auto it = claims_.find(h); it != claims_.end()) it->second.opening = false;
}

void held_devices::forget(api_handles* h) {
    kor::lock_guard lock(mutex_);
    claims_.erase(h);
}

}  // namespace api_utils
