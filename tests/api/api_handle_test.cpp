// The handle, discovery and open through the exported C interface only, on
// the virtual instrument.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "support/api_settings.h"

namespace {

// Only the model numbers 7001, 7002 and 7003 get a handle; any other value, below, inside the gap
// or above, is refused with INVALID_ARGUMENT and leaves the caller's pointer exactly as it was
// passed.
TEST(ApiHandle, ModelsOutsideTheFamilyAreRefusedAndTheHandleUntouched) {
    for (int32_t model : {7001, 7002, 7003}) {
        void* h = nullptr;
        ASSERT_EQ(orvelapi_create_new_handle(&h, orvelapi_model_t(model)), OK) << model;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(orvelapi_free(h), OK);
    }
    for (int32_t model : {0, 7000, 7004, 12345, -1}) {
        // A non-null sentinel, so the check after the call can tell a refused create that wrote
        // nothing from one that wrote null or a new handle.
        void* h = reinterpret_cast<void*>(0x1234);
        orvelapi_model_t raw;
        // Copies the int's bytes straight into the enum-typed variable, so values such as -1 and
        // 12345 reach the library as raw numbers without any conversion.
        std::memcpy(&raw, &model, sizeof raw);
        EXPECT_EQ(orvelapi_create_new_handle(&h, raw), INVALID_ARGUMENT) << model;
        EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
    }
    // A null out-pointer is refused, while freeing a null handle is accepted as a no-op that
    // returns OK.
    EXPECT_EQ(orvelapi_create_new_handle(nullptr, ORVEL_S), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_free(nullptr), OK);
}

// Each getter is called twice while the table is built, once with a null handle and once with a
// live handle but a null output; both results must be INVALID_ARGUMENT.
TEST(ApiHandle, NullHandlesAndOutputsAreRefusedWithoutTouchingAnything) {
    api_test::handle h(ORVEL_S);
    bool b;
    uint8_t u8;
    uint16_t u16;
    uint64_t u64;
    int64_t i64;
    orvelapi_trs_t t;
    orvelapi_descriptor_t d{};
    char text[16];
    struct call {
        const char* name;
        // The codes returned by the two calls, stored so the loop below can check them together
        // under the call's name.
        ihwapi_err_code_t null_handle, null_output;
    };
    const call calls[] = {
        {"ready", orvelapi_get_ready_flag(nullptr, &b), orvelapi_get_ready_flag(h, nullptr)},
        {"open flag", orvelapi_get_device_open_flag(nullptr, &b), orvelapi_get_device_open_flag(h, nullptr)},
        {"count", orvelapi_get_devices_count(nullptr, &u16), orvelapi_get_devices_count(h, nullptr)},
        {"descriptor", orvelapi_get_device_descriptor(nullptr, 0, &d), orvelapi_get_device_descriptor(h, 0, nullptr)},
        {"location", orvelapi_get_device_location(nullptr, 0, text, sizeof text),
         orvelapi_get_device_location(h, 0, nullptr, sizeof text)},
        {"mcu major", orvelapi_get_mcu_version_major(nullptr, &u8), orvelapi_get_mcu_version_major(h, nullptr)},
        {"fpga minor", orvelapi_get_fpga_version_minor(nullptr, &u8), orvelapi_get_fpga_version_minor(h, nullptr)},
        {"triggered", orvelapi_get_triggered_flag(nullptr, &b), orvelapi_get_triggered_flag(h, nullptr)},
        {"config done", orvelapi_get_config_done_flag(nullptr, &b), orvelapi_get_config_done_flag(h, nullptr)},
        {"capture done", orvelapi_get_capture_done_flag(nullptr, &b), orvelapi_get_capture_done_flag(h, nullptr)},
        {"samples", orvelapi_get_available_samples(nullptr, &u64, &u64),
         orvelapi_get_available_samples(h, &u64, nullptr)},
        {"trigger position", orvelapi_get_trigger_position(nullptr, &i64), orvelapi_get_trigger_position(h, nullptr)},
        {"next", orvelapi_trs_get_next(nullptr, 0, &t), orvelapi_trs_get_next(h, 0, nullptr)},
        {"previous", orvelapi_trs_get_previous(nullptr, 0, &t), orvelapi_trs_get_previous(h, 0, nullptr)},
        {"not last", orvelapi_trs_is_not_last(nullptr, 0, &b), orvelapi_trs_is_not_last(h, 0, nullptr)},
    };
    // The name goes into the failure message, so a broken getter is named in the output.
    for (const auto& c : calls) {
        EXPECT_EQ(c.null_handle, INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(c.null_output, INVALID_ARGUMENT) << c.name;
    }
    // Calls that take no output pointer can only be refused for their null handle.
    for (auto code :
         {orvelapi_create_device_list(nullptr), orvelapi_device_open_first(nullptr), orvelapi_device_close(nullptr),
          orvelapi_request_abort(nullptr), orvelapi_trs_reset(nullptr, 0), orvelapi_get_last_error(nullptr)})
        EXPECT_EQ(code, INVALID_ARGUMENT);
}

// A handle that has opened nothing is already ready, holds no error and reports trigger position
// 0.
TEST(ApiHandle, FreshHandleIsReadyWithoutErrorAndEmptyStores) {
    api_test::handle h(ORVEL_L);
    bool ready = false;
    EXPECT_EQ(orvelapi_get_ready_flag(h, &ready), OK);
    EXPECT_TRUE(ready);
    EXPECT_EQ(orvelapi_get_last_error(h), OK);
    orvelapi_trs_t t{};
    // Channel 53 can be reset and read on a handle with no capture; the first read gives value 3.
    EXPECT_EQ(orvelapi_trs_reset(h, 53), OK);
    EXPECT_EQ(orvelapi_trs_get_next(h, 53, &t), OK);
    EXPECT_EQ(t.value, 3);
    // The output is preset to 9 so the check after the failing read proves that channel 54 left it
    // untouched.
    t.value = 9;
    EXPECT_EQ(orvelapi_trs_get_next(h, 54, &t), UNKNOWN_ERROR);
    EXPECT_EQ(t.value, 9);
    // Preset to -5 so that a read which did not write the output would be caught.
    int64_t position = -5;
    EXPECT_EQ(orvelapi_get_trigger_position(h, &position), OK);
    EXPECT_EQ(position, 0);
}

class ApiDiscovery : public api_test::bench_fixture {};

// The count is preset to 7 so that an unwritten output cannot pass as 0; the failed open_first
// also leaves its code in the last error text.
TEST_F(ApiDiscovery, EmptyBusListsNothingAndOpenFirstFindsNothing) {
    api_test::handle h(ORVEL_S);
    EXPECT_EQ(orvelapi_create_device_list(h), OK);
    uint16_t count = 7;
    EXPECT_EQ(orvelapi_get_devices_count(h, &count), OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(orvelapi_device_open_first(h), DEVICE_NOT_FOUND);
    char text[256];
    EXPECT_EQ(orvelapi_get_last_error_text(h, text, sizeof text), OK);
    EXPECT_NE(std::string(text).find("1003 DEVICE_NOT_FOUND"), std::string::npos) << text;
}

// The list holds instruments of every model whatever the handle's model: index 0 is the ORVEL_M
// serial, even though the handle is ORVEL_S.
TEST_F(ApiDiscovery, DescriptorsAreCallerOwnedCopiesAndABadIndexLeavesTheOutput) {
    const auto s1 = api_test::serial(ORVEL_M, 1), s2 = api_test::serial(ORVEL_S, 2);
    bench->attach(s1);
    bench->attach(s2);
    api_test::handle h(ORVEL_S);
    ASSERT_EQ(orvelapi_create_device_list(h), OK);
    uint16_t count = 0;
    ASSERT_EQ(orvelapi_get_devices_count(h, &count), OK);
    ASSERT_EQ(count, 2);
    orvelapi_descriptor_t d{};
    ASSERT_EQ(orvelapi_get_device_descriptor(h, 0, &d), OK);
    EXPECT_EQ(std::string(d.serial_number), s1);
    ASSERT_NE(d.description, nullptr);
    // The strings in the descriptor are the caller's to release; the test frees them with
    // std::free.
    std::free(d.serial_number);
    std::free(d.description);

    orvelapi_descriptor_t untouched{nullptr, nullptr};
    // Index 2 is one past the count of 2: the call fails and the nulls it was given stay in place.
    EXPECT_EQ(orvelapi_get_device_descriptor(h, 2, &untouched), UNKNOWN_ERROR);
    EXPECT_EQ(untouched.serial_number, nullptr);
    EXPECT_EQ(untouched.description, nullptr);

    // Each instrument's hub sits on a root port of its own: the n-th attached on port n.
    char location[8] = "x";
    // With 8 bytes there is room for the whole location of the second instrument.
    ASSERT_EQ(orvelapi_get_device_location(h, 1, location, sizeof location), OK);
    EXPECT_STREQ(location, "1-2.1");
    // A size of 4 leaves room for three characters and the terminating NUL, so only "1-1" fits.
    ASSERT_EQ(orvelapi_get_device_location(h, 0, location, 4), OK);
    EXPECT_STREQ(location, "1-1") << "cut to the size given, with its NUL";
    EXPECT_EQ(orvelapi_get_device_location(h, 0, location, 0), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_get_device_location(h, 2, location, sizeof location), UNKNOWN_ERROR);
}

// 300 instruments are attached, yet the count stops at 255 even though its uint16_t output could
// hold 300.
TEST_F(ApiDiscovery, CountIsCappedAt255) {
    for (unsigned i = 0; i < 300; ++i) bench->attach(api_test::serial(ORVEL_S, 1000 + i));
    api_test::handle h(ORVEL_S);
    ASSERT_EQ(orvelapi_create_device_list(h), OK);
    uint16_t count = 0;
    ASSERT_EQ(orvelapi_get_devices_count(h, &count), OK);
    EXPECT_EQ(count, 255);
}

// Each refusal comes before any USB access, which the zero count of USB handles at the end
// confirms.
TEST_F(ApiDiscovery, OpenRefusesNullFieldsAndAnotherModelBeforeTouchingUsb) {
    const auto l = api_test::serial(ORVEL_L, 1);
    bench->attach(l);
    api_test::handle h(ORVEL_S);
    std::string serial = l, description = "x";
    EXPECT_EQ(orvelapi_device_open(h, {serial.data(), nullptr}), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_device_open(h, {nullptr, description.data()}), INVALID_ARGUMENT);
    // The serial belongs to an ORVEL_L instrument while the handle is ORVEL_S, so the open is
    // refused as INVALID_SERIAL.
    EXPECT_EQ(orvelapi_device_open(h, {serial.data(), description.data()}), INVALID_SERIAL);
    std::string no_family = "1234567";
    EXPECT_EQ(orvelapi_device_open(h, {no_family.data(), description.data()}), INVALID_SERIAL);
    EXPECT_EQ(bench->resources().usb_handles, 0u);
    // Preset to true so the check proves the flag was actually read as false.
    bool open = true;
    EXPECT_EQ(orvelapi_get_device_open_flag(h, &open), OK);
    EXPECT_FALSE(open);
}

// The ORVEL_L instrument is attached first so that open_first has to skip a model that does not
// match the handle.
TEST_F(ApiDiscovery, OpenFirstTakesTheFirstFreeInstrumentOfTheModelAndKeepsTheList) {
    const auto other_model = api_test::serial(ORVEL_L, 1);
    const auto first = api_test::serial(ORVEL_M, 2), second = api_test::serial(ORVEL_M, 3);
    for (const auto& s : {other_model, first, second}) bench->attach(s);

    api_test::handle a(ORVEL_M), b(ORVEL_M), c(ORVEL_M);
    // Freeing the list first shows that open_first needs no list built beforehand, and the count
    // read afterwards shows it builds none.
    ASSERT_EQ(orvelapi_free_device_list(a), OK);
    ASSERT_EQ(orvelapi_device_open_first(a), OK);
    uint16_t count = 9;
    EXPECT_EQ(orvelapi_get_devices_count(a, &count), OK);
    EXPECT_EQ(count, 0) << "open_first must not fill the handle's list";
    EXPECT_TRUE(bench->find(first)->is_open());
    EXPECT_FALSE(bench->find(second)->is_open());

    // The first instrument is held by a: b gets the second, c none.
    ASSERT_EQ(orvelapi_device_open_first(b), OK);
    EXPECT_TRUE(bench->find(second)->is_open());
    // Both ORVEL_M instruments are now held, and the ORVEL_L one never counts for this model.
    EXPECT_EQ(orvelapi_device_open_first(c), DEVICE_NOT_FOUND);

    // Opening what another handle holds would reset it under that handle.
    std::string serial = first, description = "";
    // An empty description is accepted here; only the serial decides, and the instrument it names
    // is already held by another handle.
    EXPECT_EQ(orvelapi_device_open(c, {serial.data(), description.data()}), BUSY);

    // Once a has closed, its instrument is free again.
    ASSERT_EQ(orvelapi_device_close(a), OK);
    bool ready = false;
    ASSERT_TRUE(api_test::eventually(
        [&] { return !api_test::is_open(a) && orvelapi_get_ready_flag(a, &ready) == OK && ready; }));
    EXPECT_EQ(orvelapi_device_open(c, {serial.data(), description.data()}), OK);
}

// Handles opening the first free instrument at the same instant each get
// one of their own; none is refused for the instrument the other took.
TEST_F(ApiDiscovery, HandlesOpeningFirstAtOnceEachGetAnInstrument) {
    // The latch releases both threads together so their open_first calls overlap; the handles go
    // out of scope at the end of each round, which frees both instruments for the next round.
    const std::string serials[] = {api_test::serial(ORVEL_S, 1), api_test::serial(ORVEL_S, 2)};
    for (const auto& s : serials) bench->attach(s);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        api_test::handle a(ORVEL_S), b(ORVEL_S);
        std::latch start(2);
        ihwapi_err_code_t got_a = OK, got_b = OK;
        std::thread ta([&] {
            start.arrive_and_wait();
            got_a = orvelapi_device_open_first(a);
        });
        std::thread tb([&] {
            start.arrive_and_wait();
            got_b = orvelapi_device_open_first(b);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(got_a, OK);
        EXPECT_EQ(got_b, OK);
        for (const auto& s : serials) EXPECT_TRUE(bench->find(s)->is_open()) << s;
    }
}

// Each pair of version numbers only has to be nonzero in sum, since either number alone may be 0.
TEST_F(ApiDiscovery, OpenGivesVersionsAndCloseClearsTheOpenFlag) {
    bench->attach(api_test::serial(ORVEL_L, 7));
    api_test::handle h(ORVEL_L);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    EXPECT_TRUE(api_test::is_open(h));
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(orvelapi_get_mcu_version_major(h, &major), OK);
    EXPECT_EQ(orvelapi_get_mcu_version_minor(h, &minor), OK);
    EXPECT_GT(major + minor, 0);
    EXPECT_EQ(orvelapi_get_fpga_version_major(h, &major), OK);
    EXPECT_EQ(orvelapi_get_fpga_version_minor(h, &minor), OK);
    EXPECT_GT(major + minor, 0);
    EXPECT_EQ(orvelapi_get_last_error(h), OK);
    ASSERT_EQ(orvelapi_device_close(h), OK);
    // Close returns before it has finished, so the open flag and the ready flag are both polled
    // rather than read once.
    EXPECT_TRUE(api_test::eventually([&] { return !api_test::is_open(h); }));
    bool ready = false;
    EXPECT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
}

// An open right after a close waits for that close: the instrument stays
// open and the next capture runs, round after round.
TEST_F(ApiDiscovery, OpenRightAfterCloseKeepsTheInstrumentForTheNextCapture) {
    bench->attach(api_test::serial(ORVEL_S, 7));
    api_test::handle h(ORVEL_S);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    const auto settings = test_support::api_settings(20'000, 10'000, 100'000'000);
    // Each round reopens straight after a close and must then be ready with no capture error,
    // repeated 20 times to catch a close that is still pending.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(orvelapi_device_close(h), OK);
        ASSERT_EQ(orvelapi_device_open_first(h), OK);
        bool ready = false;
        EXPECT_EQ(orvelapi_get_ready_flag(h, &ready), OK);
        EXPECT_TRUE(ready) << "no close may be pending once the open has returned";
        EXPECT_TRUE(api_test::is_open(h));
        ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1}, settings), OK);
        ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
        ASSERT_EQ(orvelapi_get_last_error(h), OK);
    }
}

// A raw handle is used so that orvelapi_free can be called while the close is still pending; once
// it returns, no USB or bridge handle may remain on the bench.
TEST_F(ApiDiscovery, FreeWhileClosingJoinsTheCloseThread) {
    bench->attach(api_test::serial(ORVEL_S, 7));
    void* h = nullptr;
    ASSERT_EQ(orvelapi_create_new_handle(&h, ORVEL_S), OK);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    ASSERT_EQ(orvelapi_device_close(h), OK);
    EXPECT_EQ(orvelapi_free(h), OK);
    EXPECT_EQ(bench->resources().usb_handles, 0u);
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

}  // namespace
