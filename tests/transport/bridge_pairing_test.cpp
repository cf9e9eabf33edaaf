// Bridges paired to their instrument by where they sit on the bus: the
// location field the bridge library reports, read as a port chain, and the
// rule that accepts a pairing only when every instrument finds exactly its
// own bridges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hw/drivers/ftdi-d3xx/bridge_location.h"
#include "hw/orvel/bridge_pairing.h"

namespace {

using d3xx::port_chain;
using orvel::attached_link;
using orvel::listed_bridge;

// Each case pairs a location word with the port chain it must decode to, or with nullopt where it
// must be refused. Per these cases, the top nibble (bits 28 and up) is the bus and is dropped, and
// the remaining hex digits read from the highest non-zero one down: 0x3000'0012 and 0x12 both give
// {1, 2}, and 0x123'4567 gives seven ports. A 0 digit inside the chain (0x1042), no ports at all
// (0xF000'0000) and a zero word all decode to nullopt.
TEST(bridge_location, location_ids_decode_to_the_ports_from_the_root_down) {
    struct decode_case {
        uint32_t loc_id;
        std::optional<port_chain> ports;
    };
    const decode_case cases[] = {
        {0x0, std::nullopt},              // no location
        {0x12, port_chain{1, 2}},         // hub on root port 1, its port 2
        {0x3000'0012, port_chain{1, 2}},  // the bus digit is not part of the chain
        {0x1042, std::nullopt},           // no port 0 inside a chain
        {0x123'4567, port_chain{1, 2, 3, 4, 5, 6, 7}},
        {0xF000'0000, std::nullopt},  // a bus and no ports
        {0xF, port_chain{15}},
    };
    // std::hex makes a failing case print its location word the way the cases write it.
    for (const auto& c : cases) EXPECT_EQ(d3xx::decode_location(c.loc_id), c.ports) << std::hex << c.loc_id;
}

// These cases expect true only for two chains of the same length, with at least two ports, that
// agree on every port but the last: {1, 2} and {1, 3} match, while {1, 2} against {1, 2, 3} and
// two root ports do not.
TEST(bridge_location, devices_share_a_hub_when_only_their_last_port_differs) {
    EXPECT_TRUE(d3xx::behind_same_hub(port_chain{1, 2}, port_chain{1, 3}));
    EXPECT_TRUE(d3xx::behind_same_hub(port_chain{1, 4, 2}, port_chain{1, 4, 3}));
    EXPECT_FALSE(d3xx::behind_same_hub(port_chain{2, 2}, port_chain{1, 2}));
    EXPECT_FALSE(d3xx::behind_same_hub(port_chain{1, 2}, port_chain{1, 2, 3}));
    // The cases expect false here even though the last ports differ, because a one-port chain has
    // no hub in front of it.
    EXPECT_FALSE(d3xx::behind_same_hub(port_chain{1}, port_chain{2}));  // root ports: no hub of their own
    EXPECT_FALSE(d3xx::behind_same_hub(port_chain{}, port_chain{}));
}

// Index g of group_serials is bridge group g, and pairing results list locations in this order. In
// the cases below, first and second are linked with 3 bridges each and small with 1.
const std::vector<std::string> group_serials = {"739160900001", "739160900002", "739160900003"};
const std::string first = "7391603000001", second = "7391603000002", small = "7391601000001";

// Bridges of `groups` groups at ports 2, 3, 4 of the hub whose location
// digits are `hub`, reported on bus `bus`.
std::vector<listed_bridge> bridges_at(uint32_t hub, std::size_t groups, uint32_t bus = 0) {
    std::vector<listed_bridge> out;
    // The bus number goes into bits 28 and up, then the hub digits, then port 2 + g as the last
    // hex digit. For example, hub 0x1 with three groups on bus 3 gives 0x3000'0012, 0x3000'0013
    // and 0x3000'0014.
    for (std::size_t g = 0; g < groups; ++g) out.push_back({group_serials[g], bus << 28 | hub << 4 | uint32_t(2 + g)});
    return out;
}

// Bridges of `groups` groups that report no location.
std::vector<listed_bridge> unlocated(std::size_t groups) {
    std::vector<listed_bridge> out;
    // A location of 0 is the value the decode test expects to yield no port chain.
    for (std::size_t g = 0; g < groups; ++g) out.push_back({group_serials[g], 0});
    return out;
}

// a is taken by value, so the result is a new vector and the caller's lists stay unchanged.
std::vector<listed_bridge> joined(std::vector<listed_bridge> a, const std::vector<listed_bridge>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One scenario: the instruments on the bus (serial, port chain, bridge count), the instrument
// whose bridges are wanted, and the bridges as the library lists them.
struct pairing_case {
    const char* name;
    std::vector<attached_link> links;
    std::string wanted;
    std::vector<listed_bridge> bridges;
    // The locations chosen, group by group; empty when refused.
    std::vector<std::optional<uint32_t>> locations;
    // An empty refusal means the pairing must be accepted with an empty refusal text.
    const char* refusal = "";  // a part of the refusal text
    // Only the case of a bridge not listed yet expects this flag.
    bool incomplete = false;
};

// In the accepted cases, each instrument sits on a hub and its bridges sit on sibling ports of
// that same hub (first at 1.1, its bridges at 0x12 to 0x14). The chosen locations come back in
// group order, keep the bus digit, and are nullopt when a single instrument's bridges report none.
TEST(bridge_pairing, every_instrument_finds_exactly_its_own_bridges_or_none_is_paired) {
    // nullopt as a chosen location means a group was paired without any location.
    const auto none = std::nullopt;
    // Each refusal case breaks the one-to-one rule in a different way: locations are missing while
    // two instruments are present, stale bridges sit behind no instrument, a bridge is absent, a
    // hub holds two bridges of one group, instruments are on root ports, or the wanted serial is
    // absent.
    const pairing_case cases[] = {
        {"one instrument, no locations", {{first, {1, 1}, 3}}, first, unlocated(3), {none, none, none}},
        {"one instrument, its bridges in any order",
         {{first, {}, 3}},
         first,
         {{group_serials[2], 0}, {group_serials[0], 0}, {group_serials[1], 0}},
         {none, none, none}},
        {"two instruments, listed interleaved",
         {{first, {1, 1}, 3}, {second, {2, 1}, 3}},
         second,
         {{group_serials[0], 0x12},
          {group_serials[0], 0x22},
          {group_serials[1], 0x13},
          {group_serials[1], 0x23},
          {group_serials[2], 0x24},
          {group_serials[2], 0x14}},
         {0x22, 0x23, 0x24}},
        {"bridges on the SuperSpeed bus",
         {{first, {1, 1}, 3}, {second, {2, 1}, 3}},
         first,
         joined(bridges_at(0x2, 3, 3), bridges_at(0x1, 3, 3)),
         {0x3000'0012, 0x3000'0013, 0x3000'0014}},
        {"an 18-channel and a 54-channel instrument",
         {{second, {2, 1}, 3}, {small, {1, 1}, 1}},
         small,
         joined(bridges_at(0x2, 3), bridges_at(0x1, 1)),
         {0x12}},
        {"two instruments without locations",
         {{first, {1, 1}, 3}, {second, {2, 1}, 3}},
         first,
         joined(unlocated(3), unlocated(3)),
         {},
         "reports no usable location"},
        {"a restarting instrument's bridges still listed",
         {{first, {1, 1}, 3}},
         first,
         joined(bridges_at(0x1, 3), bridges_at(0x2, 3)),
         {},
         "sits behind no instrument"},
        {"a bridge not listed yet",
         {{first, {1, 1}, 3}},
         first,
         bridges_at(0x1, 2),
         {},
         "only 2 of the 3 bridges",
         true},
        {"the other instrument's bridge missing",
         {{first, {1, 1}, 3}, {second, {2, 1}, 3}},
         first,
         joined(bridges_at(0x1, 3), bridges_at(0x2, 2)),
         {},
         "7391603000002 at 2.1 has 2 of its 3"},
        {"two bridges of one group behind one hub",
         {{first, {1, 1}, 3}, {small, {2, 1}, 1}},
         small,
         joined(bridges_at(0x1, 3), {{group_serials[0], 0x22}, {group_serials[0], 0x23}}),
         {},
         "is not one of 7391601000001's 1 bridges"},
        {"instruments on root ports",
         {{first, {1}, 1}, {second, {2}, 1}},
         first,
         {{group_serials[0], 0x3}, {group_serials[0], 0x4}},
         {},
         "sits behind no instrument"},
        {"the instrument not on the bus", {{second, {2, 1}, 3}}, first, bridges_at(0x2, 3), {}, "not on the bus"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE prefixes every failure inside this loop with the case name.
        SCOPED_TRACE(c.name);
        const auto choice = orvel::pair_bridges(c.links, c.wanted, group_serials, c.bridges);
        EXPECT_EQ(choice.locations, c.locations);
        EXPECT_EQ(choice.incomplete, c.incomplete);
        // When no refusal is expected, the text must be empty as well as the location list
        // matching.
        if (*c.refusal == '\0') {
            EXPECT_EQ(choice.refusal, "");
        } else if (c.incomplete) {
            // Incomplete refusals are checked only for the case's own fragment, since they do not
            // carry the cannot-be-told-apart lead-in.
            EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
        } else {
            // Every other refusal must open its explanation with this sentence naming the wanted
            // serial, followed by the case-specific reason.
            EXPECT_NE(
                choice.refusal.find("bridges of " + c.wanted + " cannot be told apart from another instrument's: "),
                std::string::npos)
                << choice.refusal;
            EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
        }
    }
}

}  // namespace
