// The device core's own paths: the status record, open (with its refusals
// and the USB3 recovery trials), close, the stored configuration and the
// destruction of a core whose threads are still at work.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace capture_test;
using orvel::config;

// A fresh status reads (1, ""); repeating a set, or spelling out the default text an empty text
// would get, changes nothing and releases the semaphore no further, while a new value or text
// releases it once more.
TEST(HwStatus, NotifiesOnlyOnChangeAndFillsDefaultTexts) {
    kor::semaphore changed(0, 10);
    hw::status s(changed);
    EXPECT_EQ(s.get(), (std::pair<uint8_t, std::string>{1, ""}));
    s.set(4, "");
    s.set(4, "");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(s.message(), "Waiting trigger");
    s.set(4, "Waiting trigger");  // the same text written out: no change
    EXPECT_EQ(changed.count(), 1);
    s.set(2, "Pre-trigger buffering (0.1s)");
    EXPECT_EQ(changed.count(), 2);
    // A set without text takes the value's default text, here replacing the pre-trigger text with
    // "Preparing".
    s.set(2);
    EXPECT_EQ(s.message(), "Preparing");
    s.set(11);
    // Value 11 has no default text and reads as "?".
    EXPECT_EQ(s.message(), "?");
    EXPECT_STREQ(hw::status::default_text(5), "Trigg'd, collecting samples");
    EXPECT_STREQ(hw::status::default_text(0), "Unknown error");
}

TEST(CoreOpen, ReachesDeviceReadyWithBridgesAndVersions) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    EXPECT_EQ(r.core->status().get(), (std::pair<uint8_t, std::string>{2, "Device ready"}));
    const auto texts = r.statuses.texts();
    ASSERT_GE(texts.size(), 2u);
    // The last entry is "Device ready" itself, so the one before it is the startup wait.
    EXPECT_EQ(texts[texts.size() - 2], "Waiting for device startup");
    EXPECT_EQ(r.core->serial(), r.serial);
    EXPECT_TRUE(r.core->is_ready());
    EXPECT_TRUE(r.inst->is_open());
    for (std::size_t n = 0; n < r.inst->bridge_count(); ++n) EXPECT_TRUE(r.inst->bridge(n).is_open()) << n;
    EXPECT_EQ(r.core->fpga_version().major, 2);
    EXPECT_EQ(r.core->fpga_version().minor, 3);
    // Opening the same instrument again keeps the link and checks it anew.
    r.core->open(r.serial);
    EXPECT_EQ(r.core->status().message(), "Device ready");
}

// One refused open: serial builds the serial from the rig so a case can attach another instrument
// first, and status_untouched means no status change may be logged and the status must equal its
// value before the call.
struct open_refusal {
    const char* name;
    std::function<std::string(rig&)> serial;  // what is opened
    bool open_first;                          // the rig's own instrument is opened before
    int32_t code;
    bool status_untouched;
};

class CoreOpenRefusal : public ::testing::TestWithParam<open_refusal> {};

TEST_P(CoreOpenRefusal, RefusesWithItsCode) {
    const open_refusal c = GetParam();
    rig r(hw::model_t::ORVEL_L);
    if (c.open_first) r.core->open(r.serial);
    // Cleared after the optional first open so that only what the refused open logs is checked.
    r.statuses.clear();
    const auto before = r.core->status().get();
    EXPECT_EQ(code_of_call([&] { r.core->open(c.serial(r)); }), c.code);
    if (c.status_untouched) {
        EXPECT_TRUE(r.statuses.entries().empty());
        EXPECT_EQ(r.core->status().get(), before);
    } else {
        EXPECT_EQ(r.core->status().get(), (std::pair<uint8_t, std::string>{1, ""}));
    }
    EXPECT_TRUE(r.core->is_ready());
    // A refusal changes no serial: it stays the rig's when that was opened first, else it stays
    // empty.
    EXPECT_EQ(r.core->serial(), c.open_first ? r.serial : "");
}

