// Capture launch, its flags and counters, and the transitions of each channel.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "capture_config.h"
#include "handle.h"
#include "hw/exception.h"

using api_utils::api_handles;

namespace {

// Checking happens in build_capture_config, outside launch_mutex, so a refused setting throws
// before the lock is taken. The pending check, the counter reset and the start then run as one
// step under the lock, so two launches on one handle cannot both pass the check.
void launch(api_handles& h, const orvelapi_settings_t& settings,
            const std::optional<api_utils::simple_triggers>& triggers) {
    // Everything is checked before anything changes.
    const orvel::config cfg = api_utils::build_capture_config(h.caps, settings, triggers);
    kor::lock_guard lock(h.launch_mutex);
    // A capture that is still pending is refused with hw::busy, and its configuration and counters
    // stay as they were.
    if (h.core.capture_pending())
        throw hw::exception(hw::busy, "capture launch: a capture is still running on this handle");
    // These are reset before start, so until they are stored again for this capture,
    // orvelapi_get_available_samples reports a post_trigger of 0 and orvelapi_get_trigger_position
    // reports 0.
    h.trigger_known.store(false);
    h.trigger_position.store(0);
    // The configuration is set before start so that the start runs with it.
    h.core.set_config(cfg);
    h.core.start();
}

// The iterator of `channel`, stepped under its own lock.
template <typename Step>
auto with_iterator(api_handles& h, uint8_t channel, Step&& step) {
    // at() throws for a channel index outside the iterators, before iterator_mutexes is indexed or
    // any lock is taken.
    auto& it = h.iterators.at(channel);
    kor::lock_guard lock(h.iterator_mutexes[channel]);
    // Whatever step returns is passed back out, so callers use the result after the channel's lock
    // has been released.
    return step(it);
}

// A negative sample is clamped to 0, so sample -5 is reported as sample_index 0.
void store(const trs::transition& t, orvelapi_trs_t* out) {
    out->value = t.level;
    out->sample_index = uint64_t(std::max<int64_t>(t.sample, 0));
}

// This has the same clamp as store: -3 gives 0 and 7 gives 7.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }

}  // namespace

extern "C" {

// The two descriptions travel together as simple_triggers; build_capture_config checks both and
// writes them into engines 0 and 1 of the master group.
ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_simple_trigger(void* handle,
                                                                       orvelapi_trigger_description_t trigger,
                                                                       orvelapi_trigger_description_t trigger_b,
                                                                       orvelapi_settings_t settings) {
    // This runs on the caller's thread, and an exception from launch becomes the returned code.
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        launch(h, settings, api_utils::simple_triggers{trigger, trigger_b});
    });
}

// Abort is only requested here; completion is seen through the flag getters.
ORVEL_API ihwapi_err_code_t orvelapi_request_abort(void* handle) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { h.core.abort(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_triggered_flag(void* handle, bool* triggered) {
    // A null output pointer is refused with INVALID_ARGUMENT before the handle is touched, and the
    // same holds for each getter below.
    if (!triggered) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__,
                              [&](api_handles& h) { *triggered = h.core.capture_proc().triggered(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_config_done_flag(void* handle, bool* done) {
    if (!done) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *done = h.core.capture_proc().config_done(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_armed_flag(void* handle, bool* armed) {
    if (!armed) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *armed = h.core.capture_proc().armed(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_capture_done_flag(void* handle, bool* done) {
    if (!done) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *done = h.core.capture_proc().capture_done(); });
}

// Both output pointers must be non-null, or neither is written.
ORVEL_API ihwapi_err_code_t orvelapi_get_available_samples(void* handle, uint64_t* total, uint64_t* post_trigger) {
    if (!total || !post_trigger) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // What the stores hold from the trigger sample on. The groups' own
        // counts run ahead of the stores (whole records past the depth,
        // records not yet written) and are not what a reader finds.
        const bool known = h.trigger_known.load();
        // The position only counts once trigger_known is set. Example: with 1000 samples available
        // and a position of 400, total is 1000 and post_trigger is 600. With the position at 1000,
        // or not yet known, post_trigger is 0.
        const int64_t position = h.trigger_position.load();
        const int64_t available = h.manager.available_samples_count();
        *total = non_negative(available);
        *post_trigger = known && available > position ? uint64_t(available - position) : 0;
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_trigger_position(void* handle, int64_t* position) {
    if (!position) return INVALID_ARGUMENT;
    // The value is 0 from a launch until it is stored again.
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *position = h.trigger_position.load(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_reset(void* handle, uint8_t channel_index) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // The iterator is rewound to sample 0 with the same other arguments that
        // orvelapi_trs_before passes.
        with_iterator(h, channel_index, [](trs::iterator& it) { it.restart(0, 10.0, 0); });
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_before(void* handle, uint8_t channel_index, uint64_t target_sample) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // Targets above the int64_t range are clamped to its maximum, so 2^63 + 5 becomes 2^63 − 1
        // and never turns negative in the cast.
        const auto target = int64_t(std::min<uint64_t>(target_sample, uint64_t(std::numeric_limits<int64_t>::max())));
        with_iterator(h, channel_index, [&](trs::iterator& it) { it.restart(target, 10.0, 0); });
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_get_next(void* handle, uint8_t channel_index, orvelapi_trs_t* out) {
    if (!out) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // The transition is copied out of the lambda and written to out after the channel's lock
        // is released.
        store(with_iterator(h, channel_index, [](trs::iterator& it) { return it.next(); }), out);
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_get_previous(void* handle, uint8_t channel_index, orvelapi_trs_t* out) {
    if (!out) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // This steps backwards with the same lock and copy as orvelapi_trs_get_next.
        store(with_iterator(h, channel_index, [](trs::iterator& it) { return it.prev(); }), out);
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_is_not_last(void* handle, uint8_t channel_index, bool* not_last) {
    if (!not_last) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        *not_last = with_iterator(h, channel_index, [](trs::iterator& it) { return it.current_tr_is_not_last(); });
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_trs_get_block(void* handle, uint8_t channel_index, orvelapi_trs_t* out,
                                                   uint32_t capacity, uint32_t* written) {
    // out may be null only when capacity is 0. *written is zeroed first, so a call that fails
    // before the loop returns still reports 0.
    if (!written || (!out && capacity != 0)) return INVALID_ARGUMENT;
    *written = 0;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) {
        // The records orvelapi_trs_get_next would return, under the
        // channel's lock once for the whole block. After a rewind the first
        // one is the record at the start: current_tr_is_not_last() would
        // step over it, has_next() does not.
        *written = with_iterator(h, channel_index, [&](trs::iterator& it) {
            // The loop stops at capacity or when has_next() is false. With a capacity of 0 it
            // writes nothing and returns 0.
            uint32_t n = 0;
            while (n < capacity && it.has_next()) store(it.next(), &out[n++]);
            return n;
        });
    });
}

}  // extern "C"

// This is declared outside extern "C", so it is exported under a decorated C++ name. With no
// triggers given, build_capture_config takes the flex clocks from t_clk and keeps the master
// group's default trigger.
ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_complex_trigger(void* handle, orvelapi_settings_t settings) {
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { launch(h, settings, std::nullopt); });
}
