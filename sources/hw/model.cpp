#include "hw/model.h"

#include <array>
#include <utility>

#include "hw/exception.h"

namespace hw {
namespace {

// Codes of the maker's other product families are listed too, so that a
// serial number of another family is recognised and refused. Value 0 marks a
// model this library does not drive.
struct model_code {
    std::string_view code;
    uint16_t model;
};
constexpr std::array<model_code, 5> model_table{{
    {product_codes::orvel_s, uint16_t(model_t::ORVEL_S)},
    {product_codes::orvel_m, uint16_t(model_t::ORVEL_M)},
    {product_codes::orvel_l, uint16_t(model_t::ORVEL_L)},
    {"7381501", 0},
    {"7381502", 0},
}};

struct family_code {
    std::string_view code;
    int family;
};
constexpr std::array<family_code, 3> family_table{{
    {product_codes::family, orvel_family},
    {"7381", 6},
    {"7371", 5},
}};

bool starts_with(std::string_view serial, std::string_view code) { return serial.substr(0, code.size()) == code; }

}  // namespace

model_t get_model(std::string_view serial) {
    for (const auto& entry : model_table)
        if (starts_with(serial, entry.code) && entry.model != 0) return model_t(entry.model);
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
