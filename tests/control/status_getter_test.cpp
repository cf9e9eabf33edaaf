// The status getter against the virtual instrument: requests, unasked
// reports, refusal of malformed reports, the ready bits and the startup
// handshake.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hw/keep_alive.h"

namespace {

using namespace control_test;
using orvel_virtual::control::report_fault;

// The request goes out on endpoint 7 as byte 1, and the getter copies the changed fields into the
// shared status record. fpga_code 0x23 is 35, the firmware's own value, which is also the code the
// startup message prints.
TEST(status_getter, an_update_request_fills_the_status_and_signals_it) {
    device dev(hw::model_t::ORVEL_L);
    auto s = dev.fw.status();
    s.mcu_major = 3;
    s.mcu_build = 0x1234;
    s.groups[0].trig_seen = true;
    s.groups[2].data_blocks = 4;
    s.groups[1].mem_overflow = true;
    dev.fw.set_status(s);
    ASSERT_TRUE(dev.getter->request_update(1000));
    const auto got = dev.dev_status.snapshot();
    EXPECT_EQ(got.mcu_major, 3);
    EXPECT_EQ(got.mcu_build, 0x1234);
    ASSERT_EQ(got.groups.size(), 3u);
    EXPECT_TRUE(got.groups[0].trig_seen);
    EXPECT_TRUE(got.groups[1].mem_overflow);
    EXPECT_EQ(got.groups[2].data_blocks, 4);
    EXPECT_EQ(got.groups[2].fpga_code, 0x23);
    EXPECT_EQ(dev.status_changed.count(), 1);
    EXPECT_EQ(dev.inst->received(7).at(0).payload, std::vector<uint8_t>{1});
}

TEST(status_getter, reboot_and_bootloader_requests_send_their_byte) {
    device dev;
    // Reboot sends byte 2 and bootloader sends byte 3, both on the endpoint the update request
    // uses.
    EXPECT_TRUE(dev.getter->request_reboot());
    EXPECT_TRUE(dev.getter->request_bootloader());
    const auto frames = dev.inst->received(7);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, std::vector<uint8_t>{2});
    EXPECT_EQ(frames[1].payload, std::vector<uint8_t>{3});
}

TEST(status_getter, an_unanswered_request_returns_false) {
    device dev;
    dev.inst->set_faults({.silent = true});
    // With no answer, request_update returns false once its 50 ms wait is over.
    EXPECT_FALSE(dev.getter->request_update(50));
}

TEST(status_getter, unasked_reports_update_the_status) {
    device dev;
    auto s = dev.fw.status();
    s.groups[0].trig_seen = true;
    dev.fw.set_status(s);
    dev.fw.send_report();
    ASSERT_TRUE(dev.status_changed.wait(kor::timeout(5000)));
    EXPECT_TRUE(dev.dev_status.snapshot().groups[0].trig_seen);
}

TEST(status_getter, the_instrument_reports_unasked_while_it_runs) {
    device dev;
    // Setting the run flag is followed by reports every 10 ms. Clearing the semaphore drops any
    // earlier signal, and a request count of 0 shows the getter asked for none of these reports.
    dev.fw.set_unasked_reports(10ms);
    dev.loader->set_run_flag(true);
    dev.status_changed.clear();
    ASSERT_TRUE(dev.status_changed.wait(kor::timeout(5000)));
    ASSERT_TRUE(dev.status_changed.wait(kor::timeout(5000)));
    dev.loader->set_run_flag(false);
    dev.fw.set_unasked_reports(0ms);
    EXPECT_EQ(dev.fw.status_requests(), 0u);
}

TEST(status_getter, malformed_reports_leave_the_status_untouched_and_signal_nothing) {
    device dev(hw::model_t::ORVEL_L);
    ASSERT_TRUE(dev.getter->request_update(1000));
    dev.status_changed.clear();
    const auto before = dev.dev_status.snapshot();

    // The next reports would change every header field and the FPGA codes.
    auto s = dev.fw.status();
    s.mcu_major = 9;
    s.mcu_minor = 9;
    for (auto& g : s.groups) g.fpga_code = 0x99;
    dev.fw.set_status(s);
    for (auto fault : {report_fault::short_report, report_fault::report_version, report_fault::entry_version,
                       report_fault::engine_version, report_fault::too_many_groups}) {
        SCOPED_TRACE(int(fault));
        // Each fault makes request_update return false within 150 ms, keeps the earlier values and
        // gives no signal.
        dev.fw.set_report_fault(fault);
        EXPECT_FALSE(dev.getter->request_update(150));
        const auto now = dev.dev_status.snapshot();
        EXPECT_EQ(now.mcu_major, before.mcu_major);
        EXPECT_EQ(now.mcu_minor, before.mcu_minor);
        ASSERT_EQ(now.groups.size(), 3u);
        EXPECT_EQ(now.groups[2].fpga_code, before.groups[2].fpga_code);
        EXPECT_EQ(dev.status_changed.count(), 0);
    }
    // A good report still goes through afterwards.
    dev.fw.set_report_fault(report_fault::none);
    // The status set before the faults is then accepted.
    EXPECT_TRUE(dev.getter->request_update(1000));
    EXPECT_EQ(dev.dev_status.snapshot().mcu_major, 9);
}

