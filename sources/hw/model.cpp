#include "hw/model.h"

#include <array>
#include <utility>

#include "hw/exception.h"

namespace hw {
namespace {

// Product codes are matched as prefixes of the serial number. No code is a
// prefix of another, so the order of the tests does not matter.
struct model_code {
    std::string_view code;
    model_t model;
};
constexpr std::array<model_code, 3> model_table{{
    {product_codes::orvel_s, model_t::ORVEL_S},
    {product_codes::orvel_m, model_t::ORVEL_M},
    {product_codes::orvel_l, model_t::ORVEL_L},
}};

struct family_code {
    std::string_view code;
    int family;
};
constexpr std::array<family_code, 1> family_table{{
    {product_codes::family, orvel_family},
}};

bool starts_with(std::string_view serial, std::string_view code) { return serial.substr(0, code.size()) == code; }

}  // namespace

model_t get_model(std::string_view serial) {
    for (const auto& entry : model_table)
        if (starts_with(serial, entry.code)) return entry.model;
    throw exception(invalid_serial);
}

int get_device(std::string_view serial) {
    for (const auto& entry : family_table)
        if (starts_with(serial, entry.code)) return entry.family;
    throw exception(invalid_serial);
}

bool is_known_model(uint16_t value) {
    return value == uint16_t(model_t::ORVEL_S) || value == uint16_t(model_t::ORVEL_M) ||
           value == uint16_t(model_t::ORVEL_L);
}

}  // namespace hw
