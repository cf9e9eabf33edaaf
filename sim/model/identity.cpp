/*
 * Maps serial numbers to models through a fixed table of three product codes, and builds serial
 * numbers from a model and a counter.
 */
#include "model/identity.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "orvel_virtual/types.h"

namespace orvel_virtual {
namespace detail {
namespace {

struct model_entry {
    const char* code;
    uint16_t model;
    uint8_t groups;
    const char* product;
};
constexpr std::array<model_entry, 3> models{{
    {"7391601", model_s, 1, "ORVEL-S"},
    {"7391602", model_m, 2, "ORVEL-M"},
    {"7391603", model_l, 3, "ORVEL-L"},
}};

}  // namespace

uint16_t model_from_serial(std::string_view serial) {
    for (const auto& m : models)
        if (serial.substr(0, 7) == m.code) return m.model;
    return 0;
}

bool is_serial_of_model(std::string_view serial, uint16_t model) {
    constexpr std::size_t code_size = 7;
    // The size check demands at least one digit after the code, and model 0 is refused so that an
    // unmatched serial never counts as a serial of model 0.
    if (serial.size() <= code_size || model_from_serial(serial) != model || model == 0) return false;
    return std::all_of(serial.begin() + code_size, serial.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint8_t groups_of_model(uint16_t model) {
    for (const auto& m : models)
        if (m.model == model) return m.groups;
    return 1;
}

std::string default_product(uint16_t model) {
    for (const auto& m : models)
        if (m.model == model) return m.product;
    return "ORVEL";
}

}  // namespace detail

std::string make_serial(uint16_t model, unsigned n) {
    for (const auto& m : detail::models) {
        if (m.model != model) continue;
        char digits[16];
        // Only the last six decimal digits of `n` are kept, zero-padded: model L with n = 1 gives
        // "7391603000001", and n = 1234567 gives "7391603234567".
        std::snprintf(digits, sizeof digits, "%06u", n % 1000000u);
        return std::string(m.code) + digits;
    }
    throw std::invalid_argument("unknown model");
}

}  // namespace orvel_virtual
