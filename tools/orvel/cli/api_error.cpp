/*
 * Turns the library's integer result codes into text and process exit codes, and builds the
 * api_failure exception message. describe and exit_code_for split a code into bands relative to
 * HW_ERRORS, USB_ERRORS and USB3_ERRORS, and then read the offset within its band. failure_detail
 * strips a call name and a repeated code from the library's own text, so the api_failure message
 * does not say them twice.
 */
#include "api_error.h"

#include <string_view>

namespace orvel_cli {

namespace {

// Offset within the hardware band to its text; nullptr when the offset has no entry, and describe
// then prints the bare number.
const char* hardware_text(int n) {
    switch (n) {
        case 1:
            return "the instrument does not support this command";
        case 2:
            return "the instrument is not open";
        case 3:
            return "no instrument found";
        case 4:
            return "invalid serial number (or one of another model)";
        case 5:
            return "invalid capture configuration";
        case 6:
            return "invalid argument";
        case 7:
            return "the instrument is busy with another operation";
        case 8:
            return "the operation was aborted";
        case 9:
            return "power failure on the instrument";
        case 10:
            return "the instrument's sampling clock (PLL) did not lock";
        case 11:
            return "time-out while flushing the instrument's sample memory";
        case 12:
            return "the instrument is not responding";
        case 13:
            return "no data: the instrument's sample memory overflowed (the host did not read fast enough) or sent "
                   "nothing";
        case 14:
            return "firmware error";
        case 15:
            return "firmware update failed";
        case 16:
            return "sample data not aligned";
        case 17:
            return "the host memory budget for the capture was reached";
        case 100:
            return "hardware fault";
        case 999:
            return "unknown error";
        default:
            return nullptr;
    }
}

// Offset within the USB band to text. describe prints an unknown offset as "libusb error -k".
const char* libusb_text(int k) {
    switch (k) {
        case 1:
            return "input/output error";
        case 2:
            return "invalid parameter";
        case 3:
            return "access denied (insufficient permissions)";
        case 4:
            return "no such device (it may have been disconnected)";
        case 5:
            return "entity not found";
        case 6:
            return "resource busy";
        case 7:
            return "operation timed out";
        case 8:
            return "overflow";
        case 9:
            return "pipe error";
        case 10:
            return "system call interrupted";
        case 11:
            return "insufficient memory";
        case 12:
            return "operation not supported";
        case 99:
            return "other error";
        default:
            return nullptr;
    }
}

// Status within the USB3 band to text; nullptr for status 0 and for any number not listed.
const char* d3xx_text(int s) {
    switch (s) {
        case 1:
            return "invalid handle";
        case 2:
            return "device not found";
        case 3:
            return "device not opened";
        case 4:
            return "input/output error";
        case 19:
            return "time-out";
        case 20:
            return "operation aborted";
        case 32:
            return "other error";
        default:
            return nullptr;
    }
}

}  // namespace

// The bands are tested in order and the first match wins. Hardware and USB bands exclude their
// base value, while the USB3 band includes USB3_ERRORS itself. Example: USB3_ERRORS + 0 gives
// "USB3 bridge error: status 0", and USB3_ERRORS + 19 gives "USB3 bridge error: time-out (status
// 19)".
std::string describe(int code) {
    if (code == OK) return "no error";
    if (code > HW_ERRORS && code < USB_ERRORS) {
        if (const char* t = hardware_text(code - HW_ERRORS)) return t;
        return "hardware error " + std::to_string(code - HW_ERRORS);
    }
    if (code > USB_ERRORS && code < USB3_ERRORS) {
        const int k = code - USB_ERRORS;
        const char* t = libusb_text(k);
        return std::string("USB error: ") + (t ? t : "libusb error -" + std::to_string(k));
    }
    if (code >= USB3_ERRORS && code < USB3_ERRORS + 256) {
        const int s = code - USB3_ERRORS;
        const char* t = d3xx_text(s);
        return "USB3 bridge error: " +
               (t ? std::string(t) + " (status " + std::to_string(s) + ")" : "status " + std::to_string(s));
    }
    if (code == NOT_IMPLEMENTED) return "not implemented by this library";
    return "unknown result code";
}

// Rules are checked top to bottom. Examples: HW_ERRORS + 3 gives 13; USB_ERRORS + 4 gives 34;
// USB_ERRORS + 50 gives 44; USB3_ERRORS + 19 gives 69; USB3_ERRORS + 40 gives 83. Anything outside
// every band gives 84.
int exit_code_for(int code) {
    if (code == OK) return exit_ok;
    // Hardware offsets 1 to 16 map to exit codes 11 to 26; the three named codes below are tested
    // only after this range.
    if (code > HW_ERRORS && code <= HW_ERRORS + 16) return 10 + (code - HW_ERRORS);
    if (code == HARDWARE_FAULT) return 27;
    if (code == UNKNOWN_ERROR) return 28;
    if (code == MEMORY_BUDGET_REACHED) return 29;
    if (code > USB_ERRORS && code <= USB_ERRORS + 12) return 30 + (code - USB_ERRORS);
    if (code == USB_ERRORS + 99) return 43;
    if (code > USB_ERRORS && code < USB3_ERRORS) return 44;
    if (code >= USB3_ERRORS && code <= USB3_ERRORS + 32) return 50 + (code - USB3_ERRORS);
    if (code > USB3_ERRORS && code < USB3_ERRORS + 256) return 83;
    return 84;
}

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// `text` without a leading "<word>: " when the word is made of `allowed`
// characters; `text` when it has no such start.
template <typename Allowed>
std::string_view without_leading_word(std::string_view text, Allowed allowed) {
    // Only the first ": " counts. A colon at position 0, or any character that `allowed` rejects
    // before it, leaves the text whole.
    const auto colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0) return text;
    for (const char c : text.substr(0, colon))
        if (!allowed(c)) return text;
    return text.substr(colon + 2);
}

}  // namespace

// Example with code 1999: "orvelapi_device_open: 1999 UNKNOWN_ERROR: no reply" loses the
// lower-case call name, then "1999 ", then the upper-case name, leaving "no reply". When a word
// fails its character test, only the number prefix is dropped.
std::string failure_detail(int code, const std::string& library_text) {
    std::string_view t = library_text;
    // The call's name: "orvelapi_device_open: ".
    if (t.starts_with("orvelapi_"))
        t = without_leading_word(t,
                                 [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    // The code and its name: "1999 UNKNOWN_ERROR: ", or the code alone before
    // a text of another form ("2004 USB error -4: ..."). Other codes' texts
    // stay whole.
    if (const std::string number = std::to_string(code) + " "; t.starts_with(number))
        t = without_leading_word(t.substr(number.size()), is_name_char);
    return std::string(t);
}

// Builds "<operation> failed: <describe> (error <code>)", followed by ": <detail>" only when the
// stripped detail is not empty; failure_detail runs twice, once for the test and once for the
// text.
api_failure::api_failure(int code, const std::string& operation, const std::string& detail)
    : std::runtime_error(operation + " failed: " + describe(code) + " (error " + std::to_string(code) + ")" +
                         (failure_detail(code, detail).empty() ? "" : ": " + failure_detail(code, detail))),
      code_(code) {}

}  // namespace orvel_cli
