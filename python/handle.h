#pragma once
// The ORVEL class's handle, the error raised for failed calls, and the bulk
// transition read: shared by the handle's bindings and the capture across
// instruments.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvel_api.h"

namespace orvel_py {

namespace py = pybind11;

// One API handle (the ORVEL object), freed without the GIL.
class orvel_handle {
public:
    explicit orvel_handle(orvelapi_model_t model) : model_(model) {
        if (orvelapi_create_new_handle(&h_, model) != OK) throw std::runtime_error("Failed to create ORVEL API handle");
    }
    ~orvel_handle() {
        if (!h_) return;
        py::gil_scoped_release release;  // freeing joins the library's threads
        orvelapi_free(h_);
    }
    orvel_handle(const orvel_handle&) = delete;
    orvel_handle& operator=(const orvel_handle&) = delete;
    void* get() const { return h_; }
    orvelapi_model_t model() const { return model_; }

private:
    void* h_ = nullptr;
    orvelapi_model_t model_;
};

// A failed call: raised in Python as orvel.Error (a RuntimeError) whose
// args[0] is `message` and whose `code` and `text` are these. The text is
// the failure's own: for a call of the library, the text the library kept for
// the calling thread's failed call; for a failure the binding finds, one in
// the same form ("operation: code NAME: what"). Thrown with or without the GIL.
struct call_failure : std::runtime_error {
    call_failure(ihwapi_err_code_t code, const std::string& message, std::string text)
        : std::runtime_error(message), code(code), text(std::move(text)) {}
    ihwapi_err_code_t code;
    std::string text;
};

// The handle's last-error text (a stored background failure first).
std::string last_error_text(void* h);
// Throws call_failure unless `code` is OK; `text` leads the message, the code
// follows, and the exception's text is the one the library kept for this
// call's failure.
void check(void* h, ihwapi_err_code_t code, const char* text);
// A failure the binding finds itself: the message is `message` followed by
// the code; the text "operation: code NAME: what".
call_failure binding_failure(ihwapi_err_code_t code, const char* message, const char* operation,
                             const std::string& what);

// `channel_index` as the library's channel byte when the instrument's model
// has that channel; otherwise a call_failure with INVALID_ARGUMENT naming the
// valid range (message and operation as for binding_failure).
uint8_t model_channel(const orvel_handle& o, int channel_index, const char* message, const char* operation);

// A channel's transitions in the window [start, end) (to the end when none)
// as two NumPy arrays: sample indices (uint64) and levels (uint8). See the
// rule at get_transitions. A channel that holds nothing raises NO_DATA.
py::tuple transitions(const orvel_handle& o, int channel_index, uint64_t start, std::optional<uint64_t> end);

}  // namespace orvel_py
