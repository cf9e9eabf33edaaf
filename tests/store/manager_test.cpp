#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "features/trs/manager.h"
#include "features/trs/resizer.h"
#include "helpers.h"
#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "support/eventually.h"

using test_support::eventually;
using trs_test::rec;
using trs_test::records;
using trs_test::walk;

namespace {

struct Manager : ::testing::Test {
    kor::semaphore data{0, 10};
    trs::manager m{4, data};
};

}  // namespace

TEST(ManagerConstruction, ChannelCountMustBe1To255) {
    kor::semaphore data;
    EXPECT_THROW(trs::manager(0, data), kor::contract_violation);
    EXPECT_THROW(trs::manager(256, data), kor::contract_violation);
    trs::manager big(255, data);
    EXPECT_EQ(big.channels_count(), 255u);
}

TEST_F(Manager, BadChannelsAreOutOfRange) {
    kor::undo_redo history;
    kor::semaphore changed;
    const std::function<void()> calls[] = {
        [&] { m.create_iterator(4); },
        [&] { m.create_builder(4); },
        [&] { m.create_bitsampler(4); },
        [&] { m.get_baud(4); },
        [&] { m.create_editor(4, history, changed); },
        [&] { m.is_channel_uncaptured(4); },
        [&] { m.set_channel_uncaptured(4, true); },
        [&] { m.clear(4); },
        [&] { m.init(1e-6, 4); },
        [&] {
            kor::unique_list<uint64_t> channels;
            channels.push_unique(1);
            channels.push_unique(9);
            m.create_bus_iterator(channels);
        },
    };
    for (const auto& call : calls) EXPECT_THROW(call(), std::out_of_range);
}

TEST_F(Manager, ZeroSamplingPeriodChangesNothing) {
    m.init(1e-6, trs::manager::all_channels);
    m.create_builder(2).append(50, 1);
    const uint64_t version = m.get_data_version();
    try {
        m.init(0.0, trs::manager::all_channels);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid sampling period");
    }
    EXPECT_EQ(m.get_sampling_period(), 1e-6);
    EXPECT_EQ(m.get_data_version(), version);
    EXPECT_EQ(m.maximum_samples_count(), 50);
}

TEST_F(Manager, SampleCountsAreMinimumAndMaximum) {
    auto builders = m.create_builders();
    ASSERT_EQ(builders.size(), 4u);
    builders[0].append(1000, 1);
    builders[1].append(400, 1);
    builders[2].append_idle(700, 0);
    builders[3].append(500, 0);
    EXPECT_EQ(m.available_samples_count(), 400);
    EXPECT_EQ(m.maximum_samples_count(), 1000);
}

TEST_F(Manager, ClearBumpsVersionAndResetsMarkersOnlyForAll) {
    m.create_builder(0).append(10, 1);
    m.create_builder(1).append(20, 1);
    m.append_marker(5, 1);
    m.append_marker(3, 1);
    m.append_marker(2, 0);
    EXPECT_EQ(m.markers(), (std::vector<trs::marker>{{5, 1}, {10, 0}}));

    const uint64_t v0 = m.get_data_version();
    m.clear(0);
    EXPECT_EQ(m.get_data_version(), v0 + 1);
    EXPECT_EQ(m.create_iterator(0).current_tr_is_not_last(), false);
    EXPECT_EQ(m.maximum_samples_count(), 20);
    EXPECT_EQ(m.markers().size(), 2u);

    m.clear(trs::manager::all_channels);
    EXPECT_EQ(m.get_data_version(), v0 + 2);
    EXPECT_EQ(m.maximum_samples_count(), 0);
    EXPECT_TRUE(m.markers().empty());
    EXPECT_EQ(m.marker_level(), 0);
    EXPECT_EQ(m.marker_time(), 0);
}

TEST_F(Manager, UncapturedFlags) {
    m.set_channel_uncaptured(3, true);
    EXPECT_TRUE(m.is_channel_uncaptured(3));
    EXPECT_FALSE(m.is_channel_uncaptured(2));
    m.clear(3);
    EXPECT_FALSE(m.is_channel_uncaptured(3));
}

TEST_F(Manager, WaitSamplesReleasesExactlyTheWaitersPresent) {
    std::atomic<int> released{0};
    std::thread w1([&] { released += m.wait_samples(kor::timeout::forever()) ? 1 : 0; });
    std::thread w2([&] { released += m.wait_samples(kor::timeout::forever()) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return m.waiters_count() == 2; }));
    const int32_t before = data.count();
    m.create_builder(1).append(100, 1);
    w1.join();
    w2.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_TRUE(eventually([&] { return data.count() == before + 1; })) << "the data semaphore is notified";
    // A waiter that comes after the change is not released by it.
    EXPECT_FALSE(m.wait_samples(kor::timeout(300)));
}

