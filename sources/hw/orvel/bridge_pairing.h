#pragma once
// Which USB3 bridges belong to which instrument.
//
// Every instrument's bridges carry the same serial numbers (one per channel
// group), so the serial number alone names a group, not an instrument. An
// instrument is taken to be a hub with its command link and its bridges
// behind it: a bridge belongs to the instrument whose command link hangs off
// the same hub (d3xx::behind_same_hub, on the bridge library's reported
// location). The pairing never guesses: with several instruments attached it
// is accepted only when every instrument finds exactly its own bridges.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hw/drivers/ftdi-d3xx/bridge_location.h"

namespace orvel {

// One instrument's command link as the USB library lists it.
struct attached_link {
    std::string serial;
    d3xx::port_chain ports;  // from the root hub down; empty when unknown
    std::size_t groups = 0;  // channel groups of its model; 0 for a serial of no model
};

// One bridge as the bridge library lists it.
struct listed_bridge {
    std::string serial;
    uint32_t location = 0;  // the device-list node's LocId
};

struct bridge_choice {
    // For each channel group of the instrument: the location its bridge must
    // have, or nullopt to take the one bridge of that serial number.
    std::vector<std::optional<uint32_t>> locations;
    // Not empty when the bridges cannot be paired: why, for the error text.
    std::string refusal;
    // Refused only because some of the one attached instrument's bridges are
    // not listed (yet): nothing is ambiguous, the bridges are not up.
    bool incomplete = false;
};

// The bridges of instrument `wanted` (one of `links`), group by group;
// `group_serials[g]` is the serial number that bridges of group g begin with.
// With exactly one command link attached and exactly one bridge of each of
// its groups' serials listed (and no other), the choice is those bridges,
// whatever their locations; with fewer of them listed and nothing else, the
// choice is refused as incomplete. Otherwise every listed bridge must report a
// usable location behind exactly one instrument's hub, and every instrument
// must find exactly one bridge of each of its groups there; else the choice
// is refused.
bridge_choice pair_bridges(const std::vector<attached_link>& links, const std::string& wanted,
                           std::span<const std::string> group_serials, const std::vector<listed_bridge>& bridges);

// "1.4.2" for ports 1, 4, 2; "?" for none.
std::string port_text(std::span<const uint8_t> ports);

}  // namespace orvel