// Wrong model and unknown prefix are refused before any status change; an unattached serial of the
// right model gets as far as the device search; a second attached instrument is refused as busy
// while the first stays open.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreOpenRefusal,
    ::testing::Values(open_refusal{"another_model", [](rig&) { return serial_of(hw::model_t::ORVEL_S); }, false,
                                   hw::error_code::invalid_serial, true},
                      open_refusal{"unknown_prefix", [](rig&) { return std::string("1234567000001"); }, false,
                                   hw::error_code::invalid_serial, true},
                      open_refusal{"not_attached", [](rig&) { return serial_of(hw::model_t::ORVEL_L, 99); }, false,
                                   hw::error_code::device_not_found, false},
                      open_refusal{"another_serial_while_open",
                                   [](rig& r) {
                                       const std::string other = serial_of(hw::model_t::ORVEL_L, 8);
                                       r.bench->attach(other);
                                       return other;
                                   },
                                   true, hw::error_code::busy, false}),
    [](const ::testing::TestParamInfo<open_refusal>& p) { return std::string(p.param.name); });

// Bridge 0 stays missing from the device lists until the second trial starts.
TEST(CoreOpen, BridgesUpAtTheSecondRecoveryTrial) {
    rig r(hw::model_t::ORVEL_L);
    orvel_virtual::bridge_faults missing;
    // Setting missing_for_lists to always keeps bridge 0 out of the device lists until the
    // listener below clears its faults.
    missing.missing_for_lists = orvel_virtual::always;
    r.inst->bridge(0).set_faults(missing);
    std::vector<std::string> texts;
    r.core->status().set_listener([&](uint8_t, const std::string& text) {
        texts.push_back(text);
        if (text == "Recovering USB3 connection - trial 2") r.inst->bridge(0).set_faults({});
    });
    r.core->open(r.serial);
    const std::vector<std::string> expected{"Preparing", "Waiting for device startup",
                                            "Recovering USB3 connection - trial 1",
                                            "Recovering USB3 connection - trial 2", "Device ready"};
    EXPECT_EQ(texts, expected);
    // Each of the two trials records a 0 then a 1.
    EXPECT_EQ(r.firmware().usb3_resets(), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_TRUE(r.inst->bridge(0).is_open());
    EXPECT_TRUE(r.core->is_ready());
}

TEST(CoreOpen, BridgesNeverUpFailAfterThreeTrials) {
    rig r(hw::model_t::ORVEL_M);
    orvel_virtual::bridge_faults missing;
    missing.missing_for_lists = orvel_virtual::always;
    r.inst->bridge(1).set_faults(missing);
    // Bridge 1 never comes up, so after three trials the open throws the bridge status 2, which
    // code_of maps to 3002; six reset entries are three trials of two.
    EXPECT_EQ(code_of_call([&] { r.core->open(r.serial); }), d3xx_error_base + 2);  // device not found
    EXPECT_EQ(r.core->status().message(), "Device ready");
    EXPECT_EQ(r.firmware().usb3_resets().size(), 6u);
    // The bulk link stays open, the lock is free.
    EXPECT_EQ(r.core->serial(), r.serial);
    EXPECT_TRUE(r.inst->is_open());
    EXPECT_TRUE(r.core->is_ready());
}

TEST(CoreClose, ClosesOnItsThreadAndOpensAgain) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    r.core->close();
    // close runs on the core's own thread, so the test polls for both a closed instrument and a
    // ready core, for up to capture_guard.
    ASSERT_TRUE(eventually([&] { return !r.inst->is_open() && r.core->is_ready(); }, capture_guard));
    EXPECT_FALSE(r.inst->bridge(0).is_open());
    EXPECT_EQ(r.core->serial(), "");
    // A null thread error shows that the close itself threw nothing.
    EXPECT_EQ(r.core->thread_error().get(), nullptr);
    r.core->open(r.serial);
    EXPECT_TRUE(r.inst->is_open());
    EXPECT_TRUE(r.inst->bridge(1).is_open());
}

// An open called while a close is still pending waits for that close to
// end: it never reports an instrument that the close then takes away.
TEST(CoreClose, OpenRightAfterCloseWaitsForItAndKeepsTheInstrument) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    // Twenty rounds give the close thread and the following open many chances to interleave.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        r.core->close();
        ASSERT_EQ(code_of_call([&] { r.core->open(r.serial); }), 0);
        EXPECT_TRUE(r.core->is_ready()) << "the close must have ended before the open returned";
        EXPECT_EQ(r.core->serial(), r.serial);
        EXPECT_TRUE(r.core->is_open());
        EXPECT_TRUE(r.inst->is_open());
        for (std::size_t n = 0; n < r.inst->bridge_count(); ++n) EXPECT_TRUE(r.inst->bridge(n).is_open()) << n;
    }
}

