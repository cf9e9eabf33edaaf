#pragma once
// Size of the library's D3XX chip-configuration block (FT_60XCONFIGURATION in
// d3xx_abi.h, which explains it), on its own so that a build-time check can
// compare it with the virtual instrument's declaration of the block without
// seeing the library's other declarations.
#include <cstddef>

namespace d3xx {
inline constexpr std::size_t chip_config_bytes = 256;
}  // namespace d3xx
