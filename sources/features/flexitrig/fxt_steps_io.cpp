// Serialized step list: version byte 2, step count (u64), then per step a
// version byte 2, the 128 condition bytes, period and delay (IEEE 754 double)
// and the flags no_period, flag_a, flag_c, all_dont_care, flag_e, flag_f.
// Multi-byte fields are little-endian; the comment is not stored.
#include <string>

#include "features/flexitrig/fxt_error.h"
#include "features/flexitrig/fxt_steps.h"

namespace fxt {

void steps_manager::write_steps(std::vector<uint8_t>& out, const std::vector<step_t>& steps) {
    out.reserve(out.size() + 9 + steps.size() * serialized_step_size);
    bytes::put_u8(out, format_version);
    bytes::put_u64(out, steps.size());
    for (const step_t& s : steps) {
        bytes::put_u8(out, format_version);
        for (event_t c : s.conditions) bytes::put_u8(out, uint8_t(c));
        bytes::put_f64(out, s.period);
        bytes::put_f64(out, s.delay);
        for (uint8_t flag : {s.no_period, s.flag_a, s.flag_c, s.all_dont_care, s.flag_e, s.flag_f})
            bytes::put_u8(out, flag);
    }
}

std::vector<step_t> steps_manager::read_steps(bytes::reader& in, const capabilities& caps) {
    const auto refuse = [&in](const std::string& what) {
        throw trigger_error(hw::invalid_argument, corrupted_stream_message,
                            "reading a trigger step list, before byte " + std::to_string(in.position()) + ": " + what);
    };
    if (const uint8_t v = in.u8(); v != format_version) refuse("list format version " + std::to_string(v));
    // The count is checked before anything is sized by it.
    const uint64_t count = in.u64();
    if (count > caps.max_steps)
        refuse(std::to_string(count) + " steps for an engine of " + std::to_string(caps.max_steps));
    std::vector<step_t> steps(count);
    for (size_t i = 0; i < steps.size(); ++i) {
        step_t& s = steps[i];
        if (const uint8_t v = in.u8(); v != format_version)
            refuse("step " + std::to_string(i) + " format version " + std::to_string(v));
        for (event_t& c : s.conditions) c = event_t(in.u8());
        s.period = in.f64();
        s.delay = in.f64();
        for (uint8_t* flag : {&s.no_period, &s.flag_a, &s.flag_c, &s.all_dont_care, &s.flag_e, &s.flag_f})
            *flag = in.u8();
    }
    return steps;
}

void steps_manager::push_to_vector(std::vector<uint8_t>& out) const {
    kor::lock_guard lock(mutex_);
    write_steps(out, steps_);
}

void steps_manager::pull_from_vector(std::span<const uint8_t> data, size_t& position) {
    bytes::reader in(data, position);
    std::vector<step_t> steps = read_steps(in, caps_);
    kor::lock_guard lock(mutex_);
    steps_ = std::move(steps);
    position = in.position();
}

}  // namespace fxt
