/*
 * Tests the kor_cpp threading helpers one by one: timeouts and their packed form, the counting
 * semaphore, sleep_unless, the bounded objqueue, progress, thread_exception, unique_list,
 * thread_pool and timed_mutex. In the blocking cases the waiter runs on a second thread and is
 * woken after a short sleep. A wake-up that never arrives therefore shows as a failed wait, or as
 * a hang where the wait is infinite.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kor_cpp/utils/msleep.h"
#include "kor_cpp/utils/objqueue.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_exception.h"
#include "kor_cpp/utils/thread_pool.h"
#include "kor_cpp/utils/timed_mutex.h"
#include "kor_cpp/utils/timeout.h"
#include "kor_cpp/utils/unique_list.h"

using namespace std::chrono_literals;

TEST(Timeout, InfiniteIsAllOnesWithFlagAndPacksIntoOneWord) {
    const kor::timeout t = kor::timeout::forever();
    EXPECT_TRUE(t.is_infinite());
    // The low 32 bits are the millisecond count, all ones, and bit 32 is the infinite flag.
    EXPECT_EQ(t.packed(), 0x1FFFFFFFFull);
    EXPECT_FALSE(kor::timeout(500).is_infinite());
    EXPECT_EQ(kor::timeout::from_packed(kor::timeout(500).packed()).ms, 500u);
}

TEST(Semaphore, ZeroWaitReflectsTheCount) {
    // The constructor takes the initial count and then the maximum. wait(0) takes a unit only if
    // one is there, without blocking.
    kor::semaphore empty(0, 1);
    EXPECT_FALSE(empty.wait(0));
    kor::semaphore one(1, 1);
    EXPECT_TRUE(one.wait(0));
    EXPECT_EQ(one.count(), 0);
    EXPECT_FALSE(one.wait(0));
}

TEST(Semaphore, NotifySaturatesAtTheMaximum) {
    kor::semaphore s(0, 1);
    s.notify();
    s.notify();
    // Three notifies with a maximum of 1 leave one unit, not three.
    s.notify();
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));

    kor::semaphore three(0, 3);
    for (int i = 0; i < 5; ++i) three.notify();
    EXPECT_EQ(three.count(), 3);
}

TEST(Semaphore, FiniteWaitTimesOutWithoutANotify) {
    kor::semaphore s(0, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait(30));
    // The wait must last the full 30 ms before it reports false.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Semaphore, WaitersWakeOnNotifyFromAnotherThread) {
    for (const kor::timeout t : {kor::timeout::forever(), kor::timeout(10000)}) {
        kor::semaphore s(0, 1);
        std::atomic<bool> woke{false};
        std::thread waiter([&] { woke = s.wait(t); });
        // The sleep lets the waiter block first, so notify has to wake a sleeping waiter.
        std::this_thread::sleep_for(10ms);
        s.notify();
        waiter.join();
        EXPECT_TRUE(woke);
        EXPECT_EQ(s.count(), 0);
    }
}

TEST(Semaphore, ClearDropsPendingCount) {
    kor::semaphore s(0, 1);
    s.notify();
    s.clear();
    EXPECT_FALSE(s.wait(0));
}

// The answer says whether the whole pause ran; a stop ends it at the next
// slice, not at the pause's end (a 10-minute pause here would hang the test).
TEST(SleepUnless, RunsTheWholePauseOrEndsAtTheFirstStop) {
    int asked = 0;
    EXPECT_TRUE(kor::sleep_unless(std::chrono::milliseconds(30), [&] { return ++asked, false; }));
    EXPECT_GE(asked, 2) << "asked before the slices and at the end";

    asked = 0;
    // The stop check answers true on its third ask, so the 10-minute pause ends there and
    // sleep_unless returns false.
    EXPECT_FALSE(kor::sleep_unless(std::chrono::minutes(10), [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);

    EXPECT_FALSE(kor::sleep_unless(std::chrono::milliseconds(0), [] { return true; })) << "asked even for no pause";
}

TEST(ObjQueue, KeepsOrderAndRefusesWhenFull) {
    kor::objqueue<std::vector<uint8_t>> q(2);
    EXPECT_TRUE(q.push({1}, 0));
    EXPECT_TRUE(q.push({2}, 0));
    // With both slots taken, push waits its 20 ms and gives up.
    EXPECT_FALSE(q.push({3}, 20));
    EXPECT_EQ(q.pop(0).value(), std::vector<uint8_t>{1});
    EXPECT_TRUE(q.push({4}, 0));
    EXPECT_EQ(q.pop(0).value(), std::vector<uint8_t>{2});
    EXPECT_EQ(q.pop(0).value(), std::vector<uint8_t>{4});
    EXPECT_FALSE(q.pop(0).has_value());
}

TEST(ObjQueue, ClearGivesSlotsBack) {
    kor::objqueue<int> q(2);
    q.push(1, 0);
    q.push(2, 0);
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.push(3, 0));
    EXPECT_TRUE(q.push(4, 0));
}

TEST(Progress, ClampsNotifiesOnlyOnChangeAndWakesWaiters) {
    kor::semaphore changed(0, 10);
    kor::progress<uint8_t, 100> p(&changed);
    EXPECT_TRUE(p.set(40));
    // set returns whether the value changed, so repeating 40 neither reports a change nor
    // notifies.
    EXPECT_FALSE(p.set(40));
    EXPECT_TRUE(p.set(250));
    EXPECT_EQ(p.get(), 100);
    // Three sets give two changes: 40, and 250 clamped to 100.
    EXPECT_EQ(changed.count(), 2);

    // wait_change returns true once the value differs from the one given, here when 100 becomes 7.
    std::thread waiter([&] { EXPECT_TRUE(p.wait_change(100, kor::timeout::forever())); });
    std::this_thread::sleep_for(5ms);
    p.set(7);
    waiter.join();
    // The value is still 7, so waiting for a change from 7 times out after 1 ms.
    EXPECT_FALSE(p.wait_change(7, 1));
}

TEST(ThreadException, CarriesAnExceptionAcrossThreads) {
    kor::thread_exception slot;
    EXPECT_NO_THROW(slot.rethrow_if_any());
    std::thread t([&] {
        try {
            throw std::out_of_range("x");
        } catch (...) {
            slot.capture_exception();
        }
    });
    t.join();
    EXPECT_THROW(slot.rethrow_if_any(), std::out_of_range);
    EXPECT_THROW(slot.rethrow_if_any(), std::out_of_range);  // reading does not clear
    slot.clear();
    EXPECT_NO_THROW(slot.rethrow_if_any());
}

TEST(UniqueList, IgnoresDuplicatesAndRemovesEqualValues) {
    kor::unique_list<std::string> l;
    EXPECT_TRUE(l.push_unique("a"));
    EXPECT_FALSE(l.push_unique("a"));
    EXPECT_TRUE(l.push_unique("b"));
    l.remove_unique("a");
    EXPECT_EQ(l.snapshot(), std::vector<std::string>{"b"});
}

TEST(ThreadPool, RunsEveryTaskAndKeepsExceptionsInFutures) {
    std::atomic<int> sum{0};
    kor::thread_pool pool(2);
    std::vector<std::future<void>> futures;
    for (int i = 1; i <= 100; ++i) futures.push_back(pool.submit([&, i] { sum += i; }));
    auto failing = pool.submit([]() -> int { throw std::runtime_error("job failed"); });
    pool.wait_for_tasks();
    EXPECT_EQ(sum, 5050);
    // The throwing task's exception is kept in its future and rethrown by get, and the pool still
    // runs later tasks.
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
}

TEST(ThreadPool, DestructionFinishesQueuedTasks) {
    std::atomic<int> done{0};
    {
        kor::thread_pool pool(1);
        for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done, 20);
}

TEST(TimedMutex, DeadlineLockFailsWhileHeldAndSucceedsAfterRelease) {
    kor::timed_mutex m;
    m.lock();
    std::atomic<bool> got{true};
    // The attempt runs on another thread because the main thread holds the lock.
    std::thread([&] { got = m.try_lock_for(20ms); }).join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(m.try_lock_until(std::chrono::steady_clock::now()));
    std::thread releaser([&] {
        std::this_thread::sleep_for(10ms);
        // The unlock comes from a thread other than the one that locked, which this mutex allows.
        m.unlock();
    });
    EXPECT_TRUE(m.try_lock_for(std::chrono::seconds(10)));
    releaser.join();
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}