// A close that does not end within the open's wait makes the open fail with
// 7, the status back at idle, and the close still completes.
TEST(CoreClose, OpenGivesUpWithBusyWhenThePendingCloseOutlastsItsWait) {
    auto timing = quick_timing();
    // Shortens to 50 ms how long an open waits for a pending close.
    timing.close_end_wait = 50ms;
    rig r(hw::model_t::ORVEL_S, 0, timing);
    r.core->open(r.serial);
    {
        // The close logs as it releases the bridges ("Clearing USB3
        // interfaces"): it cannot end while the rig's log is held.
        std::lock_guard hold_the_log(r.mutex);
        r.core->close();
        // The open's 50 ms wait ends while the close is still blocked on the log, so the open
        // throws busy and the status goes back to idle.
        EXPECT_EQ(code_of_call([&] { r.core->open(r.serial); }), hw::error_code::busy);
        EXPECT_EQ(r.core->status().get().first, hw::status::idle);
    }
    // Once the lock is released the close's log line goes through and the close ends.
    ASSERT_TRUE(eventually([&] { return r.core->is_ready(); }, capture_guard));
    EXPECT_FALSE(r.inst->is_open()) << "the close goes on and closes the instrument";
}

// set_config normalises what it stores: ctrl_a and the state clock source of group 0 read back as
// 0 while s_clk is kept; a record with no master group is refused with invalid_config, and the
// stored s_clk stays 100000000.
TEST(CoreConfig, RefusedRecordLeavesTheStoredOneAndIsNormalised) {
    rig r(hw::model_t::ORVEL_M);
    config cfg = r.core->get_config();
    cfg.ctrl_a = 7;
    cfg.groups[0].state_clk_src = 1;  // not the master group
    cfg.s_clk = 100000000;
    r.core->set_config(cfg);
    config stored = r.core->get_config();
    EXPECT_EQ(stored.ctrl_a, 0);
    EXPECT_EQ(stored.groups[0].state_clk_src, 0);
    EXPECT_EQ(stored.s_clk, 100000000u);

    config no_master = stored;
    // Clearing master on every group leaves the record without a master group.
    for (auto& g : no_master.groups) g.master = 0;
    no_master.s_clk = 5;
    EXPECT_EQ(code_of_call([&] { r.core->set_config(no_master); }), hw::error_code::invalid_config);
    EXPECT_EQ(r.core->get_config().s_clk, 100000000u);
}

TEST(CoreUpdate, RefusedWithoutAnOpenInstrumentAndForAnotherModelsSerial) {
    rig r(hw::model_t::ORVEL_S);
    EXPECT_EQ(code_of_call([&] { r.core->update_is_needed({}, {}, {}); }), hw::error_code::device_not_open);
    EXPECT_EQ(code_of_call([&] { r.core->launch_fw_update(false, {}, {}, {}); }), hw::error_code::device_not_open);
    const std::string other_model = "7391603000009";
    // update_sn checks the serial's model before the open instrument: another model's serial
    // throws invalid_serial, while one of the S core's own model gets as far as device_not_open.
    EXPECT_EQ(code_of_call([&] {
                  r.core->update_sn({other_model.begin(), other_model.end()});
              }),
              hw::error_code::invalid_serial);
    const std::string own_model = "7391601000009";
    EXPECT_EQ(code_of_call([&] {
                  r.core->update_sn({own_model.begin(), own_model.end()});
              }),
              hw::error_code::device_not_open);
}

TEST(CoreLifetime, DestroyedRightAfterCloseAndOutputResume) {
    rig r(hw::model_t::ORVEL_M);
    r.core->open(r.serial);
    r.core->resume_oci();
    r.core->close();
    // The instrument found closed afterwards shows that the pending close ran to its end during
    // destruction.
    r.core.reset();  // joins the close and resume threads
    EXPECT_FALSE(r.inst->is_open());
}

}  // namespace
