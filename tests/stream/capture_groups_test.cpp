// Capture groups: channel layout, trigger alignment, limits and hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "capture_groups_fixture.h"
#include "hw/exception.h"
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

// What a group still takes before its depth, which the capture procedure
// sizes its reads by: unknown before the trigger, then the limit less the
// samples replayed and forwarded, never below 0. The post-trigger depth
// leaves the replayed history out.
TEST(CaptureGroups, SamplesToDepthCountsFromTheReplayedHistoryOn) {
    capture_bench b(18);
    b.capture.reset(1000, 1e-8, 500);
    feed(b.capture, 0, {rec(0x1, 300)});
    EXPECT_EQ(b.capture.samples_to_depth(0), -1);
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 0);
    // 200 samples of history before the trigger record are replayed.
    feed(b.capture, 0, {rec(0x0, 200, true)});
    EXPECT_EQ(b.capture.samples_to_depth(0), 1300);
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 0);
    feed(b.capture, 0, {rec(0x1, 1000)});
    EXPECT_EQ(b.capture.samples_to_depth(0), 300);
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 1000);
    feed(b.capture, 0, {rec(0x0, 400)});
    EXPECT_EQ(b.capture.samples_to_depth(0), 0);
    EXPECT_TRUE(b.capture.at_depth(0));
    EXPECT_EQ(b.capture.captured_post_trig_depth(0), 1400);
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
    // The instant of the only group that saw the trigger is the capture's.
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{10});
    // A group that reports after the abort does not wait either.
    feed(b.capture, 1, {rec(0x1, 5, true)});
    EXPECT_TRUE(b.capture.ready());
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{10});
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
    EXPECT_EQ(b.manager.available_samples_count(), 300);
    // Each channel ends as a capture of 300 samples ends: what lies before
    // the cut, no record at or after it, the level of sample 299 last. Group
    // 0's change at 500 is not pulled back to the cut.
    using records = std::vector<std::pair<int64_t, uint8_t>>;
    EXPECT_EQ(raw_records(b.manager, 18), (records{{0, 1}}));
    EXPECT_EQ(raw_records(b.manager, 19), (records{{0, 0}}));
    EXPECT_EQ(raw_records(b.manager, 0), (records{{0, 1}, {100, 0}}));
    EXPECT_EQ(raw_records(b.manager, 1), (records{{0, 0}, {100, 1}}));
    for (unsigned ch = 0; ch < 36; ++ch) EXPECT_FALSE(b.manager.is_channel_uncaptured(ch)) << "channel " << ch;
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

// A reset leaves the stores empty until data comes; the first data gives
// each channel one record at sample 0 with its true level.
TEST(CaptureGroups, ResetLeavesEmptyStoresUntilData) {
    capture_bench b(18);
    b.capture.reset(10, 1e-8, 10);
    feed(b.capture, 0, {rec(0x3, 5, true), rec(0x0, 5)});
    b.capture.flush();
    b.capture.reset(10, 1e-8, 100);
    for (unsigned ch = 0; ch < 18; ++ch) {
        EXPECT_TRUE(raw_records(b.manager, ch).empty()) << "channel " << ch;
        auto it = b.manager.create_iterator(ch);
        it.restart(0, 10.0, 0);
        EXPECT_EQ(it.next().level, trs::level_none) << "channel " << ch;
    }
    // Channel 0 is high from sample 0 and falls at 7; channel 1 stays low.
    feed(b.capture, 0, {rec(0x1, 3, true), rec(0x0, 7)});
    b.capture.flush();
    using records = std::vector<std::pair<int64_t, uint8_t>>;
    EXPECT_EQ(raw_records(b.manager, 0), (records{{0, 1}, {7, 0}}));
    EXPECT_EQ(raw_records(b.manager, 1), (records{{0, 0}}));
}

