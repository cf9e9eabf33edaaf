// An instrument the user may not open: the listing leaves it out, as before,
// but counts it and says why, and an open that therefore finds nothing says
// so in its error text. The virtual instrument's fault names make libusb_open
// of its command link fail as on a host without the udev rules, or as on a
// device another program holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/api_fixture.h"
#include "control/acquisition.h"

namespace {

namespace ov = orvel_virtual;

const std::string healthy = api_test::serial(ORVEL_L, 1), refusing = api_test::serial(ORVEL_L, 2);

const std::string denied_text =
    "1 USB device with the instrument's ids could not be opened: permission denied; install the udev rules (see "
    "README, Real hardware)";

struct unopened_result {
    ihwapi_err_code_t rc;
    uint16_t count;
    ihwapi_err_code_t reason;
    std::string text;
};

unopened_result unopened(void* h) {
    unopened_result r{OK, 0xFFFF, ihwapi_err_code_t(-1), ""};
    char text[512] = "not written";
    r.rc = orvelapi_get_unopened_devices(h, &r.count, &r.reason, text, sizeof text);
    r.text = text;
    return r;
}

std::string last_error_text(void* h) {
    char text[1024] = {};
    orvelapi_get_last_error_text(h, text, sizeof text);
    return text;
}

uint16_t listed(void* h) {
    uint16_t count = 0xFFFF;
    EXPECT_EQ(orvelapi_get_devices_count(h, &count), OK);
    return count;
}

class Access : public api_test::bench_fixture {};

struct refusal_case {
    const char* fault;
    ihwapi_err_code_t reason;
    std::string text;
};

const refusal_case refusals[] = {
    {"usb-access-denied", ihwapi_err_code_t(USB_ERRORS + 3), denied_text},
    {"usb-busy", ihwapi_err_code_t(USB_ERRORS + 6),
     "1 USB device with the instrument's ids could not be opened: busy: another program holds it; close that "
     "program"},
};

TEST_F(Access, ADeviceThatRefusesTheOpenIsNotListedButCountedAndNamed) {
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.fault);
        bench->reset();
        bench->attach(healthy);
        ASSERT_TRUE(ov::control::apply_fault(*bench->attach(refusing), c.fault));
        api_test::handle h(ORVEL_L);
        ASSERT_EQ(orvelapi_create_device_list(h), OK);
        EXPECT_EQ(listed(h), 1);
        orvelapi_descriptor_t d{};
        ASSERT_EQ(orvelapi_get_device_descriptor(h, 0, &d), OK);
        EXPECT_STREQ(d.serial_number, healthy.c_str());
        std::free(d.serial_number);
        std::free(d.description);
        const auto u = unopened(h);
        EXPECT_EQ(u.rc, OK);
        EXPECT_EQ(u.count, 1);
        EXPECT_EQ(u.reason, c.reason);
        EXPECT_EQ(u.text, c.text);

        // Freeing the list forgets them too.
        ASSERT_EQ(orvelapi_free_device_list(h), OK);
        const auto after = unopened(h);
        EXPECT_EQ(after.count, 0);
        EXPECT_EQ(after.reason, OK);
        EXPECT_EQ(after.text, "");
    }
}

TEST_F(Access, TwoRefusingDevicesAreCountedAndPermissionIsNamedFirst) {
    bench->attach(refusing);
    ASSERT_TRUE(ov::control::apply_fault(*bench->instruments().front(), "usb-busy"));
    ASSERT_TRUE(ov::control::apply_fault(*bench->attach(api_test::serial(ORVEL_L, 3)), "usb-access-denied"));
    api_test::handle h(ORVEL_L);
    ASSERT_EQ(orvelapi_create_device_list(h), OK);
    EXPECT_EQ(listed(h), 0);
    const auto u = unopened(h);
    EXPECT_EQ(u.count, 2);
    EXPECT_EQ(u.reason, ihwapi_err_code_t(USB_ERRORS + 3));
    EXPECT_EQ(u.text,
              "2 USB devices with the instrument's ids could not be opened: permission denied; install the "
              "udev rules (see README, Real hardware)");
}

// The open still reports DEVICE_NOT_FOUND, and its text says why.
TEST_F(Access, AnOpenThatFindsNothingWhileADeviceRefusesSaysWhy) {
    ASSERT_TRUE(ov::control::apply_fault(*bench->attach(refusing), "usb-access-denied"));
    api_test::handle h(ORVEL_L);
    EXPECT_EQ(orvelapi_device_open_first(h), DEVICE_NOT_FOUND);
    EXPECT_NE(last_error_text(h).find("; " + denied_text), std::string::npos) << last_error_text(h);

    // By serial number: the user knows it from the label.
    std::string serial = refusing, description = "ORVEL-L";
    EXPECT_EQ(orvelapi_device_open(h, {serial.data(), description.data()}), DEVICE_NOT_FOUND);
    EXPECT_NE(last_error_text(h).find("; " + denied_text), std::string::npos) << last_error_text(h);
    EXPECT_FALSE(api_test::is_open(h));
}

// Nothing refused, nothing said; and an instrument this process holds open,
// which a host that allows one open at a time refuses to open again, is
// listed from the held devices, not counted as refused.
TEST_F(Access, HealthyAndHeldInstrumentsAreNotCounted) {
    bench->attach(healthy);
    bench->set_exclusive_open(true);
    api_test::handle holder(ORVEL_L), lister(ORVEL_L);
    ASSERT_EQ(orvelapi_create_device_list(lister), OK);
    EXPECT_EQ(listed(lister), 1);
    auto u = unopened(lister);
    EXPECT_EQ(u.count, 0);
    EXPECT_EQ(u.reason, OK);
    EXPECT_EQ(u.text, "");

    ASSERT_EQ(orvelapi_device_open_first(holder), OK) << last_error_text(holder);
    ASSERT_EQ(orvelapi_create_device_list(lister), OK);
    EXPECT_EQ(listed(lister), 1);
    u = unopened(lister);
    EXPECT_EQ(u.count, 0) << u.text;
    EXPECT_EQ(u.reason, OK);
    orvelapi_device_close(holder);
    EXPECT_TRUE(api_test::eventually([&] { return !api_test::is_open(holder); }));
}

TEST_F(Access, NullArgumentsAreRefused) {
    api_test::handle h(ORVEL_L);
    uint16_t count = 0;
    ihwapi_err_code_t reason = OK;
    char text[8];
    EXPECT_EQ(orvelapi_get_unopened_devices(h, nullptr, &reason, text, sizeof text), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_get_unopened_devices(h, &count, nullptr, text, sizeof text), INVALID_ARGUMENT);
    EXPECT_EQ(orvelapi_get_unopened_devices(h, &count, &reason, text, 0), INVALID_ARGUMENT);
    // The text is optional.
    EXPECT_EQ(orvelapi_get_unopened_devices(h, &count, &reason, nullptr, 0), OK);
}

}  // namespace
