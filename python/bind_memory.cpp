// The host memory budget of the transition stores, process-wide: module
// functions set_memory_limit, get_memory_limit and get_memory_use.
#include "bindings.h"
#include "handle.h"

namespace orvel_py {

namespace {

// Every call below that does not return OK ends here. BUSY gets its own text, since the library
// refuses a new budget while a capture runs; any other code gets the generic text. The code, the
// message prefix and the operation name all travel in binding_failure.
[[noreturn]] void fail(ihwapi_err_code_t code, const char* message, const char* operation) {
    const char* what = code == BUSY ? "a capture is running: the host memory budget can be set only between captures"
                                    : "the call failed";
    throw binding_failure(code, message, operation, what);
}

}  // namespace

void bind_memory(py::module_& m) {
    m.def(
        "set_memory_limit",
        [](uint64_t bytes) {
            // On OK the Python function returns None; any other code raises.
            if (const auto code = orvelapi_set_memory_limit(bytes); code != OK)
                fail(code, "Failed to set the memory limit. Error code: ", "set_memory_limit");
        },
        py::arg("bytes"),
        "Set the host memory budget of the transition stores in bytes, for the whole process (0: the default). "
        "A capture whose stores reach it ends there in good order with MEMORY_BUDGET_REACHED. Raises orvel.Error "
        "with BUSY while a capture runs.");
    m.def(
        "get_memory_limit",
        [] {
            uint64_t bytes = 0;
            // bytes is returned only after OK, so a failing call raises instead of reporting the
            // zero it started with.
            if (const auto code = orvelapi_get_memory_limit(&bytes); code != OK)
                fail(code, "Failed to read the memory limit. Error code: ", "get_memory_limit");
            return bytes;
        },
        "The host memory budget in bytes: the one in force while a capture runs, otherwise the one the next capture "
        "would apply (the one set, or the default derived from the machine's memory and the memory cgroup)");
    m.def(
        "get_memory_use",
        [] {
            uint64_t bytes = 0;
            // Read the same way as the limit: a failure raises before the zero can be returned.
            if (const auto code = orvelapi_get_memory_use(&bytes); code != OK)
                fail(code, "Failed to read the memory use. Error code: ", "get_memory_use");
            return bytes;
        },
        "Bytes the transition stores of the process hold now, as the memory budget counts them");
}

}  // namespace orvel_py
