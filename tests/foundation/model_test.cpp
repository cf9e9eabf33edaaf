/*
 * Tests the model tables. The cases cover how a serial number's prefix picks the family and the
 * model, and that every row of hw::model_profiles agrees with orvel::capabilities and
 * fxt::capabilities_of. They also check the counts per model and where each channel sits. error_of
 * runs a callable and returns the code of the hw::exception it throws, or 0 when it returns
 * normally.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/flexitrig/fxt_caps.h"
#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/exception.h"
#include "hw/model.h"

namespace {
// Exceptions other than hw::exception are not caught here and fail the test.
int32_t error_of(auto&& f) {
    try {
        f();
    } catch (const hw::exception& e) {
        return e.code();
    }
    return 0;
}
}  // namespace

TEST(Models, SerialNumberPrefixSelectsTheModel) {
    struct Case {
        const char* serial;
        hw::model_t model;
    };
    // Seven characters are enough, since 7391603 alone selects ORVEL_L, while the shorter prefixes
    // in the next test are refused.
    const Case cases[] = {
        {"739160100001", hw::model_t::ORVEL_S},
        {"739160200042", hw::model_t::ORVEL_M},
        {"7391603", hw::model_t::ORVEL_L},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hw::get_model(c.serial), c.model) << c.serial;
        EXPECT_EQ(hw::get_device(c.serial), hw::orvel_family);
    }
}

TEST(Models, UnknownSerialNumbersAreInvalid) {
    for (const char* serial : {"", "7391", "739160", "7391604000001", "1739160100001"})
        EXPECT_EQ(error_of([&] { hw::get_model(serial); }), hw::invalid_serial) << serial;
    // get_device needs less of the prefix than get_model: 7391 is enough for the family but not
    // for a model.
    EXPECT_EQ(hw::get_device("7391"), hw::orvel_family);
    EXPECT_EQ(error_of([] { hw::get_device(""); }), hw::invalid_serial);
    EXPECT_EQ(error_of([] { hw::get_device("1234"); }), hw::invalid_serial);
}

TEST(Models, EveryProfileRowIsReachedByEveryLookup) {
    for (const auto& row : hw::model_profiles) {
        // Appending six digits to each product code forms a serial that every lookup must accept.
        const std::string serial = std::string(row.product_code) + "000001";
        EXPECT_EQ(hw::get_model(serial), row.model) << serial;
        EXPECT_EQ(hw::get_device(serial), hw::orvel_family) << serial;
        EXPECT_TRUE(hw::is_known_model(int64_t(row.model))) << serial;
        const orvel::capabilities caps(row.model);
        EXPECT_EQ(caps.channels, row.channels) << serial;
        EXPECT_EQ(caps.groups_count, row.groups) << serial;
        EXPECT_EQ(fxt::capabilities_of(row.model).channels, row.channels) << serial;
        EXPECT_LE(row.channels, hw::max_channels) << serial;
    }
}

// 7001 + 65536 and 7003 - 65536 keep the low 16 bits of 7001 and 7003, so only a check on the full
// 64-bit value refuses them.
TEST(Models, RawModelValuesAreCheckedBeforeNarrowing) {
    // A caller's 32-bit value must not alias a model once cut to 16 bits.
    for (int64_t value : {7001 + 65536, 7003 - 65536, -7001, 0}) EXPECT_FALSE(hw::is_known_model(value)) << value;
}

TEST(Capabilities, CountsPerModel) {
    struct Case {
        hw::model_t model;
        uint64_t channels;
        uint8_t groups;
    };
    for (const Case& c :
         {Case{hw::model_t::ORVEL_S, 18, 1}, Case{hw::model_t::ORVEL_M, 36, 2}, Case{hw::model_t::ORVEL_L, 54, 3}}) {
        const orvel::capabilities caps(c.model);
        EXPECT_EQ(caps.channels, c.channels);
        EXPECT_EQ(caps.groups_count, c.groups);
        // There is one threshold per half and two halves per group.
        EXPECT_EQ(caps.thresholds_count, 2 * c.groups);
        EXPECT_EQ(caps.ch_factory(c.model), c.channels);
        EXPECT_EQ(caps.vcc_gen_min_mv, 1800);
        EXPECT_EQ(caps.vcc_gen_max_mv, 3300);
        EXPECT_EQ(caps.io_types.snapshot(),
                  (std::vector<oci::io_t>{oci::io_t::push_pull, oci::io_t::open_drain, oci::io_t::input}));
    }
    EXPECT_EQ(orvel::capabilities::trig_engine_count, 2);
    EXPECT_EQ(orvel::capabilities::max_oci_loop_levels, 3);
}

TEST(Capabilities, UnknownModelIsRefused) {
    EXPECT_EQ(error_of([] { orvel::capabilities c(hw::model_t(7004)); }), hw::invalid_argument);
    EXPECT_FALSE(hw::is_known_model(7004));
    EXPECT_TRUE(hw::is_known_model(7002));
}

TEST(Capabilities, ChannelLocation) {
    struct Case {
        uint64_t ch;
        uint8_t group, half, pin;
    };
    // Channels run 18 per group and 9 per half. Channel 20 is group 20 / 18 = 1, half (20 % 18) /
    // 9 = 0 and pin 20 % 9 = 2.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{8, 0, 0, 8}, Case{9, 0, 1, 0}, Case{20, 1, 0, 2}, Case{35, 1, 1, 8},
                          Case{53, 2, 1, 8}}) {
        const auto loc = orvel::locate_channel(c.ch);
        EXPECT_EQ(loc.natural_group, c.group) << c.ch;
        EXPECT_EQ(loc.half, c.half) << c.ch;
        EXPECT_EQ(loc.pin, c.pin) << c.ch;
    }
}