TEST(status_getter, ready_bits_are_stored_per_group) {
    device dev(hw::model_t::ORVEL_L);
    EXPECT_FALSE(dev.getter->oci_ready());
    // Bit i of the ready byte is group i, so 0b101 marks groups 0 and 2. oci_ready and
    // wait_oci_ready(true) both need every group ready.
    dev.inst->send_frame(71, {0b101});
    ASSERT_TRUE(eventually([&] { return dev.dev_status.snapshot().groups[2].oci_ready; }));
    const auto s = dev.dev_status.snapshot();
    EXPECT_TRUE(s.groups[0].oci_ready);
    EXPECT_FALSE(s.groups[1].oci_ready);
    EXPECT_FALSE(dev.getter->oci_ready());
    EXPECT_FALSE(dev.getter->wait_oci_ready(true, 20));

    dev.inst->send_frame(71, {0b111});
    EXPECT_TRUE(dev.getter->wait_oci_ready(true, 5000));
    dev.inst->send_frame(71, {0b011});
    EXPECT_FALSE(dev.getter->wait_oci_ready(false, 5000));
    dev.inst->send_frame(71, {0b111});
    EXPECT_TRUE(dev.getter->wait_oci_ready(true, kor::timeout::infinite_ms));
}

TEST(status_getter, an_empty_ready_report_is_ignored) {
    device dev(hw::model_t::ORVEL_S);
    // An empty ready frame changes nothing and does not block the next one, 0b1, which marks the
    // single group ready.
    dev.inst->send_frame(71, std::span<const uint8_t>());
    dev.inst->send_frame(71, {0b1});
    EXPECT_TRUE(dev.getter->wait_oci_ready(true, 5000));
}

TEST(status_getter, startup_reports_the_fpga_code_and_stores_both_versions) {
    device dev;
    const std::string serial = "startup-serial-1";
    // One report ends the wait: the code is logged once, both versions are stored, and the serial
    // is registered with keep_alive.
    EXPECT_TRUE(dev.getter->wait_for_startup(serial, 20000));
    EXPECT_EQ(dev.text.lines(), std::vector<std::string>{"Waiting for device, FPGA version code = 35"});
    EXPECT_EQ(dev.fpga_version.get(), (kor::version<uint16_t>::value_t{2, 3, 0}));
    EXPECT_EQ(dev.mcu_version.get(), (kor::version<uint16_t>::value_t{1, 4, 0x0203}));
    EXPECT_TRUE(hw::keep_alive::instance().contains(serial));
}

TEST(status_getter, startup_gives_up_after_40_passes_when_the_fpga_never_loads) {
    // The real pause between passes is shortened; the budget still counts 500 per pass.
    device dev(hw::model_t::ORVEL_M, 1ms);
    auto s = dev.fw.status();
    // fpga_code 0 in every group keeps startup waiting pass after pass.
    for (auto& g : s.groups) g.fpga_code = 0;
    dev.fw.set_status(s);
    EXPECT_FALSE(dev.getter->wait_for_startup("startup-serial-2", 20000));
    // 40 passes spend the budget; the 41st report finds it spent.
    const auto lines = dev.text.lines();
    EXPECT_EQ(lines.size(), 41u);
    for (const auto& l : lines) EXPECT_EQ(l, "Waiting for device, FPGA version code = 0");
    EXPECT_EQ(dev.fw.status_requests(), 41u);
    // The FPGA version is never stored and stays at its default.
    EXPECT_EQ(dev.fpga_version.get(), (kor::version<uint16_t>::value_t{}));
}

TEST(status_getter, a_silent_instrument_gets_one_message_per_pass) {
    device dev(hw::model_t::ORVEL_M, 1ms, 100ms);
    dev.inst->set_faults({.silent = true});
    // A 1000 ms budget at 500 per pass gives 2 passes and a third message. Each message comes from
    // a request left unanswered after 100 ms.
    EXPECT_FALSE(dev.getter->wait_for_startup("startup-serial-3", 1000));
    EXPECT_EQ(dev.text.lines(), std::vector<std::string>(3, "No response while waiting for device startup"));
}

}  // namespace
