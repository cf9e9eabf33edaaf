// Aborted captures: the groups that saw the trigger align on the earliest
// instant among them, the others are placed at the end of the common data,
// and trim() leaves every channel starting at the same instrument sample and
// ending at one length.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "capture_groups_fixture.h"

namespace {

using namespace stream_test;
using namespace std::chrono_literals;

record rec(uint64_t value, uint32_t count, bool trig = false) { return {value, count, trig}; }

void feed(capture_t& c, uint8_t group, std::vector<record> records) {
    for (auto& r : records) c.append(r, group);
}

void expect_returns(std::future<void>& f, const char* what) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << what << " did not return";
    f.get();
}

void expect_common_length(const trs::manager& m, int64_t length) {
    for (unsigned ch = 0; ch < m.channels_count(); ++ch)
        EXPECT_EQ(read_history(m, ch).length, length) << "channel " << ch;
}

// Three groups: two saw the trigger 5000 and 5200 samples into their
// history, the third never does.
TEST(CaptureGroupsAbort, GroupsThatSawTheTriggerAlignOnTheEarliest) {
    capture_bench b(54);
    b.capture.reset(10000, 1e-8, 1000);
    // Group 0 (channels 36-53): bit 1 rises at the trigger, 5000 samples in.
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1), rec(0x3, 5000, true)}); });
    // Group 1 (channels 18-35): bit 0 rises at the trigger, 5200 samples in.
    auto group1 = std::async(std::launch::async, [&] {
        feed(b.capture, 1, {rec(0x1, 1), rec(0x2, 100), rec(0x3, 5100, true)});
    });
    // Group 2 (channels 0-17) has not come that far.
    feed(b.capture, 2, {rec(0x4, 7), rec(0x0, 2000), rec(0x4, 3000)});
    ASSERT_TRUE(b.wait_for_log("set trig instant for group:0 at 5000"));
    ASSERT_TRUE(b.wait_for_log("set trig instant for group:1 at 5200"));

    b.capture.abort();
    expect_returns(group0, "group 0 after abort");
    expect_returns(group1, "group 1 after abort");
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
    EXPECT_FALSE(b.capture.ready());

    // The parse jobs finish their buffers: groups 0 and 1 hold 6000 and 6500
    // samples, group 2 a history of 7000 samples, still without the trigger.
    feed(b.capture, 0, {rec(0x0, 1000)});
    feed(b.capture, 1, {rec(0x0, 1500)});
    feed(b.capture, 2, {rec(0x1, 2000)});
    b.capture.flush();
    b.capture.trim();

    expect_common_length(b.manager, 6000);
    // The trigger edge lies at sample 5000 in both groups that saw it.
    EXPECT_EQ(history_inside(b.manager, 36), (history{1, {}, 6000}));
    EXPECT_EQ(history_inside(b.manager, 37), (history{0, {{5000, 1}}, 6000}));
    EXPECT_EQ(history_inside(b.manager, 18), (history{0, {{5000, 1}}, 6000}));
    EXPECT_EQ(history_inside(b.manager, 19), (history{1, {}, 6000}));
    // Group 2's newest record lands at sample 6000, where the common data
    // ends: the first 1000 samples of its history are dropped.
    EXPECT_EQ(history_inside(b.manager, 0), (history{0, {}, 6000}));
    EXPECT_EQ(history_inside(b.manager, 2), (history{1, {{1000, 0}, {4000, 1}}, 6000}));
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
}

// A group that sees the trigger after the abort, with less history than the
// instant already fixed, pads its front to start at the same sample.
TEST(CaptureGroupsAbort, ALateGroupWithLessHistoryPadsItsFront) {
    capture_bench b(36);
    b.capture.reset(10000, 1e-8, 1000);
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1), rec(0x3, 5000, true)}); });
    ASSERT_TRUE(b.wait_for_log("set trig instant for group:0 at 5000"));
    b.capture.abort();
    expect_returns(group0, "group 0 after abort");
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});

    // Group 1 (channels 0-17) sees the trigger 3000 samples into its history.
    feed(b.capture, 1, {rec(0x2, 1), rec(0x3, 3000, true), rec(0x1, 500)});
    feed(b.capture, 0, {rec(0x0, 1000)});
    b.capture.trim();

    expect_common_length(b.manager, 5500);
    EXPECT_EQ(history_inside(b.manager, 18), (history{1, {}, 5500}));
    EXPECT_EQ(history_inside(b.manager, 19), (history{0, {{5000, 1}}, 5500}));
    // Its first level holds over the 2000 samples it lacks; the trigger edge
    // lies at 5000 as in group 0.
    EXPECT_EQ(history_inside(b.manager, 0), (history{0, {{5000, 1}}, 5500}));
    EXPECT_EQ(history_inside(b.manager, 1), (history{1, {}, 5500}));
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
}

// Aborted before any group saw the trigger: the first group to see it while
// its parse job finishes fixes the instant; a group that never does and
// holds less history than the others pads its front.
TEST(CaptureGroupsAbort, TheFirstGroupToSeeTheTriggerAfterAnAbortFixesTheInstant) {
    capture_bench b(36);
    b.capture.reset(10000, 1e-8, 1000);
    feed(b.capture, 0, {rec(0x1, 1), rec(0x0, 400)});  // group 0 (channels 18-35)
    b.capture.abort();
    EXPECT_TRUE(b.trigger_calls().empty());
    feed(b.capture, 1, {rec(0x1, 1), rec(0x3, 2000, true), rec(0x2, 1000)});  // group 1 (channels 0-17)
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{2000});
    feed(b.capture, 0, {rec(0x1, 100)});
    b.capture.trim();

    expect_common_length(b.manager, 3000);
    EXPECT_EQ(history_inside(b.manager, 0), (history{1, {}, 3000}));
    EXPECT_EQ(history_inside(b.manager, 1), (history{0, {{2000, 1}}, 3000}));
    // Group 0's 500 samples end at sample 3000.
    EXPECT_EQ(history_inside(b.manager, 18), (history{1, {{2900, 0}}, 3000}));
}

TEST(CaptureGroupsAbort, WithoutATriggerTheStoresStayEmpty) {
    capture_bench b(36);
    b.capture.reset(10000, 1e-8, 1000);
    feed(b.capture, 0, {rec(0x1, 1), rec(0x0, 400)});
    feed(b.capture, 1, {rec(0x1, 1), rec(0x3, 300)});
    b.capture.abort();
    b.capture.flush();
    b.capture.trim();
    EXPECT_TRUE(b.trigger_calls().empty());
    for (unsigned ch = 0; ch < 36; ++ch) EXPECT_TRUE(raw_records(b.manager, ch).empty()) << "channel " << ch;
}

}  // namespace
