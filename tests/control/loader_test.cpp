// The configuration loader against the virtual instrument: what the
// instrument decodes, and the one retry of every command.
#include <gtest/gtest.h>

#include "distinct_config.h"
#include "fixture.h"
#include "hw/drivers/driver-orvx/internal/config_packet.h"
#include "hw/exception.h"
#include "kor_cpp/utils/elapsed_timer.h"

namespace {

using namespace control_test;
using orvel_virtual::control::ack_fault;

// The M model has two groups. The instrument's decoded settings must equal the record field by
// field. The single frame on endpoint 1 is 275 bytes; with the 395 bytes of the three-group record
// further down, that gives 120 bytes per group.
TEST(config_loader, the_instrument_decodes_the_configuration_it_acknowledged) {
    device dev(hw::model_t::ORVEL_M);
    const orvel::config c = distinct_record(2);
    dev.loader->send_to_device(c);
    const auto got = dev.fw.settings();
    ASSERT_TRUE(got);
    expect_same(*got, c);
    // Natural group 1 travels first.
    EXPECT_EQ(got->groups[0].halves[0].thresh_capture_mv, c.natural_group(1).halves[0].thresh_capture_mv);
    const auto frames = dev.inst->received(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 275u);
}

// The L model has three groups. The recorded run flags, USB3 resets and output starts follow the
// order of the calls: the run flag goes 1 then 0 and the reset 0 then 1. Output starts read 0 then
// 1 across config_oci and resume_oci. Each output group on the instrument must match the
// configured group at the same index.
TEST(config_loader, output_configuration_and_flags_reach_the_instrument) {
    device dev(hw::model_t::ORVEL_L);
    const orvel::config c = distinct_record(3);
    dev.loader->config_oci(c);
    dev.loader->set_run_flag(true);
    dev.loader->set_run_flag(false);
    dev.loader->reset_ftdi(false);
    dev.loader->reset_ftdi(true);
    dev.loader->resume_oci();
    const auto out = dev.fw.output_settings();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) expect_output((*out)[i].output, c.groups[i].oci);
    EXPECT_EQ(dev.fw.run_flags(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(dev.fw.usb3_resets(), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(dev.fw.output_starts(), (std::vector<uint8_t>{0, 1}));
}

// One row per command: how to send it, the endpoint it goes to, its
// time-out and the endpoint's name in messages.
struct command {
    const char* name;
    uint8_t endpoint;
    uint32_t timeout_ms;
    std::function<void(orvel::config_loader&)> send;
    const char* endpoint_text;
};

// The record is static so the capture-less lambdas can reach it, and it is built for two groups to
// match the default device. Each row has its own endpoint, so per-endpoint counts stay apart when
// all rows run against one device.
std::vector<command> commands() {
    static const orvel::config c = orvel::make_default_config(2);
    return {
        {"configuration", 1, 200, [](orvel::config_loader& l) { l.send_to_device(c); }, "1 (configuration)"},
        {"usb3_reset", 3, 200, [](orvel::config_loader& l) { l.reset_ftdi(true); }, "3 (USB3 reset)"},
        {"run_flag", 10, 500, [](orvel::config_loader& l) { l.set_run_flag(true); }, "10 (run flag)"},
        {"output_start", 12, 200, [](orvel::config_loader& l) { l.start_oci(true); }, "12 (output start)"},
        {"output_configuration", 13, 200, [](orvel::config_loader& l) { l.config_oci(c); },
         "13 (output configuration)"},
    };
}

// The first copy's acknowledgement is dropped, so the loader must resend and succeed on the second
// copy. Exactly two frames arrive, and the resend carries the same payload as the first.
TEST(config_loader, every_command_succeeds_when_only_the_second_copy_is_acknowledged) {
    device dev;
    for (const auto& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        dev.fw.set_ack_fault(cmd.endpoint, ack_fault::first_copy_lost);
        EXPECT_NO_THROW(cmd.send(*dev.loader));
        EXPECT_EQ(dev.inst->received_count(cmd.endpoint), 2u);
        const auto frames = dev.inst->received(cmd.endpoint);
        EXPECT_EQ(frames[0].payload, frames[1].payload);
    }
}

TEST(config_loader, every_command_fails_with_12_after_two_unacknowledged_sends) {
    device dev;
    for (const auto& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        dev.fw.set_ack_fault(cmd.endpoint, ack_fault::never);
        const kor::elapsed_timer timer;
        try {
            cmd.send(*dev.loader);
            ADD_FAILURE() << "no error";
        } catch (const hw::exception& e) {
            EXPECT_EQ(e.code(), hw::not_responding);
            // For the run flag row the expected text reads "no acknowledgement from endpoint 10
            // (run flag) after 2 sends of 500 ms", and the elapsed time must be at least 1000 ms.
            EXPECT_EQ(e.message(), "no acknowledgement from endpoint " + std::string(cmd.endpoint_text) +
                                       " after 2 sends of " + std::to_string(cmd.timeout_ms) + " ms");
        }
        // Two full waits for an acknowledgement that never comes.
        EXPECT_GE(timer.elapsed_ms(), int64_t(2 * cmd.timeout_ms));
        // Waiting until every frame has reached the instrument keeps the count from being read
        // before the second copy lands.
        ASSERT_TRUE(wait_all_received(*dev.comm, *dev.inst));
        EXPECT_EQ(dev.inst->received_count(cmd.endpoint), 2u);
    }
}

// Each failed start_oci sends twice, so four frames on endpoint 12 show that the second command
// also waited out both sends. The stray acknowledgement in between did not end its wait.
TEST(config_loader, a_late_acknowledgement_does_not_release_the_next_command) {
    device dev;
    dev.fw.set_ack_fault(12, ack_fault::never);
    EXPECT_THROW(dev.loader->start_oci(true), hw::exception);
    // An acknowledgement that arrives between two commands is forgotten.
    dev.inst->send_frame(12, {});
    ASSERT_TRUE(eventually([&] { return dev.inst->pending_in_bytes() == 0; }));
    // Draining the host's input and then pausing 100 ms lets the stray acknowledgement be read
    // before the next command starts.
    std::this_thread::sleep_for(100ms);
    EXPECT_THROW(dev.loader->start_oci(false), hw::exception);
    ASSERT_TRUE(wait_all_received(*dev.comm, *dev.inst));
    EXPECT_EQ(dev.inst->received_count(12), 4u);
}

TEST(config_loader, a_stale_configuration_acknowledgement_does_not_pass_for_the_reset_one) {
    device dev;
    dev.fw.set_ack_fault(3, ack_fault::never);
    // An acknowledgement on the configuration endpoint that nothing waited
    // for (a late copy) is pending when the reset is sent.
    dev.inst->send_frame(1, {});
    ASSERT_TRUE(eventually([&] { return dev.inst->pending_in_bytes() == 0; }));
    std::this_thread::sleep_for(100ms);
    // The reset on endpoint 3 still fails: the pending acknowledgement on endpoint 1 does not
    // count for it.
    EXPECT_EQ(code_of([&] { dev.loader->reset_ftdi(false); }), hw::not_responding);
    ASSERT_TRUE(wait_all_received(*dev.comm, *dev.inst));
    EXPECT_EQ(dev.inst->received_count(3), 2u);
}

TEST(config_loader, a_malformed_configuration_is_not_acknowledged) {
    device dev(hw::model_t::ORVEL_M);
    // A record with one group too many for the instrument: 395 bytes.
    EXPECT_THROW(dev.loader->send_to_device(orvel::make_default_config(3)), hw::exception);
    ASSERT_TRUE(wait_all_received(*dev.comm, *dev.inst));
    EXPECT_FALSE(dev.fw.settings());
    // Both sends are refused, and the instrument keeps no settings.
    EXPECT_EQ(dev.fw.refused_commands(), 2u);
}

}  // namespace