TEST_F(Manager, WaitSamplesSeesAClearWithUnchangedCounts) {
    std::atomic<bool> released{false};
    std::thread w([&] { released = m.wait_samples(kor::timeout(20000)); });
    ASSERT_TRUE(eventually([&] { return m.waiters_count() == 1; }));
    m.clear(trs::manager::all_channels);  // counts stay 0, the version moves
    w.join();
    EXPECT_TRUE(released.load());
}

TEST_F(Manager, ResizeKeepsTransitionsAndSetsLengths) {
    auto builders = m.create_builders();
    for (std::size_t ch = 0; ch < builders.size(); ++ch) {
        builders[ch].append(0, 0);
        for (int i = 1; i <= 600; ++i) builders[ch].append(int64_t(i) * int64_t(ch + 1) * 7, uint8_t(i & 1));
        builders[ch].append_idle(int64_t(600) * int64_t(ch + 1) * 7 + 3, 0);
    }
    std::vector<std::vector<rec>> before;
    for (std::size_t ch = 0; ch < 4; ++ch) {
        // The rebuilt channel starts with one record at sample 0 where the
        // original had the pair written by append(0, 0): the same level.
        auto r = records(walk(*builders[ch].store));
        ASSERT_EQ(r[0], (rec{0, 1}));
        ASSERT_EQ(r[1], (rec{0, 0}));
        r.erase(r.begin());
        before.push_back(r);
    }
    const int64_t n = 20000;  // after every record
    m.resize(n, true);
    for (std::size_t ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(builders[ch].store->samples_count(), n);
        EXPECT_EQ(records(walk(*builders[ch].store)), before[ch]);
        EXPECT_TRUE(m.is_channel_uncaptured(ch));
    }
    EXPECT_EQ(m.available_samples_count(), n);
}

// A cut ends the channel as a capture of that length ends it: its length is
// the new one, no record lies at or after it, and its last record carries
// the level that held at the last sample kept. A constant channel gains no
// change; an empty store, whose level nobody knows, stays empty.
TEST_F(Manager, ResizeEndsEveryChannelAsACaptureOfThatLength) {
    struct row {
        int64_t n;
        std::vector<rec> expected;  // channel 0: low from 0, high at 100, low at 150, high at 200
    };
    const row rows[] = {
        {120, {{0, 0}, {100, 1}}},            // high at 119: the record at 150 lies past the cut
        {150, {{0, 0}, {100, 1}}},            // a record exactly at the new length is past it
        {151, {{0, 0}, {100, 1}, {150, 0}}},  // the record at 150 is the last sample kept
        {180, {{0, 0}, {100, 1}, {150, 0}}},
        {250, {{0, 0}, {100, 1}, {150, 0}, {200, 1}}},  // extended: every record kept
        {0, {}},                                        // nothing kept: empty
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        m.clear(trs::manager::all_channels);
        const trs::builder b = m.create_builder(0);
        b.append_idle(0, 0);
        b.append(100, 1);
        b.append(150, 0);
        b.append(200, 1);
        b.append_idle(230, 1);
        const trs::builder constant = m.create_builder(1);
        constant.append_idle(0, 1);
        constant.append_idle(230, 1);
        const trs::builder empty = m.create_builder(2);
        m.create_builder(3).append_idle(0, 0);
        m.resize(r.n, false);

        EXPECT_EQ(records(walk(*b.store)), r.expected);
        EXPECT_EQ(b.store->samples_count(), r.n);
        if (!r.expected.empty()) {
            EXPECT_EQ(b.store->last_idle().level, r.expected.back().level);
        }
        EXPECT_EQ(records(walk(*constant.store)), (r.n == 0 ? std::vector<rec>{} : std::vector<rec>{{0, 1}}));
        EXPECT_EQ(constant.store->samples_count(), r.n);
        EXPECT_TRUE(empty.store->is_empty());
        EXPECT_EQ(empty.store->samples_count(), 0);
    }
}

