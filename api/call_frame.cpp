#include "call_frame.h"

#include "hw/drivers/driver-libusb/exception.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/exception.h"

namespace api_utils {

ihwapi_err_code_t error_code_of(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const hw::exception& ex) {
        return ihwapi_err_code_t(HW_ERRORS + ex.code());
    } catch (const libusb::exception& ex) {
        return ihwapi_err_code_t(USB_ERRORS - ex.code());
    } catch (const d3xx::exception& ex) {
        return ihwapi_err_code_t(USB3_ERRORS + ex.status());
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

}  // namespace api_utils
