// Where the instruments sit on the USB tree, as a host finds out: the command
// link's bus and port chain through libusb, each bridge's bus and port chain
// from the LocId of its D3XX device-list node, read with the encoding the
// virtual instrument documents (sim/README.md, USB topology).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/acquisition.h"
#include "d3xx_host.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/paths.h"
#include "shell.h"
#include "support/virtual_checks.h"
#include "usb_host.h"

namespace {

using namespace orvel_virtual;

// Device-list node flags of the bridge library (the production declarations
// name only the "opened" one).
constexpr uint32_t flag_hispeed = 0x2;
// This flag and flag_hispeed are used only to compare a node's speed.
constexpr uint32_t flag_superspeed = 0x4;

// A decoded LocId: the bus, then the hub ports from the root down.
struct location {
    unsigned bus = 0;
    std::vector<uint8_t> ports;  // from the root port down
};

// LocId: one hexadecimal digit per port in bits 27..0, the root port in the
// most significant digit used; the bus's low four bits in bits 31..28.
std::optional<location> decode(uint32_t loc_id) {
    // The low 28 bits hold the port chain. A LocId whose chain is zero, as bridges under the
    // no-bridge-location fault have, decodes to nothing.
    uint32_t chain = loc_id & 0x0FFFFFFF;
    if (chain == 0) return std::nullopt;
    location out;
    // Only the bus's low four bits survive in the LocId.
    out.bus = loc_id >> 28;
    // Digits are taken from least significant up and each is inserted at the front, so the root
    // port ends up first. For example, 0x20000023 gives bus 2 and ports {2, 3}. The loop stops
    // once no nonzero digits remain, and a zero digit below a nonzero one makes the whole LocId
    // invalid.
    for (; chain != 0; chain >>= 4) {
        if ((chain & 0xF) == 0) return std::nullopt;
        out.ports.insert(out.ports.begin(), uint8_t(chain & 0xF));
    }
    return out;
}

struct command_link {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::vector<uint8_t> ports;
};

// Every command link by its serial number, as a libusb program finds it.
std::map<std::string, command_link> command_links(libusb_context* ctx) {
    // A device that cannot be opened is left out. Serials are read into at most 64 bytes, and a
    // failed read gives an empty key; a later device with the same serial replaces an earlier one.
    std::map<std::string, command_link> out;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    EXPECT_GE(n, 0);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        EXPECT_EQ(libusb_get_device_descriptor(devs[i], &d), 0);
        libusb_device_handle* h = nullptr;
        if (libusb_open(devs[i], &h) != 0) continue;
        unsigned char serial[64] = {};
        const int len = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial);
        libusb_close(h);
        command_link link;
        link.bus = libusb_get_bus_number(devs[i]);
        link.address = libusb_get_device_address(devs[i]);
        uint8_t ports[7] = {};
        // libusb reports a port chain of at most seven hubs, which is why the array holds seven.
        const int depth = libusb_get_port_numbers(devs[i], ports, sizeof ports);
        EXPECT_GT(depth, 0);
        link.ports.assign(ports, ports + std::max(depth, 0));
        out[std::string(reinterpret_cast<char*>(serial), size_t(std::max(len, 0)))] = link;
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    return out;
}

// An attached instrument, the root port it must sit on, and whether its bridges were made to
// report no location.
struct placed {
    instrument_ptr inst;
    uint8_t root_port;  // where it must be
    bool no_location = false;
};

