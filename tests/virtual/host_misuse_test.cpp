// Host misuse that the stand-ins catch instead of crashing or opening the
// wrong device: a handle closed while a call on it runs, calls with closed
// handles, and a race on the process-wide D3XX device list.
//
// These tests misuse the stand-ins on purpose and check the record
// themselves, so they run on the plain scoped_bench: the checked bench of
// every other test would fail them for the very misuse they provoke.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "d3xx_host.h"
#include "orvel_virtual/bench.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"
#include "usb_host.h"

namespace {

using namespace orvel_virtual;
using namespace std::chrono_literals;
using test_support::eventually;
using vtest::d3xx;

// True when one line of the misuse log holds every part.
bool logged(const std::vector<std::string>& parts) {
    for (const auto& line : bench::get().misuse_log()) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

TEST(closed_in_flight, a_bridge_closed_under_a_waiting_read_is_recorded_and_the_read_fails) {
    scoped_bench bench;
    auto inst = bench->attach(make_serial(model_m, 11));
    FT_HANDLE h = d3xx().open(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(d3xx().set_timeout(h, 0x82, 0), FT_OK);  // waits for ever: only the close ends it
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(16);
        uint32_t n = 0;
        return d3xx().read(h, 0x82, buf.data(), 16, &n, 0);
    });
    ASSERT_TRUE(eventually([&] { return inst->bridge(1).counters().reads == 1; }));
    EXPECT_EQ(d3xx().close(h), FT_OK);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), FT_INVALID_HANDLE);

    EXPECT_EQ(bench->closed_in_flight(), 1u);
    EXPECT_EQ(bench->misuse().total(), 1u);
    EXPECT_TRUE(logged({"FT_Close on bridge 739160900002 of " + inst->serial(), "FT_ReadPipe"}));
    EXPECT_FALSE(inst->bridge(1).is_open());
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

TEST(closed_in_flight, a_bridge_write_under_way_when_its_handle_closes_fails_and_is_recorded) {
    scoped_bench bench;
    auto inst = bench->attach(make_serial(model_s, 12));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    inst->bridge(0).set_write_sink([&](std::span<const uint8_t>) {
        entered = true;
        released.wait();
    });
    FT_HANDLE h = d3xx().open(0);
    ASSERT_NE(h, nullptr);
    auto writer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> program{1, 2, 3, 4};
        uint32_t n = 0;
        return d3xx().write(h, 0x02, program.data(), 4, &n, 1000);
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_EQ(d3xx().close(h), FT_OK);
    release.set_value();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), FT_INVALID_HANDLE);
    EXPECT_EQ(bench->closed_in_flight(), 1u);
    EXPECT_TRUE(logged({"FT_Close on bridge 739160900001", "FT_WritePipe"}));
}

TEST(closed_in_flight, a_usb_handle_closed_under_an_out_transfer_is_recorded_and_the_transfer_fails) {
    scoped_bench bench;
    auto inst = bench->attach(make_serial(model_s, 13));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    inst->on(1, [&](instrument&, const frame&) {
        entered = true;
        released.wait();
    });
    vtest::usb_host host;
    libusb_device_handle* h = host.open(inst->serial());
    ASSERT_NE(h, nullptr);
    auto writer = std::async(std::launch::async, [&] { return vtest::write(h, vtest::make_frame(1, {1})); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    libusb_close(h);
    release.set_value();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bench->closed_in_flight(), 1u);
    EXPECT_TRUE(logged({"libusb_close on instrument " + inst->serial(), "libusb_bulk_transfer (OUT 0x04)"}));
    EXPECT_FALSE(inst->is_open());
    EXPECT_EQ(bench->resources().usb_handles, 0u);
}

TEST(used_after_close, calls_and_second_closes_with_closed_handles_are_recorded) {
    scoped_bench bench;
    auto inst = bench->attach(make_serial(model_s, 14));
    FT_HANDLE bridge = d3xx().open(0);
    ASSERT_NE(bridge, nullptr);
    ASSERT_EQ(d3xx().close(bridge), FT_OK);
    std::vector<uint8_t> buf(4);
    uint32_t n = 0;
    EXPECT_EQ(d3xx().read(bridge, 0x82, buf.data(), 4, &n, 10), FT_INVALID_HANDLE);
    EXPECT_EQ(d3xx().close(bridge), FT_INVALID_HANDLE);
    EXPECT_TRUE(logged({"FT_ReadPipe on bridge 739160900001", "after it was closed"}));
    EXPECT_TRUE(logged({"FT_Close on bridge 739160900001", "closed already"}));

    vtest::usb_host host;
    libusb_device_handle* h = host.open(inst->serial());
    ASSERT_NE(h, nullptr);
    libusb_close(h);
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {1})), LIBUSB_ERROR_INVALID_PARAM);
    libusb_close(h);
    EXPECT_TRUE(logged({"libusb_bulk_transfer (OUT 0x04) on instrument " + inst->serial(), "after it was closed"}));

    EXPECT_EQ(bench->misuse().used_after_close, 4u);
    EXPECT_EQ(bench->closed_in_flight(), 0u);

    // Handles that were never ours are refused without a record.
    EXPECT_EQ(d3xx().read(nullptr, 0x82, buf.data(), 4, &n, 10), FT_INVALID_HANDLE);
    EXPECT_EQ(bench->misuse().total(), 4u);
    bench->clear_misuse();
    EXPECT_TRUE(bench->misuse_log().empty());
}

