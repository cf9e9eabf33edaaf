#include "hw/model.h"

#include <array>

#include "hw/exception.h"

namespace hw {
namespace {

constexpr bool starts_with(std::string_view serial, std::string_view code) {
    return serial.substr(0, code.size()) == code;
}

// What the lookups below rely on: each row's channels fill whole groups, and
// each product code belongs to this family and is no prefix of another row's
// (so a serial number matches one row at most, whatever the order of the tests).
constexpr bool profiles_are_consistent() {
    for (const auto& row : model_profiles) {
        if (row.groups == 0 || row.channels != row.groups * channels_per_group) return false;
        if (row.product_code.size() <= product_codes::family.size() ||
            !starts_with(row.product_code, product_codes::family))
            return false;
        for (const auto& other : model_profiles) {
            if (&other == &row) continue;
            if (other.model == row.model || starts_with(other.product_code, row.product_code)) return false;
        }
    }
    return true;
}
static_assert(profiles_are_consistent(), "model_profiles: inconsistent row");

struct family_code {
    std::string_view code;
    int family;
};
constexpr std::array<family_code, 1> family_table{{
    {product_codes::family, orvel_family},
}};

}  // namespace

model_t get_model(std::string_view serial) {
    for (const auto& row : model_profiles)
        if (starts_with(serial, row.product_code)) return row.model;
    throw exception(invalid_serial);
}

int get_device(std::string_view serial) {
    for (const auto& entry : family_table)
        if (starts_with(serial, entry.code)) return entry.family;
    throw exception(invalid_serial);
}

bool is_known_model(int64_t value) {
    for (const auto& row : model_profiles)
        if (int64_t(row.model) == value) return true;
    return false;
}

}  // namespace hw
