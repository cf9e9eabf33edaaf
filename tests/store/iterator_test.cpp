#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "features/trs/bus_iterator.h"
#include "features/trs/iterator.h"
#include "features/trs/store.h"
#include "helpers.h"
#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"

using trs_test::rec;
using trs_test::records;
using trs_test::walk;
using trs_test::walk_back;

TEST(Iterator, EmptyStoreReportsNoTransition) {
    trs::store s;
    trs::iterator it(s);
    it.restart(0, 10.0, 0);
    const trs::transition none{trs::level_none, 0, true, true};
    EXPECT_EQ(it.next(), none);
    EXPECT_EQ(it.prev(), none);
    EXPECT_FALSE(it.current_tr_is_not_last());
}

TEST(Iterator, SingleAppendSeeksTheLaterRecord) {
    trs::store s;
    s.append(0, 0);
    trs::iterator it(s);
    it.restart(0, 10.0, 0);
    const trs::transition expected{0, 0, false, true};
    EXPECT_EQ(it.next(), expected);
    EXPECT_EQ(it.next(), expected);
    EXPECT_EQ(it.next(), expected);
}

TEST(Iterator, StopsAtBothEnds) {
    trs::store s;
    for (int i = 1; i <= 5; ++i) s.append(i * 100, uint8_t(i & 1));
    trs::iterator it(s);
    it.restart(0, 10.0, 0);
    std::vector<int64_t> seen;
    trs::transition t;
    do {
        t = it.next();
        seen.push_back(t.sample);
    } while (!t.last);
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 100, 200, 300, 400, 500}));
    EXPECT_EQ(it.next(), (trs::transition{1, 500, false, true}));
    EXPECT_FALSE(it.current_tr_is_not_last());
    for (int i = 4; i >= 1; --i) EXPECT_EQ(it.prev().sample, i * 100);
    EXPECT_EQ(it.prev(), (trs::transition{0, 0, true, false}));
    EXPECT_EQ(it.prev(), (trs::transition{0, 0, true, false}));
    EXPECT_TRUE(it.current_tr_is_not_last());
    EXPECT_EQ(it.next().sample, 100);
}

TEST(Iterator, DecrementAtFirstSliceThrows) {
    trs::store s;
    s.append(10, 1);
    trs::iterator it(s);
    it.locate(0);
    try {
        it.decrement();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't decrement, already at first slice");
    }
}

TEST(Iterator, PositioningPastTheEndThrows) {
    trs::store s;
    s.append(10, 1);
    trs::iterator it(s);
    it.locate(2);
    kor::lock_guard lock(it.step_lock());
    EXPECT_THROW(it.load(), std::out_of_range);
    EXPECT_THROW(it.locate(-1), std::out_of_range);
}

TEST(Iterator, CurrentTrIsNotLastSeeksWhenPending) {
    trs::store s;
    s.append(10, 1);
    s.append(20, 0);
    trs::iterator it(s);
    it.restart(15, 10.0, 0);
    EXPECT_FALSE(it.current_tr_is_not_last()) << "the seek lands on the last record";
    EXPECT_EQ(it.current().sample, 20);
    it.restart(0, 10.0, 0);
    EXPECT_TRUE(it.current_tr_is_not_last());
    EXPECT_EQ(it.current().sample, 0);
}

