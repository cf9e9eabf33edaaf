// Aborted captures: the groups that saw the trigger align on the earliest
// instant among them; the others, whose place on the instrument's timeline
// is unknown, write nothing and are marked uncaptured; trim() leaves every
// channel that holds data starting at the same instrument sample and ending
// at one length, as a capture of that length ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>

#include "capture_groups_fixture.h"

namespace {

using namespace stream_test;
using namespace std::chrono_literals;
using records = std::vector<std::pair<int64_t, uint8_t>>;

record rec(uint64_t value, uint32_t count, bool trig = false) { return {value, count, trig}; }

void feed(capture_t& c, uint8_t group, std::vector<record> records) {
    for (auto& r : records) c.append(r, group);
}

void expect_returns(std::future<void>& f, const char* what) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << what << " did not return";
    f.get();
}

// The channels [first, first + count) hold data, `length` samples each, and
// no record at or after it.
void expect_captured(const trs::manager& m, unsigned first, unsigned count, int64_t length) {
    for (unsigned ch = first; ch < first + count; ++ch) {
        EXPECT_FALSE(m.is_channel_uncaptured(ch)) << "channel " << ch;
        EXPECT_EQ(read_history(m, ch).length, length) << "channel " << ch;
        for (const auto& [sample, level] : raw_records(m, ch))
            EXPECT_LT(sample, length) << "channel " << ch << " holds a record at " << sample;
    }
}

// The channels [first, first + count) hold nothing and are marked uncaptured.
void expect_uncaptured(const trs::manager& m, unsigned first, unsigned count) {
    for (unsigned ch = first; ch < first + count; ++ch) {
        EXPECT_TRUE(m.is_channel_uncaptured(ch)) << "channel " << ch;
        EXPECT_TRUE(raw_records(m, ch).empty()) << "channel " << ch;
    }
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

    expect_captured(b.manager, 18, 36, 6000);
    // The trigger edge lies at sample 5000 in both groups that saw it; group
    // 1's fall at 6000 lies at the cut, outside the capture.
    EXPECT_EQ(raw_records(b.manager, 36), (records{{0, 1}}));
    EXPECT_EQ(raw_records(b.manager, 37), (records{{0, 0}, {5000, 1}}));
    EXPECT_EQ(raw_records(b.manager, 18), (records{{0, 0}, {5000, 1}}));
    EXPECT_EQ(raw_records(b.manager, 19), (records{{0, 1}}));
    // Where group 2's history lies is not known: it holds nothing.
    expect_uncaptured(b.manager, 0, 18);
    EXPECT_EQ(b.manager.available_samples_count(), 6000);
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
}

// The abort comes right after the first group reported its trigger: that
// group alone holds data, the others are uncaptured, whatever history they
// hold.
TEST(CaptureGroupsAbort, RightAfterTheFirstGroupReportsOnlyThatGroupHoldsData) {
    capture_bench b(54);
    b.capture.reset(1000, 1e-8, 5000);
    // Group 1 (channels 18-35) sees the trigger 800 samples in: bit 2 rises.
    auto group1 = std::async(std::launch::async, [&] {
        feed(b.capture, 1, {rec(0x0, 1), rec(0x1, 300), rec(0x5, 500, true)});
    });
    ASSERT_TRUE(b.wait_for_log("set trig instant for group:1 at 800"));
    b.capture.abort();
    expect_returns(group1, "group 1 after abort");
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{800});
    // The others finish their buffers without the trigger; group 1 gets 700
    // samples further, where bit 0 falls at 1200.
    feed(b.capture, 0, {rec(0x3, 1), rec(0x1, 4000)});
    feed(b.capture, 2, {rec(0x2, 1), rec(0x0, 900), rec(0x2, 2000)});
    feed(b.capture, 1, {rec(0x4, 400), rec(0x4, 300)});
    b.capture.flush();
    b.capture.trim();

    expect_captured(b.manager, 18, 18, 1500);
    EXPECT_EQ(raw_records(b.manager, 18), (records{{0, 0}, {300, 1}, {1200, 0}}));
    EXPECT_EQ(raw_records(b.manager, 20), (records{{0, 0}, {800, 1}}));
    expect_uncaptured(b.manager, 0, 18);
    expect_uncaptured(b.manager, 36, 18);
    EXPECT_EQ(b.manager.available_samples_count(), 1500);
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

    expect_captured(b.manager, 0, 36, 5500);
    EXPECT_EQ(read_history(b.manager, 18), (history{1, {}, 5500}));
    EXPECT_EQ(read_history(b.manager, 19), (history{0, {{5000, 1}}, 5500}));
    // Its first level holds over the 2000 samples it lacks; the trigger edge
    // lies at 5000 as in group 0.
    EXPECT_EQ(read_history(b.manager, 0), (history{0, {{5000, 1}}, 5500}));
    EXPECT_EQ(read_history(b.manager, 1), (history{1, {}, 5500}));
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
}

// Aborted before any group saw the trigger: the first group to see it while
// its parse job finishes fixes the instant; a group that never does holds
// nothing.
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

    expect_captured(b.manager, 0, 18, 3000);
    EXPECT_EQ(read_history(b.manager, 0), (history{1, {}, 3000}));
    EXPECT_EQ(read_history(b.manager, 1), (history{0, {{2000, 1}}, 3000}));
    expect_uncaptured(b.manager, 18, 18);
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
    expect_uncaptured(b.manager, 0, 36);
    EXPECT_EQ(b.manager.available_samples_count(), 0);
}

// A group counts as at its depth only once it has aligned and holds every
// sample up to it: with a depth of 1 and nothing wanted after the trigger, a
// group still needs its stream until the trigger sample itself is complete.
TEST(CaptureGroupsAbort, NoGroupIsAtItsDepthBeforeItHoldsTheTriggerSample) {
    capture_bench b(36);
    b.capture.reset(1, 1e-8, 0);
    EXPECT_FALSE(b.capture.at_depth(0));
    EXPECT_FALSE(b.capture.at_depth(1));
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1), rec(0x3, 5, true)}); });
    ASSERT_TRUE(b.wait_for_log("set trig instant for group:0 at 0"));
    EXPECT_FALSE(b.capture.at_depth(0)) << "reported, not yet aligned";
    feed(b.capture, 1, {rec(0x2, 1), rec(0x0, 5, true)});
    expect_returns(group0, "group 0");
    EXPECT_FALSE(b.capture.at_depth(0)) << "aligned, the trigger sample not yet complete";
    feed(b.capture, 0, {rec(0x1, 4)});
    feed(b.capture, 1, {rec(0x2, 2)});
    EXPECT_TRUE(b.capture.at_depth(0));
    EXPECT_TRUE(b.capture.at_depth(1));
    b.capture.flush();
    b.capture.trim();
    // One sample: the one at the trigger.
    expect_captured(b.manager, 0, 36, 1);
    EXPECT_EQ(raw_records(b.manager, 18), (records{{0, 1}}));
    EXPECT_EQ(raw_records(b.manager, 19), (records{{0, 1}}));
    EXPECT_EQ(raw_records(b.manager, 0), (records{{0, 0}}));
    EXPECT_EQ(raw_records(b.manager, 1), (records{{0, 0}}));
}

}  // namespace
