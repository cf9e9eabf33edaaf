// The communication's USB3 bridges: creation per channel group, reuse,
// recreation, missing bridges and the group accessor.
#include <atomic>
#include <thread>

#include "d3xx_override.h"
#include "fixture.h"
#include "hw/exception.h"
#include "support/error_code.h"

namespace transport_test {
namespace {

namespace ov = orvel_virtual;

uint64_t total_bridge_opens(const ov::instrument_ptr& inst) {
    uint64_t n = 0;
    for (std::size_t g = 0; g < inst->bridge_count(); ++g) n += inst->bridge(g).counters().opens;
    return n;
}

struct usb3_fixture {
    explicit usb3_fixture(uint16_t model = ov::model_l)
        : inst(bench->attach(ov::make_serial(model, 1))), bulk(drv), comm(bulk, log.fn) {}

    test_support::checked_bench bench;
    ov::instrument_ptr inst;
    log_sink log;
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk;
    heap<orvel::communication> comm;
};

TEST(usb3, create_opens_one_bridge_per_group_and_logs_each_step) {
    usb3_fixture f;
    ASSERT_EQ(f.comm->create_usb3(2), 0);
    EXPECT_EQ(f.comm->usb_groups_count(), 2u);
    EXPECT_TRUE(f.inst->bridge(0).is_open());
    EXPECT_TRUE(f.inst->bridge(1).is_open());
    EXPECT_FALSE(f.inst->bridge(2).is_open());
    EXPECT_EQ(f.comm->usb_group(0)->capacity(), 128'000'000u);
    const std::vector<std::string> expected{"creating USB3 interfaces, groups count=2",
                                            "Tryin USB buffer capacity reserve: 128.000000MB",
                                            "Openning Core 0",
                                            "Core 0 USB3 port open, handle ok?true",
                                            "Openning Core 1",
                                            "Core 1 USB3 port open, handle ok?true"};
    EXPECT_EQ(f.log.lines(), expected);
}

TEST(usb3, create_with_the_same_count_reuses_a_larger_count_recreates) {
    usb3_fixture f;
    ASSERT_EQ(f.comm->create_usb3(2), 0);
    const auto group0 = f.comm->usb_group(0);
    EXPECT_EQ(total_bridge_opens(f.inst), 2u);

    EXPECT_EQ(f.comm->create_usb3(2), 0);
    EXPECT_EQ(total_bridge_opens(f.inst), 2u);
    EXPECT_EQ(f.comm->usb_group(0), group0);

    ASSERT_EQ(f.comm->create_usb3(3), 0);
    EXPECT_EQ(total_bridge_opens(f.inst), 5u);
    EXPECT_NE(f.comm->usb_group(0), group0);
    for (std::size_t g = 0; g < 3; ++g) EXPECT_TRUE(f.inst->bridge(g).is_open()) << g;
    EXPECT_EQ(f.bench->resources().bridge_handles, 3u);
}

TEST(usb3, missing_bridges_fail_until_they_enumerate) {
    usb3_fixture f(ov::model_m);
    ov::bridge_faults late;
    late.missing_for_lists = 3;
    f.inst->bridge(1).set_faults(late);

    // Each open attempt builds one device list: group 0 succeeds at once,
    // group 1 misses with both library versions.
    EXPECT_EQ(f.comm->create_usb3(2), 2);
    EXPECT_TRUE(f.log.wait_for("Core 1 USB3 port open, handle ok?false"));
    // A failed creation is not reported as success by the next call.
    EXPECT_EQ(f.comm->create_usb3(2), 0);
    EXPECT_TRUE(f.inst->bridge(1).is_open());
    EXPECT_EQ(f.bench->resources().bridge_handles, 2u);
}

// A driver-version query that fails after the bridge was opened.
FT_STATUS failing_driver_version(FT_HANDLE, uint32_t*) { return FT_OTHER_ERROR; }

TEST(usb3, a_bridge_whose_open_fails_late_holds_no_handle_and_opens_again) {
    usb3_fixture f(ov::model_s);
    {
        FT_GetDriverVersion_t real = nullptr;
        const d3xx_override<FT_GetDriverVersion_t> failing(&d3xx::core::FT_GetDriverVersion, failing_driver_version,
                                                           real);
        EXPECT_EQ(f.comm->create_usb3(1), FT_OTHER_ERROR);
        EXPECT_TRUE(f.log.wait_for("Core 0 USB3 port open, handle ok?false"));
        EXPECT_FALSE(f.inst->bridge(0).is_open());
        EXPECT_EQ(f.bench->resources().bridge_handles, 0u);
    }
    // Not taken for open: the next creation opens the bridge again.
    const uint64_t opens = f.inst->bridge(0).counters().opens;
    EXPECT_EQ(f.comm->create_usb3(1), 0);
    EXPECT_EQ(f.inst->bridge(0).counters().opens, opens + 1);
    EXPECT_TRUE(f.inst->bridge(0).is_open());
}

// A device-list read that takes its time, as a preempted one would: another
// thread then has time to list in between.
FT_GetDeviceInfoList_t real_get_list = nullptr;
FT_STATUS slow_get_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count) {
    std::this_thread::sleep_for(1ms);
    return real_get_list(list, count);
}

TEST(usb3, bridges_opened_and_listed_from_several_threads_list_and_open_under_one_lock) {
    usb3_fixture f(ov::model_l);
    const d3xx_override<FT_GetDeviceInfoList_t> slow(&d3xx::core::FT_GetDeviceInfoList, slow_get_list, real_get_list);
    // The library's device list is one per process: a list built by one
    // thread between another thread's list and its open by index would make
    // that index name another bridge.
    std::atomic<bool> opening{true};
    auto open_close = [&](const char* serial) {
        for (int i = 0; i < 20; ++i) {
            d3xx::ft245 bridge;
            EXPECT_EQ(bridge.open(serial, orvel::communication::bridge_description), 0) << serial;
            bridge.close();
        }
    };
    std::thread a(open_close, "739160900001");
    std::thread b(open_close, "739160900003");
    std::thread lister([&] {
        while (opening) EXPECT_EQ(d3xx::ft245::list_devices("7391609", false).size(), 3u);
    });
    a.join();
    b.join();
    opening = false;
    lister.join();
    EXPECT_EQ(f.bench->misuse().list_races, 0u);
    EXPECT_EQ(f.bench->misuse().total(), 0u);
    EXPECT_EQ(f.bench->resources().bridge_handles, 0u);
}

TEST(usb3, no_bridge_at_all_returns_device_not_found) {
    test_support::checked_bench bench;
    log_sink log;
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk(drv);
    heap<orvel::communication> comm(bulk, log.fn);
    EXPECT_EQ(comm->create_usb3(1), 2);
    EXPECT_THROW(orvel::communication::throw_usb_err(comm->create_usb3(1)), d3xx::exception);
}

TEST(usb3, clear_closes_the_bridges_even_of_a_group_still_held) {
    usb3_fixture f(ov::model_s);
    f.inst->bridge(0).set_source(ov::counter_source());
    ASSERT_EQ(f.comm->create_usb3(1), 0);
    auto held = f.comm->usb_group(0);
    f.comm->clear_usb3();
    EXPECT_TRUE(f.log.wait_for("Clearing USB3 interfaces"));
    EXPECT_EQ(f.comm->usb_groups_count(), 0u);
    EXPECT_THROW(f.comm->usb_group(0), hw::exception);
    EXPECT_FALSE(f.inst->bridge(0).is_open());
    EXPECT_EQ(f.bench->resources().bridge_handles, 0u);
    // A reader that still holds its group fails cleanly instead of crashing.
    EXPECT_EQ(held->dump_to_buffer(16, 100), 3);
    EXPECT_TRUE(held->get_write_buffer().empty());
    // And the bridge can be opened again at once.
    EXPECT_EQ(f.comm->create_usb3(1), 0);
}

TEST(usb3, group_index_and_count_are_range_checked) {
    usb3_fixture f;
    ASSERT_EQ(f.comm->create_usb3(3), 0);
    EXPECT_NO_THROW(f.comm->usb_group(2));
    EXPECT_EQ(test_support::code_of([&] { f.comm->usb_group(3); }), hw::error_code::device_not_open);
    EXPECT_EQ(test_support::message_of([&] { f.comm->usb_group(3); }), "channel group 3 has no USB3 bridge (3 open)");
    EXPECT_EQ(test_support::code_of([&] { f.comm->create_usb3(4); }), hw::error_code::invalid_argument);
    EXPECT_EQ(f.comm->usb_groups_count(), 3u);  // untouched by the refused call
}

TEST(usb3, throw_usb_err_passes_success_and_throws_the_status) {
    EXPECT_NO_THROW(orvel::communication::throw_usb_err(0));
    try {
        orvel::communication::throw_usb_err(32, "bridge 739160900002: reading");
        FAIL() << "no exception";
    } catch (const d3xx::exception& e) {
        EXPECT_EQ(e.status(), 32);
        EXPECT_STREQ(e.what(), "FTDI-D3XX Error");
        EXPECT_EQ(e.message(), "bridge 739160900002: reading: D3XX status 32");
    }
}

}  // namespace
}  // namespace transport_test
