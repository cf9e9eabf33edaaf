// Handle creation and release, the ready flag and the last error.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "handle.h"
#include "hw/exception.h"
#include "hw/model.h"

using api_utils::api_handles;

extern "C" {

ORVEL_API ihwapi_err_code_t orvelapi_create_new_handle(void** handle, orvelapi_model_t model) {
    if (!handle) return INVALID_ARGUMENT;
    int32_t raw_model;
    std::memcpy(&raw_model, &model, sizeof raw_model);
    if (!hw::is_known_model(raw_model)) return INVALID_ARGUMENT;
    return api_utils::call([&] { *handle = new api_handles(hw::model_t(raw_model)); });
}

ORVEL_API ihwapi_err_code_t orvelapi_free(void* handle) {
    // The core's destructor aborts and joins its threads before anything
    // they use is destroyed.
    return api_utils::call([&] { delete static_cast<api_handles*>(handle); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_ready_flag(void* handle, bool* ready) {
    if (!ready) return INVALID_ARGUMENT;
    return api_utils::call_on(handle, __func__, [&](api_handles& h) { *ready = h.core.is_ready(); });
}

ORVEL_API ihwapi_err_code_t orvelapi_get_last_error(void* handle) {
    if (!handle) return INVALID_ARGUMENT;
    // The stored failure maps exactly as if the failing operation had been
    // called directly. Reading keeps it.
    ihwapi_err_code_t stored = OK;
    const ihwapi_err_code_t read = api_utils::call([&] {
        stored = static_cast<api_handles*>(handle)->core.thread_error().inspect(
            [](const std::exception_ptr& e) { return e ? api_utils::error_code_of(e) : OK; });
    });
    return read != OK ? read : stored;
}

ORVEL_API ihwapi_err_code_t orvelapi_get_last_error_text(void* handle, char* text, uint32_t size) {
    if (!handle || !text || size == 0) return INVALID_ARGUMENT;
    return api_utils::call([&] {
        auto& h = *static_cast<api_handles*>(handle);
        std::string message = h.core.thread_error().inspect(
            [](const std::exception_ptr& e) { return e ? api_utils::describe_error(e) : std::string(); });
        if (message.empty()) {
            kor::lock_guard lock(h.call_error_mutex);
            message = h.call_error;
        }
        const std::size_t n = std::min<std::size_t>(message.size(), size - 1);
        std::memcpy(text, message.data(), n);
        text[n] = '\0';
    });
}

}  // extern "C"
