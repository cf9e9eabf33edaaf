// Capture groups: channel layout, trigger alignment, limits and hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "capture_fixture.h"
#include "kor_cpp/utils/contract.h"

namespace {

using namespace stream_test;
using namespace std::chrono_literals;

record rec(uint64_t value, uint32_t count, bool trig = false) { return {value, count, trig}; }

void feed(capture_t& c, uint8_t group, std::vector<record> records) {
    for (auto& r : records) c.append(r, group);
}

// Fails (instead of hanging) when the call on the other thread does not end.
void expect_returns(std::future<void>& f, const char* what) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << what << " did not return";
    f.get();
}

TEST(CaptureGroups, GroupZeroHoldsTheHighestChannels) {
    struct layout {
        uint64_t channels;
        std::vector<std::pair<unsigned, unsigned>> groups;  // first and last channel of each group
    };
    const std::vector<layout> cases = {
        {18, {{0, 17}}},
        {36, {{18, 35}, {0, 17}}},
        {54, {{36, 53}, {18, 35}, {0, 17}}},
    };
    for (const auto& c : cases) {
        capture_bench b(c.channels);
        ASSERT_EQ(b.capture.groups_count(), c.groups.size());
        for (uint8_t g = 0; g < c.groups.size(); ++g) {
            const auto& chs = b.capture.group(g).channels();
            ASSERT_EQ(chs.size(), 18u);
            for (unsigned j = 0; j < 18; ++j) {
                EXPECT_EQ(chs[j].ch_index, c.groups[g].first + j) << c.channels << " channels, group " << int(g);
                EXPECT_EQ(chs[j].bit, j);
            }
            EXPECT_EQ(chs.back().ch_index, c.groups[g].second);
        }
        EXPECT_EQ(b.log_lines().front(), "Trying to allocate capture groups with params 1000/10000 for group 0");
    }
    EXPECT_THROW(capture_bench(30), kor::contract_violation);
}

TEST(CaptureGroups, TriggerInTheFirstRecordIsInstantZero) {
    capture_bench b(18);
    b.capture.reset(1000, 1e-8, 500);
    feed(b.capture, 0, {rec(0x5, 3, true), rec(0x4, 10)});
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{0});
    EXPECT_TRUE(b.capture.ready());
    const auto log = b.log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "set trig instant for group:0 at 0"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "nearest trigger marker calculated as: 0"), log.end());
    b.capture.flush();
    // The trigger record is sample 0; the next record moves the time on by 10.
    EXPECT_EQ(read_history(b.manager, 0), (history{1, {{10, 0}}, 10}));
    EXPECT_EQ(read_history(b.manager, 2), (history{1, {}, 10}));
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 10);
}

// Two groups whose streams show the trigger 5000 and 5200 samples into their
// history: both start 5000 samples before the trigger.
TEST(CaptureGroups, GroupsAlignOnTheEarliestInstant) {
    capture_bench b(36);
    b.capture.reset(10000, 1e-8, 1000);
    // Group 0 (channels 18-35): bit 1 rises at the trigger, 5000 samples in.
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1), rec(0x3, 5000, true)}); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(group0.wait_for(0s), std::future_status::timeout) << "group 0 must wait for group 1";
    // Group 1 (channels 0-17): 200 samples more history; bit 1 rises 100
    // samples in, which lies inside the 200 samples to drop.
    feed(b.capture, 1, {rec(0x1, 1), rec(0x2, 100), rec(0x3, 5100, true)});
    expect_returns(group0, "group 0");
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{5000});
    const auto log = b.log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "set trig instant for group:0 at 5000"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "set trig instant for group:1 at 5200"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "nearest trigger marker calculated as: 5000"), log.end());

    // Post-trigger records up to the limit (10000 + 1000); a change at or
    // past it is outside the capture.
    feed(b.capture, 0, {rec(0x0, 2000), rec(0x1, 7000), rec(0x0, 5)});
    feed(b.capture, 1, {rec(0x7, 3000), rec(0x0, 3000)});
    b.capture.flush();
    EXPECT_EQ(read_history(b.manager, 18), (history{1, {{7000, 0}}, 11000}));
    EXPECT_EQ(read_history(b.manager, 19), (history{0, {{5000, 1}, {7000, 0}}, 11000}));
    // Group 1 starts with the value that held after its 200 dropped samples.
    EXPECT_EQ(read_history(b.manager, 0), (history{0, {{5000, 1}}, 11000}));
    EXPECT_EQ(read_history(b.manager, 1), (history{1, {}, 11000}));
    EXPECT_EQ(read_history(b.manager, 2), (history{0, {{8000, 1}}, 11000}));
    for (unsigned ch = 0; ch < 36; ++ch) EXPECT_EQ(read_history(b.manager, ch).length, 11000) << "channel " << ch;
    // Group 0 forwarded 9000 post-trigger samples before its limit, group 1 6000.
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 9000);
    EXPECT_EQ(b.capture.captured_post_trig_depth(1), 6000);
    EXPECT_EQ(b.capture.captured_post_trig_depth(), 6000);
}

