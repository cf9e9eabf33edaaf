/*
 * Turns an exception caught at the exported interface into a numeric code and a log line.
 * error_code_of rethrows the stored exception to find its type and maps each known type into its
 * own range. describe_error takes the code from error_code_of and rethrows again to append a name
 * and message.
 */
#include "call_frame.h"

#include "hw/drivers/driver-libusb/exception.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/exception.h"

namespace api_utils {

ihwapi_err_code_t error_code_of(std::exception_ptr e) noexcept {
    try {
        // The exception is rethrown to recover its dynamic type; the first catch clause that
        // matches decides the code.
        std::rethrow_exception(e);
    } catch (const hw::exception& ex) {
        return ihwapi_err_code_t(HW_ERRORS + ex.code());
    } catch (const libusb::exception& ex) {
        // libusb codes are subtracted, so error -4 becomes USB_ERRORS + 4.
        return ihwapi_err_code_t(USB_ERRORS - ex.code());
    } catch (const d3xx::exception& ex) {
        return ihwapi_err_code_t(USB3_ERRORS + ex.status());
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

// The text always starts with the same numeric code that error_code_of returns.
std::string describe_error(std::exception_ptr e) {
    const ihwapi_err_code_t code = error_code_of(e);
    std::string text = std::to_string(int(code));
    try {
        std::rethrow_exception(e);
    } catch (const hw::exception& ex) {
        text += " " + hw::error_name(ex.code());
        // The colon and message are appended only when the message is non-empty.
        if (const std::string m = ex.message(); !m.empty()) text += ": " + m;
    } catch (const libusb::exception& ex) {
        text += " USB error " + std::to_string(ex.code());
        if (!ex.message().empty()) text += ": " + ex.message();
    } catch (const d3xx::exception& ex) {
        text += " USB3 bridge status " + std::to_string(int(ex.status()));
        if (!ex.message().empty()) text += ": " + ex.message();
    } catch (const std::exception& ex) {
        // A standard exception outside the three driver types contributes its what() text after
        // UNKNOWN_ERROR.
        text += std::string(" UNKNOWN_ERROR: ") + ex.what();
    } catch (...) {
        text += " UNKNOWN_ERROR";
    }
    return text;
}

}  // namespace api_utils