// The stores of a channel group that never saw the trigger stay empty and
// are flagged uncaptured: they hold no data, and the samples every channel
// holds are counted over the others.
TEST_F(Manager, UncapturedEmptyChannelsAreLeftOutOfTheAvailableSamples) {
    auto builders = m.create_builders();
    builders[0].append_idle(0, 1);
    builders[0].append_idle(500, 1);
    builders[1].append_idle(0, 0);
    builders[1].append_idle(700, 0);
    EXPECT_EQ(m.available_samples_count(), 0) << "two stores are empty";
    m.set_channel_uncaptured(2, true);
    m.set_channel_uncaptured(3, true);
    EXPECT_EQ(m.available_samples_count(), 500);
    // Flagged but holding data (an output program drawn into it): counted.
    builders[3].append_idle(0, 0);
    builders[3].append_idle(300, 0);
    EXPECT_EQ(m.available_samples_count(), 300);
    m.clear(trs::manager::all_channels);
    for (std::size_t ch = 0; ch < 4; ++ch) m.set_channel_uncaptured(ch, true);
    EXPECT_EQ(m.available_samples_count(), 0) << "every store flagged and empty";
}

namespace {

// Stores and locks of `n` channels for a resizer of their own. Channel ch is
// low from 0, high from 100 * (ch + 1) and 1000 samples long.
struct channel_set {
    std::vector<trs::store> stores;
    std::unique_ptr<kor::mutex[]> locks;

    explicit channel_set(std::size_t n) : stores(n), locks(std::make_unique<kor::mutex[]>(n)) {
        for (std::size_t ch = 0; ch < n; ++ch) {
            stores[ch].append(0, 0);
            stores[ch].append(int64_t(100 * (ch + 1)), 1);
            stores[ch].append_idle(1000, 1);
        }
    }
    std::vector<trs::resizer::channel> channels() {
        std::vector<trs::resizer::channel> out;
        for (std::size_t ch = 0; ch < stores.size(); ++ch) out.push_back({&locks[ch], &stores[ch]});
        return out;
    }
    std::vector<std::vector<rec>> contents() const {
        std::vector<std::vector<rec>> out;
        for (const trs::store& s : stores) out.push_back(records(walk(s)));
        return out;
    }
};

constexpr std::size_t resized_channels = 7;
constexpr int64_t resized_length = 450;

// The channels of a channel_set rebuilt one after the other, on this thread.
std::vector<std::vector<rec>> resized_one_by_one() {
    channel_set c(resized_channels);
    trs::resizer r(c.channels(), 1);
    for (std::size_t ch = 0; ch < resized_channels; ++ch) r.resize_channel(ch, resized_length, true);
    return c.contents();
}

}  // namespace

TEST(Resizer, EveryPoolSizeGivesTheSameChannels) {
    const auto expected = resized_one_by_one();
    for (const std::size_t pool :
         {std::size_t(1), std::size_t(2), std::size_t(3), trs::resizer::default_pool_size(), std::size_t(9)}) {
        SCOPED_TRACE(pool);
        channel_set c(resized_channels);
        trs::resizer r(c.channels(), pool);
        r.resize(resized_length, true);
        EXPECT_EQ(c.contents(), expected);
        for (const trs::store& s : c.stores) {
            EXPECT_EQ(s.samples_count(), resized_length);
            EXPECT_TRUE(s.is_uncaptured());
        }
    }
}

// A worker that cannot be started ends the resize with that failure, after
// the workers already running are joined; every channel is left whole,
// rebuilt or as it was, and the next resize does the work.
TEST(Resizer, AFailedWorkerStartIsRethrownAfterTheOthersAreJoined) {
    const auto rebuilt = resized_one_by_one();
    // A pool of 3 is the calling thread and two started workers.
    for (const int failing_start : {1, 2}) {
        SCOPED_TRACE(failing_start);
        channel_set c(resized_channels);
        const auto before = c.contents();
        int starts = 0;
        trs::resizer r(c.channels(), 3, [&](std::function<void()> work) {
            if (++starts == failing_start)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(work));
        });
        try {
            r.resize(resized_length, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
            EXPECT_NE(std::string(e.what()).find("trs::resizer::resize to 450 samples: starting worker"),
                      std::string::npos)
                << e.what();
        }
        const auto after = c.contents();
        for (std::size_t ch = 0; ch < resized_channels; ++ch) {
            if (failing_start == 1) {
                EXPECT_EQ(after[ch], before[ch]) << "nothing started, nothing touched";
            }
            EXPECT_TRUE(after[ch] == before[ch] || after[ch] == rebuilt[ch]) << "channel " << ch;
        }
        r.resize(resized_length, true);
        EXPECT_EQ(c.contents(), rebuilt);
    }
}

