/*
 * Expands the shared error list into one comparison per code, returning the matching name or
 * generic text.
 */
#include "hw/exception.h"

namespace hw {

std::string error_name(int32_t code) {
#define ORVEL_HW_ERROR_NAME_(api_name, lib_name, n) \
    if (code == n) return #api_name;
    ORVEL_HW_ERROR_LIST(ORVEL_HW_ERROR_NAME_)
#undef ORVEL_HW_ERROR_NAME_
    return "hardware error " + std::to_string(code);
}

}  // namespace hw
