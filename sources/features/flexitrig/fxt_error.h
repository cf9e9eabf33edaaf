#pragma once
// Refusal of a trigger description: an hw::exception (so the exported call
// frame reports it as 1000 + code). what() is the fixed text of the refusal;
// message() leads it with what was refused (which step, which channel,
// which byte).
#include <cstdint>
#include <string>
#include <utility>

#include "hw/exception.h"

namespace fxt {

class trigger_error : public hw::exception {
public:
    trigger_error(int32_t code, std::string text, const std::string& context = {})
        : hw::exception(code, context.empty() ? text : context + ": " + text), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Texts of the checks and refusals of trigger descriptions.
inline constexpr const char* corrupted_stream_message = "filestream seems corrupted";
inline constexpr const char* unexpected_event_message = "unexpected event type in trigger step";
inline constexpr const char* no_steps_message = "No any trigger steps defined";
inline constexpr const char* multiple_transitions_message =
    "One or more trigger step contains multiple transitions. Only one transition is allowed in a single step";
inline constexpr const char* too_many_steps_message = "too many trigger steps";
inline constexpr const char* duration_out_of_range_message = "trigger step duration out of range";

}  // namespace fxt
