// Decoding of status reports: the three group-entry versions and refusal of
// malformed reports as a whole.
#include <gtest/gtest.h>

#include <stdexcept>

#include "control/firmware.h"
#include "hw/drivers/driver-orvx/internal/status.h"

namespace {

// A report whose every byte differs, built field by field: flags are 0/1
// alternating per entry, bytes count up.
std::vector<uint8_t> report(uint8_t entry_version, uint8_t groups) {
    // Header, nine bytes: report version 1, MCU major 3 and minor 7, build 0x1234 stored low byte
    // first (0x34, 0x12), state_a 9, flag_a set, flag_b clear, then the group count at offset 8,
    // which a malformed case below overwrites.
    std::vector<uint8_t> r{1, 3, 7, 0x34, 0x12, 9, 1, 0, groups};
    for (uint8_t g = 0; g < groups; ++g) {
        const uint8_t odd = g % 2;
        r.push_back(entry_version);
        // Each entry opens with its version byte; for g = 0 these flags come out 0, 1, 1 and for g
        // = 1 they come out 1, 0, 1, which is what the g == 1 and g == 0 expectations check.
        r.insert(r.end(), {odd, uint8_t(!odd), 1});  // grp_flag_a, grp_flag_b, oci_ready
        if (entry_version >= 2) r.push_back(1);      // grp_flag_c
        r.insert(r.end(), {odd, 1, uint8_t(!odd)});  // mem_overflow, grp_flag_d, trig_seen
        r.insert(r.end(), {uint8_t(0x20 + g), uint8_t(10 + g), uint8_t(50 + g)});  // fpga_code, data_blocks, byte_b
        // Two engines of seven bytes each: a leading 1, then the six engine fields with eng_byte
        // 100 and 101; an entry is thus 24 bytes at version 1, 25 at version 2 and 27 at version
        // 3.
        for (uint8_t e = 0; e < 2; ++e) r.insert(r.end(), {1, 1, 0, uint8_t(100 + e), 0, 1, 1});
        if (entry_version >= 3) r.insert(r.end(), {1, 1});  // grp_flag_e, grp_flag_f
    }
    return r;
}

TEST(status_report, decodes_every_entry_version) {
    for (uint8_t v : {1, 2, 3}) {
        SCOPED_TRACE(int(v));
        const orvel::status_t s = orvel::decode_status(report(v, 2), orvel::status_t(3), 3);
        EXPECT_EQ(s.mcu_major, 3);
        EXPECT_EQ(s.mcu_minor, 7);
        EXPECT_EQ(s.mcu_build, 0x1234);
        EXPECT_EQ(s.state_a, 9);
        EXPECT_TRUE(s.flag_a);
        EXPECT_FALSE(s.flag_b);
        ASSERT_EQ(s.groups.size(), 2u);
        for (uint8_t g = 0; g < 2; ++g) {
            const auto& e = s.groups[g];
            EXPECT_EQ(e.grp_flag_a, g == 1);
            EXPECT_EQ(e.grp_flag_b, g == 0);
            EXPECT_TRUE(e.oci_ready);
            // grp_flag_c is expected only from version 2 on and grp_flag_e/f only from version 3
            // on; the previous record is freshly built, so a flag an older entry lacks is expected
            // false.
            EXPECT_EQ(e.grp_flag_c, v >= 2);
            EXPECT_EQ(e.mem_overflow, g == 1);
            EXPECT_TRUE(e.grp_flag_d);
            EXPECT_EQ(e.trig_seen, g == 0);
            EXPECT_EQ(e.grp_flag_e, v >= 3);
            EXPECT_EQ(e.grp_flag_f, v >= 3);
            EXPECT_EQ(e.fpga_code, 0x20 + g);
            EXPECT_EQ(e.data_blocks, 10 + g);
            EXPECT_EQ(e.grp_byte_b, 50 + g);
            for (uint8_t k = 0; k < 2; ++k) {
                EXPECT_TRUE(e.engines[k].eng_flag_a);
                EXPECT_FALSE(e.engines[k].eng_flag_b);
                EXPECT_EQ(e.engines[k].eng_byte, 100 + k);
                EXPECT_FALSE(e.engines[k].eng_flag_c);
                EXPECT_TRUE(e.engines[k].eng_flag_d);
                EXPECT_TRUE(e.engines[k].eng_flag_e);
            }
        }
    }
}

// A version-1 entry carries neither grp_flag_c nor grp_flag_f, so the decoder must carry both over
// from the previous record rather than clear them.
TEST(status_report, older_entries_keep_the_fields_they_do_not_carry) {
    orvel::status_t previous(1);
    previous.groups[0].grp_flag_c = true;
    previous.groups[0].grp_flag_f = true;
    const auto s = orvel::decode_status(report(1, 1), previous, 3);
    EXPECT_TRUE(s.groups[0].grp_flag_c);
    EXPECT_TRUE(s.groups[0].grp_flag_f);
    EXPECT_FALSE(s.groups[0].grp_flag_e);
}

// One group against a previous record of three, plus a stray byte after the last entry: neither is
// an error, and the group count follows the report.
TEST(status_report, trailing_bytes_and_fewer_groups_are_accepted) {
    auto r = report(3, 1);
    r.push_back(0xEE);
    const auto s = orvel::decode_status(r, orvel::status_t(3), 3);
    EXPECT_EQ(s.groups.size(), 1u);
}

TEST(status_report, malformed_reports_are_refused_whole) {
    struct bad {
        const char* name;
        std::vector<uint8_t> bytes;
        bool out_of_range;  // else invalid_argument
    };
    const auto good = report(3, 3);
    auto cut = [&](std::size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    auto with = [&](std::size_t at, uint8_t v) {
        auto r = good;
        r[at] = v;
        return r;
    };
    // The good report is 9 + 3 * 27 = 90 bytes; 9 is the first entry's version byte, 9 + 11 the
    // first engine's leading byte, 9 + 27 + 10 falls ten bytes into the second entry, and a count
    // of four at offset 8 claims an entry the 90 bytes do not hold.
    const bad cases[] = {
        {"empty", {}, true},
        {"header_only_part", cut(5), true},
        {"one_byte_short", cut(good.size() - 1), true},
        {"cut_inside_second_entry", cut(9 + 27 + 10), true},
        {"report_version_2", with(0, 2), false},
        {"report_version_0", with(0, 0), false},
        {"entry_version_0", with(9, 0), false},
        {"entry_version_4", with(9, 4), false},
        {"engine_version_2", with(9 + 11, 2), false},
        {"four_groups", with(8, 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.out_of_range)
            EXPECT_THROW(orvel::decode_status(c.bytes, orvel::status_t(3), 3), std::out_of_range);
        else
            EXPECT_THROW(orvel::decode_status(c.bytes, orvel::status_t(3), 3), std::invalid_argument);
    }
}

TEST(status_report, the_virtual_instruments_reports_decode) {
    using namespace orvel_virtual::control;
    status_settings s;
    s.mcu_major = 2;
    s.mcu_build = 0xBEEF;
    s.groups.resize(3);
    s.groups[1].fpga_code = 0x45;
    s.groups[2].trig_seen = true;
    for (uint8_t v : {1, 2, 3}) {
        s.entry_version = v;
        // The virtual instrument's builder is decoded at each entry version; the expectations tie
        // bit 0 of 0b110, clear, to group 0 not ready and bit 1 to group 1 ready.
        const auto d = orvel::decode_status(build_status_report(s, 3, 0b110, report_fault::none), orvel::status_t(), 3);
        EXPECT_EQ(d.mcu_build, 0xBEEF);
        ASSERT_EQ(d.groups.size(), 3u);
        EXPECT_EQ(d.groups[1].fpga_code, 0x45);
        EXPECT_TRUE(d.groups[2].trig_seen);
        EXPECT_FALSE(d.groups[0].oci_ready);
        EXPECT_TRUE(d.groups[1].oci_ready);
    }
}

TEST(status_record, copies_are_independent_snapshots) {
    orvel::status_t a(2);
    a.groups[1].fpga_code = 5;
    // snapshot() must give b its own groups: the later write to a does not reach b, and plain
    // assignment then copies the new value.
    orvel::status_t b = a.snapshot();
    a.groups[1].fpga_code = 6;
    EXPECT_EQ(b.groups[1].fpga_code, 5);
    b = a;
    EXPECT_EQ(b.groups[1].fpga_code, 6);
}

}  // namespace