// Runs `fn` on a thread of its own, to its end.
template <class Fn>
void on_other_thread(Fn fn) {
    std::thread(fn).join();
}

TEST(device_list, is_process_wide_so_an_open_after_another_threads_list_may_open_another_bridge) {
    scoped_bench bench;
    auto first = bench->attach(make_serial(model_s, 21));
    auto second = bench->attach(make_serial(model_s, 22));
    ASSERT_EQ(d3xx().list().size(), 2u);  // index 0: the first instrument's bridge
    first->unplug();
    on_other_thread([] { EXPECT_EQ(d3xx().list().size(), 1u); });  // index 0: the second's

    FT_HANDLE h = d3xx().open_listed(0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(second->bridge(0).is_open());  // the vendor library's answer: whatever index 0 is now
    EXPECT_EQ(bench->misuse().list_races, 1u);
    EXPECT_TRUE(logged({"FT_Create(index 0)", "named bridge 739160900001 of " + first->serial(),
                        "names bridge 739160900001 of " + second->serial()}));
    EXPECT_EQ(d3xx().close(h), FT_OK);
}

TEST(device_list, a_read_after_another_threads_list_is_recorded_and_stays_within_the_callers_count) {
    scoped_bench bench;
    bench->attach(make_serial(model_s, 23));
    uint32_t count = 0;
    ASSERT_EQ(d3xx().create_list(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    bench->attach(make_serial(model_m, 24));
    on_other_thread([] { EXPECT_EQ(d3xx().list().size(), 3u); });

    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    nodes[count].Flags = 0xC0FFEE;  // beyond what this thread was told
    uint32_t filled = count;
    EXPECT_EQ(d3xx().get_list(nodes.data(), &filled), FT_OK);
    EXPECT_EQ(filled, 1u);
    EXPECT_EQ(nodes[count].Flags, 0xC0FFEEu);
    EXPECT_EQ(bench->misuse().list_races, 1u);
    EXPECT_TRUE(logged({"FT_GetDeviceInfoList", "replaced by another thread"}));
}

TEST(device_list, lists_of_one_thread_or_under_one_lock_are_no_race) {
    test_support::checked_bench bench;  // expects no misuse at all
    auto inst = bench->attach(make_serial(model_m, 25));

    // Another thread listed, then this one listed again before opening.
    d3xx().list();
    on_other_thread([] { d3xx().list(); });
    FT_HANDLE h = d3xx().open(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d3xx().close(h), FT_OK);

    // A thread that opens by index without a list of its own uses the current one.
    on_other_thread([] {
        FT_HANDLE other = d3xx().open_listed(0);
        EXPECT_NE(other, nullptr);
        EXPECT_EQ(d3xx().close(other), FT_OK);
    });

    // Threads that hold one lock around list-then-open never race.
    std::mutex list_then_open;
    std::vector<std::thread> openers;
    for (uintptr_t g = 0; g < 2; ++g) {
        openers.emplace_back([&, g] {
            for (int i = 0; i < 50; ++i) {
                FT_HANDLE b = nullptr;
                {
                    std::lock_guard lock(list_then_open);
                    b = d3xx().open(g);
                }
                if (b) d3xx().close(b);
            }
        });
    }
    for (auto& t : openers) t.join();
    EXPECT_EQ(inst->bridge(0).counters().opens, 51u);
    EXPECT_EQ(inst->bridge(1).counters().opens, 51u);
}

// ORVEL_VIRTUAL_STRICT=1 (read when the bench is first used, here in the
// re-executed test program) makes misuse end the program, as a real library
// might, so that programs run through the wrapper cannot miss it.
TEST(strict_mode, misuse_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ORVEL_VIRTUAL_STRICT", "1", 1);
    EXPECT_DEATH(
        {
            scoped_bench bench;
            bench->attach(make_serial(model_s, 31));
            FT_HANDLE h = d3xx().open(0);
            d3xx().close(h);
            d3xx().close(h);
        },
        "host misuse: FT_Close on bridge 739160900001 of 7391601000031 .*closed already");
    unsetenv("ORVEL_VIRTUAL_STRICT");
}

}  // namespace
