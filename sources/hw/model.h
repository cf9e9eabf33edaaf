#pragma once
// Instrument models: the profile table that every layer of the library sizes
// itself by, and the serial-number product codes that identify each model.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hw {

enum class model_t : uint16_t {
    ORVEL_S = 7001,
    ORVEL_M = 7002,
    ORVEL_L = 7003,
};

// Every model's channels come in groups of this many (each group is one USB3
// bridge and one pair of trigger engines).
inline constexpr uint8_t channels_per_group = 18;

// The fixed facts of one model.
struct model_profile {
    model_t model;
    std::string_view product_code;  // leading digits of every serial number of the model
    uint8_t channels;
    uint8_t groups;  // of channels_per_group channels
};

// One row per model this library drives.
inline constexpr std::array<model_profile, 3> model_profiles{{
    {model_t::ORVEL_S, "7391601", 18, 1},
    {model_t::ORVEL_M, "7391602", 36, 2},
    {model_t::ORVEL_L, "7391603", 54, 3},
}};

// The row of a model; nullptr for a value outside the table.
constexpr const model_profile* find_profile(model_t model) {
    for (const auto& row : model_profiles)
        if (row.model == model) return &row;
    return nullptr;
}

// The most channels any model has.
inline constexpr uint8_t max_channels = [] {
    uint8_t most = 0;
    for (const auto& row : model_profiles)
        if (row.channels > most) most = row.channels;
    return most;
}();

namespace product_codes {
// First digits of every serial number of this family.
inline constexpr std::string_view family = "7391";
}  // namespace product_codes

// Family number of this instrument family (serial numbers starting "7391").
inline constexpr int orvel_family = 7;

// Model of a serial number by its product-code prefix; hw::exception 4
// (invalid serial) when no known code starts it.
model_t get_model(std::string_view serial);
// Device family of a serial number; hw::exception 4 when none matches.
int get_device(std::string_view serial);

// True for a value (of any integer width, so a caller's raw value can be
// checked before it is narrowed) that is one of the models in the table.
bool is_known_model(int64_t value);

}  // namespace hw
