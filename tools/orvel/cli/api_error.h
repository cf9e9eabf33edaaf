#pragma once
// The library's result codes as one-line messages and as process exit codes.
//
// Exit codes: 0 success; 1 other failure; 2 bad command line; 3 a file could
// not be read or written; 130 interrupted (Ctrl-C); and one code per library
// result: 1000+n -> 10+n (n = 1..16), 1100 -> 27, 1999 -> 28, 1017 -> 29; USB 2000+k ->
// 30+k (k = 1..12), 2099 -> 43, other USB codes -> 44; USB3 3000+s -> 50+s
// (s = 0..32), other USB3 codes -> 83; anything else -> 84.
#include <stdexcept>
#include <string>

#include "orvel_api.h"

namespace orvel_cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_file = 3;
inline constexpr int exit_interrupted = 130;

// "the instrument is busy with another operation" for 1007, and so on.
std::string describe(int code);
int exit_code_for(int code);

// The library's text about a failure with `code`, as it follows "(error N): "
// in a message: the call's name and the "N NAME: " that the library's texts
// begin with are left out, as the message says them already
// ("orvelapi_device_open: 1999 UNKNOWN_ERROR: could not load ..." -> "could
// not load ..."). Any other text is kept whole.
std::string failure_detail(int code, const std::string& library_text);

// A library call that did not return OK: which call, what for, the code and,
// when known, the library's own text about it (see failure_detail).
class api_failure : public std::runtime_error {
public:
    api_failure(int code, const std::string& operation, const std::string& detail = {});
    int code() const { return code_; }

private:
    int code_;
};

// Throws api_failure(code, operation) unless code is OK.
inline void check(ihwapi_err_code_t code, const char* operation) {
    if (code != OK) throw api_failure(code, operation);
}

// The library's text of the failure the calling thread's last failed call on
// `handle` returned; "" when there is none.
inline std::string call_error_text(void* handle) {
    char text[1024] = {};
    return orvelapi_get_call_error_text(handle, text, sizeof text) == OK ? text : "";
}

// The library's text of the failure stored on `handle` by an operation that
// runs in the background (orvelapi_get_last_error); "" when there is none.
inline std::string stored_error_text(void* handle) {
    char text[1024] = {};
    return orvelapi_get_last_error_text(handle, text, sizeof text) == OK ? text : "";
}

// Throws api_failure(code, operation) unless code is OK, with the library's
// text of the call that failed on `handle`.
inline void check(void* handle, ihwapi_err_code_t code, const std::string& operation) {
    if (code != OK) throw api_failure(code, operation, call_error_text(handle));
}

}  // namespace orvel_cli