TEST_F(Manager, ResizeRefusesNegativeLengths) { EXPECT_THROW(m.resize(-1, false), kor::contract_violation); }

TEST_F(Manager, AutoBaudPicksTheNearestStandardRate) {
    m.init(1e-6, trs::manager::all_channels);
    const trs::builder b = m.create_builder(0);
    // A UART-like line: idle high, pulses of 104 samples and longer, and a
    // glitch of 3 samples that is ignored.
    int64_t t = 1000;
    b.append(0, 1);
    for (int i = 0; i < 40; ++i) {
        b.append(t, uint8_t(i & 1));
        t += (i % 3 == 0) ? 104 : 208;
    }
    b.append(t, 0);
    b.append(t + 3, 1);
    const trs::auto_baud baud(*b.store, 1e-6);
    EXPECT_NEAR(baud.estimate(), 9615.38, 0.01);
    EXPECT_EQ(baud.baud(), 9600u);
    EXPECT_EQ(m.get_baud(0), 9600u);
    EXPECT_THROW(trs::auto_baud(*b.store, 0.0), std::runtime_error);
}

TEST(AutoBaud, PickTable) {
    const std::pair<double, uint32_t> rows[] = {
        {1.0, 1},       {109.9, 1},     {110.0, 110},       {200.0, 110},   {7200.0, 4800},
        {7201.0, 9600}, {9615.0, 9600}, {480000.0, 460800}, {1e6, 1000000}, {5e6, 1000000},
    };
    for (const auto& [b, rate] : rows) EXPECT_EQ(trs::auto_baud::pick(b), rate) << b;
}

TEST_F(Manager, BitsamplerReadsLevelsAtEvenSteps) {
    const trs::builder b = m.create_builder(0);
    b.append(10, 1);  // low before 10
    b.append(25, 0);
    b.append(40, 1);
    trs::bitsampler bits = m.create_bitsampler(0);
    bits.init(0, 5);
    std::vector<int> got;
    for (int i = 0; i < 11; ++i) got.push_back(bits.next());
    // samples 0 5 10 15 20 25 30 35 40 45 50
    EXPECT_EQ(got, (std::vector<int>{0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
    EXPECT_THROW(bits.init(0, 0), hw::exception);
    EXPECT_EQ(m.create_bitsamplers().size(), 4u);
}

TEST_F(Manager, EditorOverlaysWithUndoRedo) {
    const trs::builder b = m.create_builder(0);
    b.append(100, 1);  // low before 100, high after
    kor::undo_redo history;
    kor::semaphore changed{0, 100};
    trs::editor ed = m.create_editor(0, history, changed);
    EXPECT_EQ(ed.get_at_sample(50), 0);
    EXPECT_EQ(ed.get_at_sample(150), 1);

    ed.add_overlay_transition(120, 0);
    ed.add_history_point();
    EXPECT_EQ(ed.get_at_sample(119), 1);
    EXPECT_EQ(ed.get_at_sample(120), 0);
    ed.move_overlay_transition(120, 90);
    ed.add_history_point();
    ed.add_history_point();  // unchanged: not a new step
    EXPECT_EQ(ed.get_at_sample(95), 0);
    EXPECT_EQ(ed.get_at_sample(100), 1) << "a later background transition wins";
    EXPECT_THROW(ed.move_overlay_transition(7, 8), std::out_of_range);

    ASSERT_TRUE(ed.undo());
    EXPECT_EQ(ed.overlay(), (trs::editor::ovtrs{{120, 0}}));
    ASSERT_TRUE(ed.undo());
    EXPECT_TRUE(ed.overlay().empty());
    EXPECT_FALSE(ed.undo());
    ASSERT_TRUE(ed.redo());
    ASSERT_TRUE(ed.redo());
    EXPECT_EQ(ed.overlay(), (trs::editor::ovtrs{{90, 0}}));
    EXPECT_FALSE(ed.redo());
    EXPECT_GE(changed.count(), 4);

    // An edit after an undo drops the steps that could have been redone.
    ASSERT_TRUE(ed.undo());
    ed.add_overlay_transition(300, 1);
    ed.add_history_point();
    EXPECT_FALSE(ed.redo());
}

TEST(UndoRedo, SameOperationTwiceIsAContractFailure) {
    kor::undo_redo h;
    h.add({1, 0});
    EXPECT_THROW(h.add({1, 0}), kor::contract_violation);
}