// Random stores (fixed seed) of various gaps, with runs of equal samples and
// records that straddle chunks: forward and backward walks give the records
// written, and seeks agree with a brute-force search.
TEST(Iterator, RandomStoresAgainstBruteForce) {
    std::mt19937_64 rng(20240611);
    const int64_t max_gaps[] = {2, 64, 5000, 1 << 20, int64_t(1) << 40};
    for (const int64_t max_gap : max_gaps) {
        SCOPED_TRACE(max_gap);
        trs::store s;
        std::vector<rec> expected;
        int64_t sample = int64_t(rng() % 3);
        uint8_t level = uint8_t(rng() & 1);
        expected.push_back({0, uint8_t(!level)});
        const int n = 20000 + int(rng() % 5000);
        for (int i = 0; i < n; ++i) {
            s.append(sample, level);
            expected.push_back({sample, level});
            sample += int64_t(rng() % uint64_t(max_gap));  // gaps of 0 give equal samples
            level ^= 1;
        }
        ASSERT_EQ(records(walk(s)), expected);
        auto back = records(walk_back(s));
        std::reverse(back.begin(), back.end());
        ASSERT_EQ(back, expected);

        trs::iterator it(s);
        for (int probe = 0; probe < 300; ++probe) {
            const int64_t target = int64_t(rng() % uint64_t(sample + 10)) - 5;
            // load_at: the last record at or before the target, else the first.
            auto after = std::upper_bound(expected.begin(), expected.end(), target,
                                          [](int64_t t, const rec& r) { return t < r.sample; });
            const rec at_or_before = after == expected.begin() ? expected.front() : *(after - 1);
            {
                kor::lock_guard lock(it.step_lock());
                it.load_at(target, 0, s.get_slices_count());
            }
            ASSERT_EQ((rec{it.sample(), it.level()}), at_or_before) << "target " << target;
            // restart + next: the first record at or after the target, else the last.
            auto first_at = std::lower_bound(expected.begin(), expected.end(), target,
                                             [](const rec& r, int64_t t) { return r.sample < t; });
            if (target >= 0) {
                // Equal samples: the seek lands on the last of the run.
                if (first_at != expected.end() && first_at->sample == at_or_before.sample) first_at = after - 1;
                const rec want = first_at == expected.end() ? expected.back() : *first_at;
                it.restart(target, 10.0, 0);
                const trs::transition t = it.next();
                ASSERT_EQ((rec{t.sample, t.level}), want) << "target " << target;
            }
        }
    }
}

TEST(Iterator, CopiesStepIndependently) {
    trs::store s;
    for (int i = 1; i <= 10; ++i) s.append(i, uint8_t(i & 1));
    trs::iterator a(s);
    a.restart(0, 10.0, 0);
    a.next();
    a.next();
    trs::iterator b = a;
    EXPECT_EQ(a.next().sample, 2);
    EXPECT_EQ(b.next().sample, 2);
    EXPECT_EQ(b.next().sample, 3);
    EXPECT_EQ(a.current().sample, 2);
}

TEST(Iterator, BurstsFoldCloseTransitions) {
    trs::store s;
    s.append(10, 1);
    s.append(100, 0);
    s.append(101, 1);
    s.append(102, 0);
    s.append(200, 1);
    trs::iterator it(s);
    it.restart(0, 1.0, 0);  // minimum gap 3 samples
    std::vector<rec> seen;
    trs::transition t;
    do {
        t = it.next();
        seen.push_back({t.sample, t.level});
    } while (!t.last);
    EXPECT_EQ(seen, (std::vector<rec>{{0, 0}, {10, 1}, {100, trs::level_burst}, {102, 0}, {200, 1}}));

    std::vector<rec> back;
    do {
        t = it.prev();
        back.push_back({t.sample, t.level});
    } while (!t.first);
    EXPECT_EQ(back, (std::vector<rec>{{102, trs::level_burst}, {100, 0}, {10, 1}, {0, 0}}));
}

TEST(Iterator, BadResolutionIsRefused) {
    trs::store s;
    trs::iterator it(s);
    EXPECT_THROW(it.restart(0, 0.0, 0), hw::exception);
    EXPECT_THROW(it.restart(0, -1.0, 0), hw::exception);
}

