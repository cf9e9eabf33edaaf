#pragma once
// The instrument models as the tools know them: one row per model with the
// product code that begins its serial numbers. The tools see the library only
// through its exported C interface, which names the models but not these
// facts, so they keep this one table (it matches the library's own).
#include <array>
#include <string_view>

#include "orvel_api.h"

namespace orvel_tools {

struct model_row {
    orvelapi_model_t model;
    std::string_view product_code;  // leading digits of every serial number of the model
    const char* name;               // as the tools print it
    unsigned channels;
    unsigned groups;  // of 18 channels
};

inline constexpr std::array<model_row, 3> model_rows{{
    {ORVEL_S, "7391601", "ORVEL S (18 channels)", 18, 1},
    {ORVEL_M, "7391602", "ORVEL M (36 channels)", 36, 2},
    {ORVEL_L, "7391603", "ORVEL L (54 channels)", 54, 3},
}};
static_assert(
    [] {
        for (const auto& row : model_rows)
            if (row.groups == 0 || row.channels != 18 * row.groups) return false;
        return true;
    }(),
    "model_rows: the channels of a model fill whole groups of 18");

// The row of a model; nullptr for a value outside the table.
constexpr const model_row* find_model(orvelapi_model_t model) {
    for (const auto& row : model_rows)
        if (row.model == model) return &row;
    return nullptr;
}

// The row whose product code begins `serial`; nullptr when none does.
constexpr const model_row* find_model_of_serial(std::string_view serial) {
    for (const auto& row : model_rows)
        if (serial.substr(0, row.product_code.size()) == row.product_code) return &row;
    return nullptr;
}

}  // namespace orvel_tools
