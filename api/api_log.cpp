// Where the library's log lines go: a caller's callback per handle or for
// the whole process, else standard output.
#include "handle.h"
#include "log_sink.h"

using api_utils::api_handles;

extern "C" {

ORVEL_API ihwapi_err_code_t orvelapi_set_log_callback(void* handle, orvelapi_log_fn fn, void* user) {
    if (!handle) return api_utils::call([&] { api_utils::log_sink::process().set(fn, user); });
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { h.log.set(fn, user); });
}

}  // extern "C"