// A reader steps, seeks and steps back while a writer appends multi-slice
// records, one by one or in runs, and clears the store now and then. Every
// record the writer makes has sample k * gap and level k & 1; a torn record
// would break that.
TEST(Iterator, ReaderNeverSeesTornRecords) {
    constexpr int64_t gap = 4099;  // three slices per record
    constexpr int64_t wanted_checks = 50000;
    constexpr int64_t records_per_round = 15000;
    for (const int64_t run : {int64_t{1}, int64_t{37}}) {
        SCOPED_TRACE(run == 1 ? "single appends" : "runs of 37");
        trs::store s;
        std::atomic<bool> done{false};
        std::atomic<int64_t> checked{0};
        // The writer goes on until the reader has checked enough records, so
        // both really overlap (the round limit only guards against a hang).
        std::thread writer([&] {
            std::vector<trs::change> changes;
            for (int round = 0; !done && (round < 4 || (checked.load() < wanted_checks && round < 100000)); ++round) {
                for (int64_t k = 1; k <= records_per_round; k += run) {
                    if (run == 1) {
                        s.append(k * gap, uint8_t(k & 1));
                        continue;
                    }
                    changes.clear();
                    for (int64_t j = k; j < k + run && j <= records_per_round; ++j)
                        changes.push_back({j * gap, uint8_t(j & 1)});
                    s.append(changes);
                }
                s.clear();
            }
            done = true;
        });
        trs::iterator it(s);
        std::mt19937 rng(7);
        auto check = [&](const trs::transition& t) {
            if (t.level > 1) return;
            ASSERT_EQ(t.sample % gap, 0) << t.sample;
            ASSERT_EQ(t.level, (t.sample / gap) & 1) << t.sample;
            ++checked;
        };
        while (!done) {
            // Seeks often pass the end and decode the record being written.
            it.restart(int64_t(rng() % 20000) * gap, 10.0, 0);
            for (int i = 0; i < 200; ++i) check(it.next());
            for (int i = 0; i < 50; ++i) check(it.prev());
            if (HasFatalFailure()) break;
        }
        done = true;
        writer.join();
        EXPECT_GE(checked.load(), wanted_checks);
        if (HasFatalFailure()) return;
    }
}

TEST(BusIterator, BitsAreSetForLevelZero) {
    trs::store a, b, c;
    for (trs::store* s : {&a, &b, &c}) s->append(0, 0);
    trs::bus_iterator bus({&a, &b, &c});
    bus.restart();
    const trs::bus_transition t = bus.next();
    EXPECT_EQ(t.bits[0], 0b111u);
    EXPECT_EQ(t.bits[1], 0u);
    EXPECT_EQ(t.sample, 0);
    EXPECT_TRUE(t.last);
}

TEST(BusIterator, WordGivesTheLevelsHeldAtEachStep) {
    // a: low, high at 10, low at 30. b: high, low at 20.
    trs::store a, b;
    a.append(0, 0);
    a.append(10, 1);
    a.append(30, 0);
    b.append(0, 1);
    b.append(20, 0);
    trs::bus_iterator bus({&a, &b});
    bus.restart();
    // Each channel is stepped to its first record after the step's sample;
    // bit i is set when that record goes to 0, i.e. when the channel is high
    // at the step's sample.
    trs::bus_transition t = bus.next();
    EXPECT_EQ(t.sample, 0);
    EXPECT_EQ(t.bits[0], 0b10u) << "a low, b high at 0";
    EXPECT_FALSE(t.last);
    t = bus.next();
    EXPECT_EQ(t.sample, 10);
    EXPECT_EQ(t.bits[0], 0b11u) << "both high at 10";
    int steps = 0;
    while (!t.last && steps++ < 10) t = bus.next();
    EXPECT_TRUE(t.last);
    EXPECT_FALSE(bus.current_tr_is_not_last());
}

TEST(BusIterator, PrevIsNotSupported) {
    trs::store a;
    trs::bus_iterator bus({&a});
    EXPECT_THROW(bus.prev(), kor::contract_violation);
    EXPECT_THROW(bus.last_idle(), kor::contract_violation);
}
