// The trigger loader against the virtual instrument: one acknowledged
// 12-byte command per table word.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hw/exception.h"

namespace {

using namespace control_test;
using orvel_virtual::control::ack_fault;

// The four-byte command head: the second send_to_device argument, the first, then the word's byte
// offset low byte first.
std::vector<uint8_t> head(const orvel_virtual::frame& f) { return {f.payload.begin(), f.payload.begin() + 4}; }

TEST(trigger_loader, one_command_per_word_with_its_byte_offset) {
    open_link link(hw::model_t::ORVEL_L);
    orvel::trigger_loader loader(*link.comm);
    const std::vector<uint64_t> table{0x1122334455667788ull, 2, 0xFFFFFFFFFFFFFFFFull};
    // Three words become three 12-byte frames on endpoint 5, head then word low byte first;
    // offsets go 0, 8, 0x10, and trigger_table reads back with its arguments in head order.
    loader.send_to_device(1, 2, table);
    const auto frames = link.inst->received(5);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(head(frames[0]), (std::vector<uint8_t>{2, 1, 0, 0}));
    EXPECT_EQ(head(frames[1]), (std::vector<uint8_t>{2, 1, 8, 0}));
    EXPECT_EQ(head(frames[2]), (std::vector<uint8_t>{2, 1, 0x10, 0}));
    EXPECT_EQ(frames[0].payload.size(), 12u);
    EXPECT_EQ(frames[0].payload[4], 0x88);  // little-endian word
    EXPECT_EQ(link.fw.trigger_table(2, 1), table);
    EXPECT_TRUE(link.fw.trigger_table(2, 0).empty());
}

TEST(trigger_loader, an_empty_table_sends_nothing) {
    open_link link;
    orvel::trigger_loader loader(*link.comm);
    loader.send_to_device(0, 0, {});
    // Waiting for every frame to arrive first keeps a frame still in flight from hiding behind the
    // zero count.
    ASSERT_TRUE(wait_all_received(*link.comm, *link.inst));
    EXPECT_EQ(link.inst->received_count(5), 0u);
}

TEST(trigger_loader, each_word_is_sent_twice_when_first_acknowledgements_are_lost) {
    open_link link;
    link.fw.set_ack_fault(5, ack_fault::first_copy_lost);
    orvel::trigger_loader loader(*link.comm);
    const std::vector<uint64_t> table{10, 20, 30};
    // With each first acknowledgement lost, every word is resent before the next goes out, so
    // frames come in identical pairs whose offset byte is 8 * n.
    loader.send_to_device(0, 1, table);
    const auto frames = link.inst->received(5);
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(frames[2 * n].payload, frames[2 * n + 1].payload);
        EXPECT_EQ(frames[2 * n].payload[2], 8 * n);
    }
    EXPECT_EQ(link.fw.trigger_table(1, 0), table);
}

TEST(trigger_loader, an_unacknowledged_word_stops_the_load_with_12) {
    open_link link;
    link.fw.set_ack_fault(5, ack_fault::never);
    orvel::trigger_loader loader(*link.comm);
    try {
        loader.send_to_device(0, 0, {1, 2, 3});
        ADD_FAILURE() << "no error";
    } catch (const hw::exception& e) {
        EXPECT_EQ(e.code(), hw::not_responding);
    }
    // The first word twice, the others never. The loader stopped waiting
    // for acknowledgements, not for its frames to arrive.
    ASSERT_TRUE(wait_all_received(*link.comm, *link.inst));
    const auto frames = link.inst->received(5);
    ASSERT_EQ(frames.size(), 2u);
    // The second frame is the resend of the word at offset 0.
    EXPECT_EQ(frames[1].payload[2], 0);
}

TEST(trigger_loader, a_table_longer_than_the_offsets_reach_is_refused_whole) {
    open_link link;
    orvel::trigger_loader loader(*link.comm);
    try {
        // 8193 words: the last would sit at byte offset 8192 * 8 = 65536, one past what the head's
        // two offset bytes hold, so the load is refused before any frame goes out.
        loader.send_to_device(0, 0, std::vector<uint64_t>(8193, 1));
        ADD_FAILURE() << "no error";
    } catch (const hw::exception& e) {
        EXPECT_EQ(e.code(), hw::invalid_config);
    }
    ASSERT_TRUE(wait_all_received(*link.comm, *link.inst));
    EXPECT_EQ(link.inst->received_count(5), 0u);
}

}  // namespace
