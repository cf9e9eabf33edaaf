// The configuration record, its normalisation and its two packets.
#include <gtest/gtest.h>

#include "control/records.h"
#include "distinct_config.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/drivers/driver-orvx/internal/config_packet.h"
#include "hw/drivers/driver-orvx/internal/regmap.h"
#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"
#include "support/error_code.h"

namespace {

using control_test::distinct_record;
using orvel::config;
using test_support::code_of;

// make_default_config(3) puts natural group 0 at the back of the vector, so natural_group(n)
// resolves to groups[size - 1 - n]: with three groups, natural 0 is groups[2] and natural 2 is
// groups[0]. Only that back element is marked master, so the two other master flags add up to
// zero. The remaining checks pin default values: a 1650 mV capture threshold, oci_loading 1, a
// flex engine clock of 250000000 and output polarity 1.
TEST(config_record, natural_group_zero_is_the_last_element_and_the_default_master) {
    config c = orvel::make_default_config(3);
    ASSERT_EQ(c.groups.size(), 3u);
    c.groups[2].halves[0].thresh_capture_mv = 900;
    EXPECT_EQ(&c.master_group(), &c.groups[2]);
    EXPECT_EQ(&c.natural_group(0), &c.groups[2]);
    EXPECT_EQ(&c.natural_group(2), &c.groups[0]);
    EXPECT_EQ(c.groups[0].master + c.groups[1].master, 0);
    EXPECT_EQ(c.groups[0].halves[1].thresh_capture_mv, 1650);
    EXPECT_EQ(c.groups[0].oci.oci_loading, 1);
    EXPECT_EQ(c.groups[0].trigger.flex[1].clk, 250000000u);
    EXPECT_EQ(c.global_trigger.trig_out_polarity, 1);
}

// groups[1] is marked master while the default groups[2] still is, and master_group picks
// groups[1], the first marked one in vector order.
TEST(config_record, master_group_is_the_first_marked_one) {
    config c = orvel::make_default_config(3);
    c.groups[1].master = 1;
    EXPECT_EQ(&c.master_group(), &c.groups[1]);
}

// With two groups, any natural index from 2 up is refused with invalid_argument. Once the only
// master flag is cleared, master_group throws invalid_config, and both the non-const and the const
// overload (through k) are checked.
TEST(config_record, lookups_outside_the_record_are_refused_with_error_codes) {
    config c = orvel::make_default_config(2);
    EXPECT_EQ(code_of([&] { c.natural_group(2); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { c.natural_group(4); }), hw::invalid_argument);
    c.groups.back().master = 0;
    EXPECT_EQ(code_of([&] { c.master_group(); }), hw::invalid_config);
    const config& k = c;
    EXPECT_EQ(code_of([&] { k.master_group(); }), hw::invalid_config);
}

// Each row is one scenario. select0/select1 fill trigger.select_fast, ext0/ext1 set each fast
// engine's ext_enable, in_pol is engine 0's input polarity and out_pol the global output polarity.
// mode is the ext_trig_mode expected after a stored call.
struct ext_case {
    const char* name;
    uint8_t select0, ext0, select1, ext1, out_pol, in_pol;
    int32_t error;  // 0: stored
    uint32_t mode;
};

class set_config_ext : public ::testing::TestWithParam<ext_case> {};

TEST_P(set_config_ext, external_trigger_rules) {
    const ext_case& p = GetParam();
    config src = orvel::make_default_config(2);
    auto& t = src.groups[1].trigger;
    t.select_fast = {p.select0, p.select1};
    t.fast[0].ext_enable = p.ext0;
    t.fast[0].ext_in_pol = p.in_pol;
    t.fast[1].ext_enable = p.ext1;
    src.global_trigger.trig_out_polarity = p.out_pol;
    // A mode of 77 is never what ends up stored: each accepted row expects 0 or 1, so set_config
    // derives the mode rather than copying it.
    src.global_trigger.ext_trig_mode = 77;

    // stored starts with one group and s_clk 5, so a refused call shows by these values surviving,
    // and an accepted one by stored taking src's two groups.
    config stored = orvel::make_default_config(1);
    stored.s_clk = 5;
    EXPECT_EQ(code_of([&] { orvel::set_config(stored, src); }), p.error);
    if (p.error != 0) {
        EXPECT_EQ(stored.groups.size(), 1u);  // untouched
        EXPECT_EQ(stored.s_clk, 5u);
    } else {
        EXPECT_EQ(stored.groups.size(), 2u);
        EXPECT_EQ(stored.global_trigger.ext_trig_mode, p.mode);
    }
}

// Engine 0 selected with its external input enabled yields mode 0, otherwise 1. Also selecting
// engine 1, also enabling its external input, or an output polarity that differs from the input
// polarity (out 1, in 0) is refused with invalid_config.
INSTANTIATE_TEST_SUITE_P(cases, set_config_ext,
                         ::testing::Values(ext_case{"external_rising", 1, 1, 0, 0, 1, 1, 0, 0},
                                           ext_case{"external_falling", 1, 1, 0, 0, 0, 0, 0, 0},
                                           ext_case{"external_not_selected", 0, 1, 1, 0, 0, 1, 0, 1},
                                           ext_case{"no_external", 1, 0, 1, 0, 0, 1, 0, 1},
                                           ext_case{"engine_1_also_selected", 1, 1, 1, 0, 1, 1, hw::invalid_config, 0},
                                           ext_case{"engine_1_also_external", 1, 1, 0, 1, 1, 1, hw::invalid_config, 0},
                                           ext_case{"output_polarity_differs", 1, 1, 0, 0, 1, 0, hw::invalid_config,
                                                    0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A record with no master is refused, and stored keeps its own master flag.
TEST(config_record, set_config_refuses_a_record_without_master) {
    config src = orvel::make_default_config(2);
    src.groups[1].master = 0;
    config stored = orvel::make_default_config(2);
    EXPECT_EQ(code_of([&] { orvel::set_config(stored, src); }), hw::invalid_config);
    EXPECT_EQ(stored.groups[1].master, 1);
}

// Normalisation keeps state_clk_src only on the master (groups[2], natural 0) and zeroes it on the
// others. It clears ctrl_a and ctrl_c, while ctrl_b and tail_b pass through unchanged.
TEST(config_record, set_config_clears_ctrl_bytes_and_non_master_state_clock_sources) {
    config src = orvel::make_default_config(3);
    for (auto& g : src.groups) g.state_clk_src = 1;
    src.ctrl_a = 4;
    src.ctrl_b = 5;
    src.ctrl_c = 6;
    src.tail_b = 8;
    config stored;
    orvel::set_config(stored, src);
    EXPECT_EQ(stored.groups[0].state_clk_src, 0);
    EXPECT_EQ(stored.groups[1].state_clk_src, 0);
    EXPECT_EQ(stored.groups[2].state_clk_src, 1);
    EXPECT_EQ(stored.ctrl_a, 0);
    EXPECT_EQ(stored.ctrl_b, 5);
    EXPECT_EQ(stored.ctrl_c, 0);
    EXPECT_EQ(stored.tail_b, 8);
}

// Reads four bytes little-endian from offset at: bytes 0x80 0xB2 0xE6 0x0E give 0x0EE6B280 =
// 250000000.
uint32_t le32(const std::vector<uint8_t>& p, std::size_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

// Byte 0 is the record version and each 120-byte group block starts at 1, opening with its group
// and half versions, so the threshold sits two bytes in. Groups go in natural order, putting
// groups[0] (natural 1) first at 3 and natural 0 at 123, with the master byte 49 into each block.
// The size is 35 + 2 × 120 = 275, s_clk lands at 242 = 1 + 240 + 1 timebase_src byte, and the
// packet ends with the four checked bytes.
TEST(config_packet, two_groups_give_275_bytes_with_natural_group_1_first) {
    config c = orvel::make_default_config(2);
    c.natural_group(1).halves[0].thresh_capture_mv = 0x0A0B;
    c.natural_group(0).halves[0].thresh_capture_mv = 0x0C0D;
    const auto p = orvel::build_config_packet(c);
    ASSERT_EQ(p.size(), 275u);
    EXPECT_EQ(p[0], 2);                                       // record version
    EXPECT_EQ(p[1], 2);                                       // group version
    EXPECT_EQ(p[2], 1);                                       // half version
    EXPECT_EQ(p[3] | p[4] << 8, 0x0A0B);                      // natural group 1 first
    EXPECT_EQ(p[1 + 120 + 2] | p[1 + 120 + 3] << 8, 0x0C0D);  // then natural group 0
    EXPECT_EQ(p[1 + 49], 0);                                  // not master
    EXPECT_EQ(p[1 + 120 + 49], 1);                            // master
    EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(le32(p, 242), 250000000u);  // s_clk after the groups and timebase_src
}

// 35 fixed bytes plus 120 per group: 155, 275 and 395.
TEST(config_packet, size_follows_the_groups) {
    for (std::size_t g : {1u, 2u, 3u})
        EXPECT_EQ(orvel::build_config_packet(orvel::make_default_config(g)).size(), 35 + 120 * g);
}

// distinct_record gives each sent field a value of its own, so a dropped, swapped or misplaced
// field shows as a mismatch. The decoder needs the group count and explains a failure in why.
TEST(config_packet, every_field_round_trips_through_an_independent_decoder) {
    for (std::size_t groups : {1u, 3u}) {
        const config c = distinct_record(groups);
        std::string why;
        const auto got = orvel_virtual::control::decode_capture_settings(orvel::build_config_packet(c), groups, why);
        ASSERT_TRUE(got) << why;
        control_test::expect_same(*got, c);
    }
}

// Changing a flexible trigger loading vector leaves every packet byte unchanged.
TEST(config_packet, flexible_trigger_tables_are_not_part_of_it) {
    config c = orvel::make_default_config(1);
    const auto before = orvel::build_config_packet(c);
    c.groups[0].trigger.flex[0].tmp_loading_vector = {1, 2, 3};
    EXPECT_EQ(orvel::build_config_packet(c), before);
}

// 144 bytes for two groups is 72 per group, so the second group's oci version is at 72. Within a
// group the output block comes first (pin mask at 4), then the halves (half version at 26). Groups
// follow vector order here, unlike the config packet.
TEST(oci_packet, groups_in_vector_order_output_block_then_halves) {
    const config c = distinct_record(2);
    const auto p = orvel::build_oci_packet(c);
    ASSERT_EQ(p.size(), 144u);
    std::string why;
    const auto got = orvel_virtual::control::decode_output_settings(p, 2, why);
    ASSERT_TRUE(got) << why;
    for (std::size_t i = 0; i < 2; ++i) {
        control_test::expect_output((*got)[i].output, c.groups[i].oci);
        control_test::expect_half((*got)[i].halves[0], c.groups[i].halves[0]);
        control_test::expect_half((*got)[i].halves[1], c.groups[i].halves[1]);
    }
    EXPECT_EQ(p[72], 2);                                  // oci version of the second group
    EXPECT_EQ(le32(p, 4), c.groups[0].oci.oci_pin_mask);  // pin mask at offset 4
    EXPECT_EQ(p[26], 1);                                  // half version at offset 26
}

// Every written byte is preceded by its address with the top bit set (0x85 for 5, 0xB4 for 0x34).
// dual fills bits 6-7 as 0xC0, and the 18-bit value is split low byte first as 0xFF, 0xFF, then
// the remaining two bits 0x03.
TEST(register_map, fields_are_written_and_read_through_address_flagged_bytes) {
    orvel::spi_port port(1);
    orvel::fpga_t fpga(port);
    orvel::oci_t oci(port);
    fpga.state_clk_mode.set(orvel::state_clk_mode_t::dual);  // bits 6-7 of address 5
    oci.r34.set(0x3FFFF);                                    // 18 bits over addresses 0x34..0x36
    EXPECT_EQ(port.tx_bytes(), (std::vector<uint8_t>{0x85, 0xC0, 0xB4, 0xFF, 0xB5, 0xFF, 0xB6, 0x03}));
    // The port answers 0xFF: a read gives every bit of the field set.
    EXPECT_EQ(fpga.r5_b2_4.get(), 7);
    EXPECT_EQ(oci.r41.get(), 0xFFFFFFFFu);
    // The 3-bit field's mask is 0x07, not shifted to the field's position, matching the 7 read
    // above.
    EXPECT_EQ(fpga.r5_b2_4.mask(), 0x07);
    // Writing at address 0x7F breaks a contract of write_reg and throws contract_violation.
    EXPECT_THROW(fpga.r6.write_reg(0x7F, std::vector<uint8_t>{1}), kor::contract_violation);
}

}  // namespace