// Each instrument's command link sits at port 1 of its hub on bus 1, and its
// bridges at ports 2, 3... of the same hub, found by their decoded LocIds, on
// bus 2 (bus 1 for bridges on USB 2 ports). The instruments' root ports
// differ, so a hub names one instrument.
void expect_topology(const std::vector<placed>& bench) {
    vtest::usb_host host;
    const auto links = command_links(host.ctx);
    const auto nodes = vtest::d3xx().list();
    // Every device libusb sees must be one of the bench's instruments.
    ASSERT_EQ(links.size(), bench.size());

    std::set<uint8_t> addresses;
    size_t unlocated_bridges = 0;
    size_t bridges = 0;
    for (const auto& p : bench) {
        SCOPED_TRACE(p.inst->serial());
        EXPECT_EQ(p.inst->root_port(), p.root_port);
        ASSERT_EQ(links.count(p.inst->serial()), 1u);
        const command_link& link = links.at(p.inst->serial());
        EXPECT_EQ(link.bus, 1);
        // The command link sits at port 1 behind the instrument's own hub on the root port.
        EXPECT_EQ(link.ports, (std::vector<uint8_t>{p.root_port, 1}));
        addresses.insert(link.address);

        // Behind this hub: hub port -> (serial, bus, flags).
        std::map<uint8_t, std::string> serial_at;
        const bool usb2 = p.inst->desc().bridges_on_usb2;
        for (const auto& node : nodes) {
            const auto where = decode(node.LocId);
            // Only nodes exactly two hops deep under this instrument's root port are taken as its
            // bridges. Unlocated nodes decode to nothing and are counted separately below.
            if (!where || where->ports.size() != 2 || where->ports[0] != link.ports[0]) continue;
            EXPECT_EQ(where->bus, usb2 ? 1u : 2u) << std::hex << node.LocId;
            EXPECT_EQ(node.Flags & (flag_hispeed | flag_superspeed), usb2 ? flag_hispeed : flag_superspeed);
            serial_at[where->ports[1]] = std::string(node.SerialNumber);
        }
        std::map<uint8_t, std::string> want;
        if (!p.no_location)
            for (size_t g = 0; g < p.inst->bridge_count(); ++g) want[uint8_t(g + 2)] = p.inst->bridge(g).serial();
        EXPECT_EQ(serial_at, want);
        bridges += p.inst->bridge_count();
        if (p.no_location) unlocated_bridges += p.inst->bridge_count();
    }
    EXPECT_EQ(addresses.size(), bench.size()) << "USB addresses must differ";
    // Every bridge node must belong to some instrument, and exactly the faulted instruments'
    // bridges may carry LocId 0.
    EXPECT_EQ(nodes.size(), bridges);
    EXPECT_EQ(size_t(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.LocId == 0; })),
              unlocated_bridges);
}

struct wanted {
    instrument_desc desc;
    uint8_t root_port;
    bool no_location = false;
};

instrument_desc usb2_bridges(instrument_desc d) {
    d.bridges_on_usb2 = true;
    return d;
}

instrument_desc plain(const std::string& serial) {
    instrument_desc d;
    d.serial = serial;
    return d;
}

struct topology_case {
    const char* name;
    std::vector<wanted> attached;  // in attach order
};

class topology : public ::testing::TestWithParam<topology_case> {};

TEST_P(topology, every_instrument_is_a_hub_with_its_command_link_and_bridges_behind_it) {
    test_support::checked_bench bench;
    std::vector<placed> placed_bench;
    for (const auto& w : GetParam().attached) {
        auto inst = bench->attach(w.desc);
        // The fault is applied straight after attach, before the topology is read.
        if (w.no_location) {
            ASSERT_TRUE(control::apply_fault(*inst, "no-bridge-location"));
        }
        placed_bench.push_back({inst, w.root_port, w.no_location});
    }
    expect_topology(placed_bench);
}

const std::string l1 = make_serial(model_l, 1);
const std::string m2 = make_serial(model_m, 2);

