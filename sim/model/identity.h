#pragma once
// Models and default USB strings of the instrument family.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel_virtual::detail {

// Model of a serial number by its product code; 0 when none matches.
uint16_t model_from_serial(std::string_view serial);
// True when `serial` is a serial number of `model`: its 7-character product
// code ("7391603" for the L model) followed by one or more decimal digits and
// nothing else.
bool is_serial_of_model(std::string_view serial, uint16_t model);
// Channel groups of a model (1 for an unknown one).
uint8_t groups_of_model(uint16_t model);
std::string default_product(uint16_t model);
inline constexpr const char* default_manufacturer = "ORVEL";

}  // namespace orvel_virtual::detail
