#pragma once
// Refusal of a trigger description: an hw::exception (so the exported call
// frame reports it as 1000 + code) that also says what was wrong with it.
#include <cstdint>
#include <string>

#include "hw/exception.h"

namespace fxt {

class trigger_error : public hw::exception {
public:
    trigger_error(int32_t code, std::string message) : hw::exception(code, message), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Texts of the checks and refusals of trigger descriptions.
inline constexpr const char* corrupted_stream_message = "filestream seems corrupted";
inline constexpr const char* unexpected_event_message = "unexpected event type in trigger step";
inline constexpr const char* no_steps_message = "No any trigger steps defined";
inline constexpr const char* multiple_transitions_message =
    "One or more trigger step contains multiple transitions. Only one transition is allowed in a single step";

}  // namespace fxt