// Each case name becomes the test name. In defaults_count_every_attach, an explicit port 5 still
// uses up the first default, so the next instrument gets port 2.
INSTANTIATE_TEST_SUITE_P(
    bench, topology,
    ::testing::Values(topology_case{"default_ports_follow_the_attach_order", {{plain(l1), 1}, {plain(m2), 2}}},
                      topology_case{"ports_named_in_bench_entries",
                                    {{parse_bench_entry(l1 + "@15"), 15}, {parse_bench_entry(m2 + "@12=Bench M"), 12}}},
                      topology_case{"defaults_count_every_attach", {{parse_bench_entry(m2 + "@5"), 5}, {plain(l1), 2}}},
                      topology_case{"bridges_on_usb2_ports", {{usb2_bridges(plain(l1)), 1}, {plain(m2), 2}}},
                      topology_case{"no_bridge_location", {{plain(l1), 1, true}, {plain(m2), 2}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(topology_moves, replug_at_moves_the_whole_instrument_and_replug_keeps_its_port) {
    test_support::checked_bench bench;
    auto a = bench->attach(l1);
    auto b = bench->attach(m2);
    vtest::usb_host host;
    libusb_device_handle* h = host.open(l1);
    ASSERT_NE(h, nullptr);
    const uint8_t address_before = command_links(host.ctx).at(l1).address;

    // Moving an instrument ends its old connection: the open handle then sees
    // LIBUSB_ERROR_NO_DEVICE.
    a->replug_at(9);
    int rc = 0;
    vtest::read(h, 10, &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE) << "the old connection is gone";
    libusb_close(h);
    expect_topology({{a, 9}, {b, 2}});
    EXPECT_NE(command_links(host.ctx).at(l1).address, address_before) << "a new connection, a new address";

    // A plain replug after an unplug keeps the port the instrument was last moved to.
    a->unplug();
    a->replug();
    expect_topology({{a, 9}, {b, 2}});

    // Root ports outside 1 to 15 are refused, and the instrument stays plugged where it was.
    EXPECT_THROW(a->replug_at(0), std::invalid_argument);
    EXPECT_THROW(a->replug_at(16), std::invalid_argument);
    EXPECT_TRUE(a->plugged());
}

// Default root ports run 1 to 15: the 16th attach wraps to 1, and a bench reset starts again at 1.
// A description naming port 16 is refused at attach.
TEST(topology_moves, default_ports_wrap_and_start_again_after_a_reset) {
    test_support::checked_bench bench;
    std::vector<instrument_ptr> insts;
    for (unsigned i = 1; i <= 16; ++i) insts.push_back(bench->attach(make_serial(model_s, i)));
    EXPECT_EQ(insts[14]->root_port(), 15);
    EXPECT_EQ(insts[15]->root_port(), 1);
    bench->reset();
    EXPECT_EQ(bench->attach(l1)->root_port(), 1);
    instrument_desc d = plain(m2);
    d.root_port = 16;
    EXPECT_THROW(bench->attach(d), std::invalid_argument);
}

struct entry_case {
    const char* entry;
    std::optional<instrument_desc> parsed;  // none: refused
};

// A root port of 0 stands for an entry that names none, and an empty product for one that names
// none.
instrument_desc parsed_as(const char* serial, uint8_t root_port, const char* product = "") {
    instrument_desc d;
    d.serial = serial;
    d.root_port = root_port;
    d.product = product;
    return d;
}

// Spaces around the serial, port and product are ignored. In "=a@b" the whole text after '=' is
// the product, so an '@' inside it names no port.
TEST(bench_entries, name_a_serial_a_root_port_and_a_product) {
    const entry_case cases[] = {
        {"7391603000001", parsed_as("7391603000001", 0)},
        {"7391603000001@3", parsed_as("7391603000001", 3)},
        {" 7391603000001 @ 15 =Bench L", parsed_as("7391603000001", 15, "Bench L")},
        {"7391603000001=a@b", parsed_as("7391603000001", 0, "a@b")},
        {"7391603000001@0", std::nullopt},
        {"7391603000001@16", std::nullopt},
        {"7391603000001@", std::nullopt},
        {"7391603000001@3a", std::nullopt},
        {"7391603000001@-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        if (!c.parsed) {
            EXPECT_THROW(parse_bench_entry(c.entry), std::invalid_argument);
            continue;
        }
        const instrument_desc d = parse_bench_entry(c.entry);
        EXPECT_EQ(d.serial, c.parsed->serial);
        EXPECT_EQ(d.root_port, c.parsed->root_port);
        EXPECT_EQ(d.product, c.parsed->product);
    }
}

// Standard output and error of a shell command.
std::string run(const std::string& command) { return virtual_test::shell_output(command + " 2>&1"); }

// A bad root port refuses only its own instrument; the other entry still attaches, with its one
// bridge.
TEST(bench_entries, a_bad_root_port_in_the_variable_refuses_that_instrument) {
    const std::string out = run(std::string("ORVEL_VIRTUAL_BENCH='7391603000001@16, 7391601000002@4' ") +
                                paths::wrapper + " " + paths::usb_list);
    EXPECT_NE(out.find("instrument 7391603000001 refuses to attach: ORVEL_VIRTUAL_BENCH: entry "
                       "\"7391603000001@16\": root port \"16\" is not 1 to 15"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("serial=7391601000002"), std::string::npos) << out;
    EXPECT_NE(out.find("instruments: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("bridges: 1"), std::string::npos) << out;
}

}  // namespace
