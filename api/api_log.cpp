// Where the library's log lines go (a caller's callback per handle or for
// the whole process, else standard output), and the text of the failure a
// thread's own last call returned.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "handle.h"
#include "log_sink.h"

using api_utils::api_handles;

extern "C" {

ORVEL_API ihwapi_err_code_t orvelapi_set_log_callback(void* handle, orvelapi_log_fn fn, void* user) {
    if (!handle) return api_utils::call([&] { api_utils::log_sink::process().set(fn, user); });
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { h.log.set(fn, user); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_call_error_text(void* handle, char* text, uint32_t size) {
    if (!handle || !text || size == 0) return INVALID_ARGUMENT;
    // Not through call_on: reading the text must not replace it.
    return api_utils::call([&] {
        auto& h = *static_cast<api_handles*>(handle);
        std::string message;
        {
            kor::lock_guard lock(h.call_error_mutex);
            const auto self = std::this_thread::get_id();
            const auto found = std::find_if(h.thread_call_errors.begin(), h.thread_call_errors.end(),
                                            [&](const auto& entry) { return entry.first == self; });
            if (found != h.thread_call_errors.end()) message = found->second;
        }
        const std::size_t n = std::min<std::size_t>(message.size(), size - 1);
        std::memcpy(text, message.data(), n);
        text[n] = '\0';
    });
}

}  // extern "C"
