#include "hw/drivers/ftdi-d3xx/bridge_location.h"

#include <algorithm>

namespace d3xx {

namespace {
constexpr uint32_t chain_mask = 0x0FFFFFFFu;  // seven digits: the tiers below a root hub
}  // namespace

std::optional<port_chain> decode_location(uint32_t loc_id) {
    uint32_t chain = loc_id & chain_mask;
    if (chain == 0) return std::nullopt;
    port_chain ports;
    // Least significant digit first: the device's own port, then up to the root.
    while (chain != 0) {
        const auto port = uint8_t(chain & 0xF);
        if (port == 0) return std::nullopt;
        ports.push_back(port);
        chain >>= 4;
    }
    std::reverse(ports.begin(), ports.end());
    return ports;
}

bool behind_same_hub(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() < 2 || a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end() - 1, b.begin());
}

}  // namespace d3xx
