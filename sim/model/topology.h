#pragma once
// Where the virtual instruments sit on the USB tree, as a host sees it.
//
// Each instrument is a hub on a root port of the host. Behind the hub the
// command link sits at port 1 and bridge g (0-based) at port g + 2. A root
// port serves two buses: the command link enumerates on the USB 2 one (bus 1),
// the bridges, SuperSpeed devices, on the SuperSpeed one (bus 2) with the
// same port numbers, unless the instrument's bridges sit on USB 2 ports
// (instrument_desc::bridges_on_usb2): they are then on bus 1 as well.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace orvel_virtual::detail {

inline constexpr uint8_t usb2_bus = 1;
inline constexpr uint8_t superspeed_bus = 2;
// Ports 1 to 15 on every hub: a port is one hexadecimal digit of a LocId.
inline constexpr uint8_t max_port = 15;
inline constexpr uint8_t command_link_hub_port = 1;

constexpr bool valid_port(unsigned port) { return port >= 1 && port <= max_port; }

// The root port of the n-th instrument attached since the bench's reset
// (n from 1), when its description names none: n, wrapping within 1 to 15.
constexpr uint8_t default_root_port(unsigned attach_number) {
    return uint8_t((attach_number + max_port - 1) % max_port + 1);
}

constexpr unsigned bridge_hub_port(size_t group) { return unsigned(group) + 2; }

// The LocId of a device-list node, as the bridge library encodes a device's
// place: one hexadecimal digit per port, from the root hub's port (the most
// significant digit used) down to the device's own port, in bits 27..0, and
// the bus number's low four bits in bits 31..28. Ports are 1 to 15, so no
// digit inside the chain is 0. A chain the encoding cannot hold (empty, more
// than seven ports, a port outside 1 to 15) gives 0: no usable location.
constexpr uint32_t location_id(uint8_t bus, std::initializer_list<unsigned> ports) {
    if (ports.size() == 0 || ports.size() > 7) return 0;
    uint32_t chain = 0;
    for (unsigned port : ports) {
        if (!valid_port(port)) return 0;
        chain = chain << 4 | port;
    }
    return uint32_t(bus & 0xF) << 28 | chain;
}

// Bridge 1 (port 3) of the instrument on root port 1.
static_assert(location_id(superspeed_bus, {1, bridge_hub_port(1)}) == 0x2000'0013);

}  // namespace orvel_virtual::detail