TEST(CaptureGroups, AbortReleasesAWaitingGroup) {
    capture_bench b(36);
    b.capture.reset(100, 1e-8, 100);
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 50), rec(0x0, 10, true)}); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(group0.wait_for(0s), std::future_status::timeout);
    b.capture.abort();
    expect_returns(group0, "group 0 after abort");
    EXPECT_FALSE(b.capture.ready());
    EXPECT_TRUE(b.trigger_calls().empty());
    // A group that reports after the abort does not wait either.
    feed(b.capture, 1, {rec(0x1, 5, true)});
    EXPECT_TRUE(b.capture.ready());
}

// Records reach the stores in batches: a batch goes when it holds
// append_chunk_size records, when the group has not handed over for a while,
// or on flush.
TEST(CaptureGroups, BatchesReachTheStores) {
    capture_bench b(18);
    b.capture.reset(0, 1e-8, 1'000'000);
    auto& group = b.capture.group(0);
    feed(b.capture, 0, {rec(0x1, 1, true)});  // the trigger record starts the first batch
    const uint32_t chunk = capture_t::append_chunk_size;
    for (uint32_t i = 0; i + 2 < chunk; ++i) feed(b.capture, 0, {rec(i & 1, 2)});
    group.wait_idle();
    EXPECT_EQ(read_history(b.manager, 0).length, 0) << "a batch one record short waits";
    feed(b.capture, 0, {rec(1, 2)});
    group.wait_idle();
    EXPECT_EQ(read_history(b.manager, 0).length, 2 * int64_t{chunk - 1});

    for (int i = 0; i < 50; ++i) feed(b.capture, 0, {rec(i & 1, 3)});
    group.wait_idle();
    EXPECT_EQ(read_history(b.manager, 0).length, 2 * int64_t{chunk - 1});
    std::this_thread::sleep_for(3ms);
    b.capture.flush_outdated(1);
    group.wait_idle();
    EXPECT_EQ(read_history(b.manager, 0).length, 2 * int64_t{chunk - 1} + 150);
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 2 * int64_t{chunk - 1} + 150);

    feed(b.capture, 0, {rec(0, 4)});
    b.capture.flush();
    EXPECT_EQ(read_history(b.manager, 0).length, 2 * int64_t{chunk - 1} + 154);
}

TEST(CaptureGroups, TrimCutsEveryChannelToTheCommonLength) {
    capture_bench b(36);
    b.capture.reset(0, 1e-8, 100000);
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1, true)}); });
    feed(b.capture, 1, {rec(0x1, 1, true)});
    expect_returns(group0, "group 0");
    feed(b.capture, 0, {rec(0x0, 500), rec(0x3, 500)});
    feed(b.capture, 1, {rec(0x2, 100), rec(0x2, 200)});
    b.capture.flush();
    b.capture.trim();
    for (unsigned ch = 0; ch < 36; ++ch) EXPECT_EQ(read_history(b.manager, ch).length, 300) << "channel " << ch;
    // What lies inside the common length is kept (how the store closes a
    // history at its end is the store's business).
    const auto inside = [&](std::size_t ch) {
        history h = read_history(b.manager, ch);
        std::erase_if(h.changes, [&](const auto& change) { return change.first >= h.length; });
        return h;
    };
    EXPECT_EQ(inside(18), (history{1, {}, 300}));
    EXPECT_EQ(inside(19), (history{0, {}, 300}));
    EXPECT_EQ(inside(0), (history{1, {{100, 0}}, 300}));
    EXPECT_EQ(inside(1), (history{0, {{100, 1}}, 300}));
}

TEST(CaptureGroups, ResetStartsAFreshCapture) {
    capture_bench b(18);
    b.capture.reset(10, 1e-8, 10);
    feed(b.capture, 0, {rec(0x1, 5, true), rec(0x0, 5)});
    b.capture.flush();
    b.capture.reset(10, 2e-8, 10);
    EXPECT_FALSE(b.capture.ready());
    EXPECT_EQ(b.capture.captured_post_trig_depth(), 0);
    EXPECT_EQ(b.manager.get_sampling_period(), 2e-8);
    EXPECT_EQ(read_history(b.manager, 0), (history{0, {}, 0}));
    feed(b.capture, 0, {rec(0x2, 3, true)});
    b.capture.flush();
    EXPECT_EQ(read_history(b.manager, 1), (history{1, {}, 0}));
    EXPECT_THROW(feed(b.capture, 1, {rec(0, 1)}), std::out_of_range);
}

}  // namespace
