// The host memory budget of the transition stores, process-wide: set, read,
// and what the stores hold against it.
#include <string>

#include "call_frame.h"
#include "features/trs/memory_budget.h"
#include "hw/exception.h"
#include "log_sink.h"

namespace {

// Runs `body` in the call frame; a failure is also written to the process's
// log, as these calls have no handle to keep its text.
template <typename Body>
ihwapi_err_code_t process_call(const char* function, Body&& body) noexcept {
    try {
        body();
        return OK;
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        try {
            api_utils::log_sink::process().write(ORVELAPI_LOG_ERROR,
                                                 std::string(function) + ": " + api_utils::describe_error(e));
        } catch (...) {
            // The code is the answer; the line is a courtesy.
        }
        return api_utils::error_code_of(e);
    }
}

}  // namespace

extern "C" {

ORVEL_API ihwapi_err_code_t orvelapi_set_memory_limit(uint64_t bytes) {
    return process_call(__func__, [&] {
        if (!trs::memory_budget::instance().set_limit(bytes))
            throw hw::exception(hw::error_code::busy,
                                "a capture is running: the host memory budget can be set only between captures");
    });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_memory_limit(uint64_t* bytes) {
    if (!bytes) return INVALID_ARGUMENT;
    return process_call(__func__, [&] { *bytes = trs::memory_budget::instance().limit(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_memory_use(uint64_t* bytes) {
    if (!bytes) return INVALID_ARGUMENT;
    return process_call(__func__, [&] { *bytes = trs::memory_budget::instance().used(); });
}

}  // extern "C"
