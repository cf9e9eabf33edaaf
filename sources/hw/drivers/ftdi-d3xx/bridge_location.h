#pragma once
// Where a USB3 bridge sits on the bus, as the bridge library reports it, in
// the terms libusb gives the command link: the chain of port numbers from
// the root hub down to the device.
//
// The bridge library reports a bridge's place in the location field (LocId)
// of its device-list node. The encoding relied on, one hexadecimal digit per
// port from the root hub's port down:
//   bits 27..0   up to seven port numbers, 1 to 15, the root hub's port in
//                the most significant digit used; no digit 0 inside the chain
//   bits 31..28  the bus number's low four bits (not used: the two halves of
//                a USB 3 port are separate buses with the same ports)
// so a bridge at port 2 of a hub on root port 1 is 0x12 (any bus). A LocId
// of 0, or one that breaks these rules, is no usable location. A platform
// whose library encodes otherwise changes this one function.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace d3xx {

// Ports from the root hub down, as libusb_get_port_numbers gives them.
using port_chain = std::vector<uint8_t>;

// The port chain encoded in a device-list node's LocId, or nullopt when it
// holds no usable location.
std::optional<port_chain> decode_location(uint32_t loc_id);

// Whether two devices hang off the same hub: their chains are equal but for
// the last port. Devices on root ports (chains of one port) share no hub.
bool behind_same_hub(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace d3xx
