#pragma once
// One hardware trigger engine as the host sees it: its capabilities, its
// clock, its step list and its mode. The device core keeps one per engine.
//
// Threading: get_caps and the serialization take the core's mutex (so a
// description is written and read whole); the mode is an atomic; the clock and
// the step list lock themselves, after the core's mutex.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "features/flexitrig/fxt_caps.h"
#include "features/flexitrig/fxt_clock.h"
#include "features/flexitrig/fxt_steps.h"
#include "hw/model.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace fxt {

class core {
public:
    static constexpr uint8_t format_version = 2;

    // Throws hw::exception 1 (not supported) for a model value this library
    // does not drive.
    explicit core(hw::model_t model);
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    capabilities get_caps() const;

    mode_t get_mode() const { return mode_.load(); }
    // Throws hw::exception 1 (not supported) for a mode the engine does not offer.
    void set_mode(mode_t m);

    clock& get_clock() { return clock_; }
    const clock& get_clock() const { return clock_; }
    steps_manager& get_steps() { return steps_; }
    const steps_manager& get_steps() const { return steps_; }

    // Appends version 2, the step list and the mode byte.
    void push_to_vector(std::vector<uint8_t>& bytes) const;
    // Replaces the step list and the mode by the description serialized at
    // `position` and moves `position` past it. Nothing changes on failure:
    // std::out_of_range when the bytes end early; fxt::trigger_error 6
    // "filestream seems corrupted" for a wrong version byte, more than
    // max_steps steps or a mode the engine does not offer.
    void pull_from_vector(std::span<const uint8_t> bytes, size_t& position);

private:
    const capabilities caps_;
    std::atomic<mode_t> mode_{mode_t::flexible};
    clock clock_;
    steps_manager steps_;
    mutable kor::mutex mutex_ ACQUIRED_BEFORE(steps_.mutex_);
};

}  // namespace fxt
