/*
 * Holds one trigger engine's fixed capabilities, its mode, and the clock and step list built over
 * them, and serializes the steps and mode together as one versioned description. Mode changes go
 * through the atomic alone. Serialization holds the core's mutex, so the steps and the mode come
 * from one state, and that mutex is taken before the step manager's own.
 */
#include "features/flexitrig/fxt_core.h"

#include <string>

#include "features/flexitrig/fxt_error.h"
#include "hw/exception.h"

namespace fxt {

// clock_ and steps_ are built from caps_, and steps_ keeps references to caps_, mode_ and clock_,
// so those members must stay declared ahead of them.
core::core(hw::model_t model) : caps_(capabilities_of(model)), clock_(caps_), steps_(caps_, mode_, clock_) {}

capabilities core::get_caps() const {
    kor::lock_guard lock(mutex_);
    return caps_;
}

void core::set_mode(mode_t m) {
    if (!caps_.offers(m))
        throw hw::exception(hw::not_supported,
                            "fxt::core::set_mode: mode " + std::to_string(int(m)) + " is not offered by this engine");
    mode_.store(m);
}

void core::push_to_vector(std::vector<uint8_t>& out) const {
    kor::lock_guard lock(mutex_);  // steps and mode from one state, not across a pull
    bytes::put_u8(out, format_version);
    steps_.push_to_vector(out);
    bytes::put_u8(out, uint8_t(mode_.load()));
}

void core::pull_from_vector(std::span<const uint8_t> data, size_t& position) {
    // Read whole before anything is replaced, so that a refused description
    // loses neither the current steps nor the mode.
    kor::lock_guard lock(mutex_);
    bytes::reader in(data, position);
    if (const uint8_t v = in.u8(); v != format_version)
        throw trigger_error(hw::invalid_argument, corrupted_stream_message,
                            "reading a trigger engine description at byte " + std::to_string(position) +
                                ": format version " + std::to_string(v));
    // read_steps refuses a wrong version or a count above max_steps before sizing anything; the
    // list stays local until the mode byte has passed too.
    std::vector<step_t> steps = steps_manager::read_steps(in, caps_);
    const auto mode = mode_t(in.u8());
    if (!caps_.offers(mode))
        throw trigger_error(hw::invalid_argument, corrupted_stream_message,
                            "reading a trigger engine description, before byte " + std::to_string(in.position()) +
                                ": mode " + std::to_string(int(mode)) + " is not offered by this engine");
    // The step manager's mutex is taken here, after the core's, as the declared lock order
    // requires.
    steps_.load(std::move(steps));
    mode_.store(mode);
    // The caller's position moves only after every check passed, so a refused description leaves
    // it where it was.
    position = in.position();
}

}  // namespace fxt
