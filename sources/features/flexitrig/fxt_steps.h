#pragma once
// The step list of one trigger engine: editing, checking, compilation into
// the engine's table for one channel group, and serialization.
//
// Threading: every operation that touches the list takes the manager's mutex
// (see the annotations); the capture thread compiles while the caller's
// thread may edit the list.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "features/flexitrig/fxt_bytes.h"
#include "features/flexitrig/fxt_caps.h"
#include "features/flexitrig/fxt_clock.h"
#include "features/flexitrig/fxt_step.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace fxt {

template <typename T>
concept table_word = std::same_as<T, uint64_t> || std::same_as<T, uint32_t>;

class steps_manager {
public:
    static constexpr uint8_t format_version = 2;
    static constexpr size_t serialized_step_size = 151;

    steps_manager(const capabilities& caps, const std::atomic<mode_t>& mode, clock& clk);
    steps_manager(const steps_manager&) = delete;
    steps_manager& operator=(const steps_manager&) = delete;

    // Throws fxt::trigger_error 6 (invalid argument) when the list already
    // holds max_steps steps.
    void append(const step_t& step);
    void clear();
    size_t count() const;
    // A copy; std::out_of_range past the end.
    step_t get(size_t index) const;
    // Replaces the list; fxt::trigger_error 6 for more than max_steps steps
    // (the list is then left as it was).
    void load(std::vector<step_t> steps);

    // Largest period of the timed steps (no_period 0); 0 when there is none.
    // Negative and NaN periods never win.
    double max_period() const;
    // False with a message for an empty list or a step with more than one
    // event; true with an empty message otherwise.
    bool evaluate(std::string& message) const;
    // See expand_steps(); touches no state of the manager.
    std::vector<step_t> expand(bool taken_as_is, const std::vector<step_t>& steps) const;

    // Compiles the list for the channel group starting at `first_channel`:
    // one word per expanded step (empty list, empty table) and the engine
    // clock set by autoset(max_period()). The clock is left alone on refusal.
    // A step marked no_period has no time constraint: its period field is 0,
    // whatever its `period` holds.
    // Throws fxt::trigger_error with
    //  - 1 (not supported) in modes 0, 1 and 2 on an engine whose `flag` is set;
    //  - 5 (invalid config) in modes 3 and 4 for an empty list, a first step
    //    without an event or with another event than single_low/single_high;
    //    for a step with two events, an event value the engine does not know,
    //    a used duration whose ticks do not fit in its field (negative, NaN,
    //    too long for the chosen clock), or more expanded steps than max_steps;
    //  - 6 (invalid argument) for a first channel at or past the model's channels.
    // A word layout that does not fit T is a programming error
    // (kor::contract_violation): the three models' engines need 64-bit words.
    template <table_word T>
    std::vector<T> build_device_data(size_t first_channel);

    // Appends version 2, the step count (u64) and 151 bytes per step.
    void push_to_vector(std::vector<uint8_t>& bytes) const;
    // Replaces the list by the one serialized at `position` and moves
    // `position` past it. Nothing changes on failure: std::out_of_range when
    // the bytes end early, fxt::trigger_error 6 "filestream seems corrupted"
    // for a wrong version byte or more than max_steps steps.
    void pull_from_vector(std::span<const uint8_t> bytes, size_t& position);

    // The list format alone, for the engine description that wraps it.
    static void write_steps(std::vector<uint8_t>& bytes, const std::vector<step_t>& steps);
    static std::vector<step_t> read_steps(bytes::reader& in, const capabilities& caps);

private:
    friend class core;  // names mutex_ in its lock order

    double max_period_locked() const REQUIRES(mutex_);
    std::vector<step_t> single_event_steps() const REQUIRES(mutex_);
    // One table word; `origin` is the index in the list of the step that
    // `step` was expanded from, for the refusals.
    template <table_word T>
    T pack(step_t& step, uint32_t clk, size_t first_channel, size_t origin) const;

    mutable kor::mutex mutex_ ACQUIRED_BEFORE(clk_.mutex_);
    const capabilities& caps_;
    const std::atomic<mode_t>& mode_;
    clock& clk_;
    std::vector<step_t> steps_ GUARDED_BY(mutex_);
};

}  // namespace fxt
