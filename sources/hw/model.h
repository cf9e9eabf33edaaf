#pragma once
// Instrument models and the serial-number product codes that identify them.
#include <cstdint>
#include <string>
#include <string_view>

namespace hw {

enum class model_t : uint16_t {
    ORVEL_S = 7001,  // 18 channels, 1 group
    ORVEL_M = 7002,  // 36 channels, 2 groups
    ORVEL_L = 7003,  // 54 channels, 3 groups
};

namespace product_codes {
inline constexpr std::string_view family = "7391";
inline constexpr std::string_view orvel_s = "7391601";
inline constexpr std::string_view orvel_m = "7391602";
inline constexpr std::string_view orvel_l = "7391603";
}  // namespace product_codes

// Family number of this instrument family (serial numbers starting "7391").
inline constexpr int orvel_family = 7;

// Model of a serial number by its product-code prefix; hw::exception 4
// (invalid serial) when no known code starts it.
model_t get_model(std::string_view serial);
// Device family of a serial number; hw::exception 4 when none matches.
int get_device(std::string_view serial);

// True for the three models this library drives.
bool is_known_model(uint16_t value);

}  // namespace hw
