/*
 * Checks the byte form of a trigger description: push_to_vector appends a description version, a
 * step list (its version, an 8-byte little-endian count, then 151 bytes per step) and a mode byte,
 * and pull_from_vector reads it back from a position it advances. fill sets every field away from
 * its default, and the fixture's target holds another list and mode so a refused read can be seen
 * to change nothing. Bad versions, counts or modes and short input are refused whole, leaving
 * target and position as they were.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/flexitrig/fxt_error.h"
#include "trigger_fixture.h"

using fxt::event_t;
using fxt_test::error_of;
using fxt_test::step;

namespace {

// A description with every field away from its default.
void fill(fxt::core& engine) {
    // Channel 127 lies beyond ORVEL_L's 54 channels yet is stored, since each step keeps a
    // condition byte for 128 channels.
    fxt::step_t a = step({{0, event_t::high}, {17, event_t::low}, {53, event_t::rising}, {127, event_t::single_high}});
    a.period = 1.25e-3;
    a.delay = -3.5e-9;
    a.flag_a = 0;
    a.no_period = 0;
    a.flag_c = 1;
    a.all_dont_care = 1;
    a.flag_e = 1;
    // flag_f keeps its byte value 7 here, unlike the single bit it becomes in a word.
    a.flag_f = 7;
    fxt::step_t b = step({{40, event_t::falling}, {41, event_t::any_change}, {42, event_t::single_low}});
    b.period = 0.5;
    b.delay = 1e-6;
    engine.get_steps().load({a, b, fxt::step_t{}});
    engine.set_mode(fxt::mode_t::mode_5);
}

std::vector<uint8_t> serialized(const fxt::core& engine) {
    std::vector<uint8_t> out;
    engine.push_to_vector(out);
    return out;
}

struct serialize_fixture : ::testing::Test {
    fxt::core source{hw::model_t::ORVEL_L};
    fxt::core target{hw::model_t::ORVEL_L};
    void SetUp() override {
        fill(source);
        target.get_steps().load({step({{9, event_t::high}})});
        target.set_mode(fxt::mode_t::mode_7);
    }
    // The target still holds what SetUp gave it.
    void expect_target_untouched() {
        EXPECT_EQ(target.get_mode(), fxt::mode_t::mode_7);
        ASSERT_EQ(target.get_steps().count(), 1u);
        EXPECT_EQ(target.get_steps().get(0), step({{9, event_t::high}}));
    }
};

}  // namespace

TEST_F(serialize_fixture, RoundTripKeepsEveryField) {
    const auto bytes = serialized(source);
    size_t pos = 0;
    target.pull_from_vector(bytes, pos);
    EXPECT_EQ(pos, bytes.size());
    EXPECT_EQ(target.get_mode(), fxt::mode_t::mode_5);
    ASSERT_EQ(target.get_steps().count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(target.get_steps().get(i), source.get_steps().get(i)) << i;
    EXPECT_EQ(serialized(target), bytes);
}

TEST_F(serialize_fixture, ByteLayout) {
    // Keeps the first step only, so the bytes hold exactly one step.
    source.get_steps().load({source.get_steps().get(0)});
    const auto b = serialized(source);
    // Two version bytes, the count, one 151-byte step (version, 128 channel conditions, two
    // doubles, six flags) and the mode.
    ASSERT_EQ(b.size(), 1 + 1 + 8 + 151 + 1u);
    EXPECT_EQ(b[0], 2);  // description version
    EXPECT_EQ(b[1], 2);  // step list version
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 10), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b[10], 2);      // step version
    // Byte 11 + n is channel n's condition code.
    EXPECT_EQ(b[11 + 0], 1);  // conditions by channel
    EXPECT_EQ(b[11 + 17], 2);
    EXPECT_EQ(b[11 + 53], 4);
    EXPECT_EQ(b[11 + 127], 7);
    uint64_t period_bits = 0;
    for (int i = 0; i < 8; ++i) period_bits |= uint64_t(b[139 + i]) << (8 * i);  // little-endian
    EXPECT_EQ(std::bit_cast<double>(period_bits), 1.25e-3);
    uint64_t delay_bits = 0;
    for (int i = 0; i < 8; ++i) delay_bits |= uint64_t(b[147 + i]) << (8 * i);
    EXPECT_EQ(std::bit_cast<double>(delay_bits), -3.5e-9);
    // no_period, flag_a, flag_c, all_dont_care, flag_e, flag_f, then the mode.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 155, b.end()), (std::vector<uint8_t>{0, 0, 1, 1, 1, 7, 5}));
}

TEST_F(serialize_fixture, ReadsFromAPositionAndAdvances) {
    std::vector<uint8_t> bytes{0xAA, 0xBB, 0xCC};
    source.push_to_vector(bytes);
    const size_t second = bytes.size();
    fxt::core other(hw::model_t::ORVEL_L);
    other.push_to_vector(bytes);  // empty list, mode 99

    // Starts past three foreign bytes; the first read stops where the second description begins.
    size_t pos = 3;
    target.pull_from_vector(bytes, pos);
    EXPECT_EQ(pos, second);
    EXPECT_EQ(target.get_steps().count(), 3u);
    target.pull_from_vector(bytes, pos);
    EXPECT_EQ(pos, bytes.size());
    EXPECT_EQ(target.get_steps().count(), 0u);
    // The default core's mode 99 reads back as flexible.
    EXPECT_EQ(target.get_mode(), fxt::mode_t::flexible);
}

TEST_F(serialize_fixture, CorruptedDescriptionsAreRefusedWholly) {
    const auto good = serialized(source);
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const size_t mode_at = good.size() - 1;
    // The count's little-endian bytes sit at 2-9 with the low byte 1: byte 3 set to 1 makes 257,
    // one above the 256 steps, and byte 9 set to 0x80 makes it vast; the third step's version byte
    // is at 10 + 2 * 151.
    const Case cases[] = {
        {"description version 1", 0, 1},
        {"step list version", 1, 3},
        {"step version", 10, 0},
        {"third step version", 10 + 2 * 151, 2 + 1},
        {"count above the engine's steps", 3, 0x01},  // 257 steps
        {"count far beyond", 9, 0x80},
        {"mode not offered", mode_at, 6},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        size_t pos = 0;
        try {
            target.pull_from_vector(bytes, pos);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const fxt::trigger_error& e) {
            // Every corruption gets the same what() text and invalid_argument code.
            EXPECT_STREQ(e.what(), "filestream seems corrupted") << c.name;
            EXPECT_EQ(e.code(), hw::invalid_argument) << c.name;
        }
        // Position and target unchanged show the read is all or nothing.
        EXPECT_EQ(pos, 0u) << c.name;
        expect_target_untouched();
    }
}

TEST_F(serialize_fixture, ReadingPastTheEndIsOutOfRange) {
    const auto good = serialized(source);
    // Every prefix, even the empty one, throws std::out_of_range rather than the corruption error,
    // and leaves pos at 0.
    for (size_t n = 0; n < good.size(); ++n) {
        const std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
        size_t pos = 0;
        EXPECT_THROW(target.pull_from_vector(cut, pos), std::out_of_range) << n;
        EXPECT_EQ(pos, 0u);
    }
    size_t past = good.size() + 5;
    // A start position past the end is refused the same way and left as given.
    EXPECT_THROW(target.pull_from_vector(good, past), std::out_of_range);
    EXPECT_EQ(past, good.size() + 5);
    expect_target_untouched();
}

TEST(TriggerStepsSerialization, ListAloneRoundTrips) {
    fxt::core a(hw::model_t::ORVEL_S), b(hw::model_t::ORVEL_S);
    fill(a);
    std::vector<uint8_t> bytes;
    a.get_steps().push_to_vector(bytes);
    // The list alone has no description version and no mode byte.
    EXPECT_EQ(bytes.size(), 1 + 8 + 3 * 151u);
    size_t pos = 0;
    b.get_steps().pull_from_vector(bytes, pos);
    EXPECT_EQ(pos, bytes.size());
    ASSERT_EQ(b.get_steps().count(), 3u);
    EXPECT_EQ(b.get_steps().get(1), a.get_steps().get(1));
    EXPECT_EQ(b.get_mode(), fxt::mode_t::flexible);  // the list carries no mode

    // List version 1 is refused and the list read before stays.
    bytes[0] = 1;
    pos = 0;
    EXPECT_EQ(error_of([&] { b.get_steps().pull_from_vector(bytes, pos); }), hw::invalid_argument);
    EXPECT_EQ(b.get_steps().count(), 3u);
}