// The pre-trigger history is a ring of watermark - 1 records: what becomes
// sample 0 is the record at which the history reaches the pre-trigger depth,
// or the oldest record the ring still holds.
TEST(CaptureGroups, PreTriggerHistoryKeepsTheNewestRecords) {
    struct ring_case {
        uint64_t watermark;
        int64_t pre_depth;
        uint32_t records;  // before and with the trigger record
        uint32_t first;    // the record that becomes sample 0
    };
    const std::vector<ring_case> cases = {
        {1000, 100, 500, 400},  // the depth is reached well inside the ring
        {150, 1000, 149, 0},    // the ring holds every record
        {150, 1000, 150, 1},    // one record more than it holds: the oldest goes
        {101, 1000, 500, 400},  // wrapped several times: the newest 100 remain
        {150, 100, 1000, 900},  // wrapped, and the depth is reached inside it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("watermark " + std::to_string(c.watermark) + ", pre-trigger depth " + std::to_string(c.pre_depth) +
                     ", " + std::to_string(c.records) + " records");
        capture_bench b(18, c.watermark);
        b.capture.reset(c.pre_depth, 1e-8, 1000);
        // Record k carries the value k and lasts one sample; the last one is the trigger.
        for (uint32_t k = 0; k < c.records; ++k) feed(b.capture, 0, {rec(k, 1, k + 1 == c.records)});
        feed(b.capture, 0, {rec(0, 10)});
        b.capture.flush();
        const int64_t instant = c.records - 1 - c.first;
        EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{instant});
        std::vector<history> channels;
        for (unsigned ch = 0; ch < 18; ++ch) channels.push_back(read_history(b.manager, ch));
        const auto value_at = [&](int64_t sample) {
            uint32_t value = 0;
            for (unsigned ch = 0; ch < 18; ++ch) {
                uint8_t level = channels[ch].initial;
                for (const auto& [at, l] : channels[ch].changes)
                    if (at <= sample) level = l;
                value |= uint32_t{level} << ch;
            }
            return value;
        };
        for (int64_t s = 0; s <= instant; ++s) ASSERT_EQ(value_at(s), c.first + s) << "sample " << s;
        EXPECT_EQ(value_at(instant + 10), 0u);
        EXPECT_EQ(channels[0].length, instant + 10);
    }
}

// A quiet group's history can be one long idle run: the pre-trigger part
// still reaches just below the depth, sample 0 falling inside the run with
// the value that held there.
TEST(CaptureGroups, AnIdleRunBeforeTheTriggerStillFillsThePreTriggerPart) {
    capture_bench b(18);
    b.capture.reset(1000, 1e-8, 500);
    // Channel 0 high from the start, 7000 unchanged samples, then channel 1
    // rises: the trigger.
    feed(b.capture, 0, {rec(0x1, 7), rec(0x1, 7000), rec(0x3, 3, true), rec(0x0, 10)});
    b.capture.flush();
    EXPECT_EQ(b.trigger_calls(), std::vector<int64_t>{999});
    EXPECT_EQ(read_history(b.manager, 0), (history{1, {{1009, 0}}, 1009}));
    EXPECT_EQ(read_history(b.manager, 1), (history{0, {{999, 1}, {1009, 0}}, 1009}));
}

// A batch the stores refuse is not lost silently: the first failure of the
// capture is kept, naming the group, until the next reset.
TEST(CaptureGroups, AFailedBatchIsKeptForTheCapture) {
    capture_bench b(36);
    b.capture.reset(0, 1e-8, 1000);
    EXPECT_FALSE(b.capture.batch_failure());
    // Another writer has taken channel 3 (group 1) past sample 0.
    b.manager.create_builder(3).append(500, 1);
    auto group0 = std::async(std::launch::async, [&] { feed(b.capture, 0, {rec(0x1, 1, true)}); });
    feed(b.capture, 1, {rec(0x1, 1, true), rec(0x0, 10)});
    expect_returns(group0, "group 0");
    b.capture.flush();
    const std::exception_ptr failure = b.capture.batch_failure();
    ASSERT_TRUE(failure);
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const hw::exception& e) {
        EXPECT_EQ(e.code(), hw::unknown);
        message = e.message();
    }
    EXPECT_EQ(message.rfind("capture group 1: writing 2 records to the stores failed: contract failed", 0), 0u)
        << message;
    const auto log = b.log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), message), log.end());
    // Group 0 is written as usual; a later failure does not replace the first.
    EXPECT_EQ(read_history(b.manager, 18), (history{1, {}, 0}));
    feed(b.capture, 1, {rec(0x1, 10)});
    b.capture.flush();
    EXPECT_TRUE(b.capture.batch_failure() == failure);
    b.capture.reset(0, 1e-8, 1000);
    EXPECT_FALSE(b.capture.batch_failure());
}

}  // namespace
