// Enumeration, descriptors and opening through the libusb stand-in.
#include <gtest/gtest.h>

#include <set>

#include "orvel_virtual/bench.h"
#include "support/virtual_checks.h"
#include "usb_host.h"

namespace {

using namespace orvel_virtual;

// One parameterised case: the instruments attached, in order, and how many the host must list. The
// test pairs listed device i with attached[i], so listing order must match attach order.
struct enumeration_case {
    const char* name;
    std::vector<instrument_desc> attached;
    size_t listed;
};

class enumeration : public ::testing::TestWithParam<enumeration_case> {};

TEST_P(enumeration, lists_every_attached_instrument_with_its_strings) {
    test_support::checked_bench bench;
    for (const auto& d : GetParam().attached) bench->attach(d);
    {
        vtest::usb_host host;
        const auto devices = host.list();
        // ASSERT rather than EXPECT: the loop indexes attached[i] by the listed count, so a
        // mismatch must stop the test first.
        ASSERT_EQ(devices.size(), GetParam().listed);
        std::set<std::string> serials;
        for (size_t i = 0; i < devices.size(); ++i) {
            const auto& want = GetParam().attached[i];
            EXPECT_EQ(devices[i].serial, want.serial);
            EXPECT_EQ(devices[i].vid, want.vid);
            EXPECT_EQ(devices[i].pid, want.pid);
            // A description with an empty manufacturer is reported as "ORVEL". The foreign_ids
            // case sets its own name, which must come through unchanged.
            EXPECT_EQ(devices[i].manufacturer, want.manufacturer.empty() ? "ORVEL" : want.manufacturer);
            serials.insert(devices[i].serial);
        }
        // The set collapses repeats, so this fails if any two listed devices share a serial.
        EXPECT_EQ(serials.size(), devices.size());
    }
    // The host gave everything back.
    const auto r = bench->resources();
    EXPECT_EQ(r.device_lists, 0u);
    EXPECT_EQ(r.devices, 0u);
    EXPECT_EQ(r.usb_handles, 0u);
    EXPECT_EQ(r.libusb_contexts, 0u);
}

// Models cycle by i % 3: i=0 gives S, 1 gives M, 2 gives L, 3 gives S again. vid, pid and
// manufacturer keep their defaults.
std::vector<instrument_desc> many(unsigned n) {
    std::vector<instrument_desc> out;
    for (unsigned i = 0; i < n; ++i) {
        instrument_desc d;
        d.serial = make_serial(i % 3 == 0 ? model_s : i % 3 == 1 ? model_m : model_l, i);
        out.push_back(d);
    }
    return out;
}

// Ids and manufacturer differ from the defaults, so the listing must report what the description
// carries rather than fixed values.
instrument_desc other_ids() {
    instrument_desc d;
    d.serial = "0001";
    d.vid = 0x1234;
    d.pid = 0x5678;
    d.manufacturer = "Someone else";
    return d;
}

// The last lambda names each instantiation after the case's name field, for example
// enumeration/bench.three_hundred.
INSTANTIATE_TEST_SUITE_P(bench, enumeration,
                         ::testing::Values(enumeration_case{"none", {}, 0},
                                           enumeration_case{"three_hundred", many(300), 300},
                                           enumeration_case{"foreign_ids", {other_ids()}, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(descriptors, follow_the_model_and_the_usb_rules) {
    test_support::checked_bench bench;
    auto l = bench->attach(make_serial(model_l, 7));
    // Groups follow the model: L has 3, M has 2, and the serial "1234", which is no model's, gets
    // 1.
    EXPECT_EQ(l->groups(), 3);
    EXPECT_EQ(l->desc().product, "ORVEL-L");
    EXPECT_EQ(bench->attach(make_serial(model_m, 8))->groups(), 2);
    EXPECT_EQ(bench->attach("1234")->groups(), 1);

    vtest::usb_host host;
    libusb_device_handle* h = host.open(l->serial());
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
    EXPECT_EQ(d.idVendor, 0x1FC9);
    EXPECT_EQ(d.idProduct, 0x82A5);

    // The same descriptor through a control transfer, as the device sends it.
    unsigned char raw[18] = {};
    // GET_DESCRIPTOR puts the descriptor type in the high byte of wValue and the index (0) in the
    // low byte. A device descriptor is 18 bytes long.
    ASSERT_EQ(libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0,
                                      raw, sizeof raw, 100),
              18);
    // Raw descriptor bytes are little-endian. idVendor sits at offsets 8–9 and iSerialNumber at
    // offset 16.
    EXPECT_EQ(raw[8] | raw[9] << 8, 0x1FC9);
    EXPECT_EQ(raw[16], d.iSerialNumber);

    unsigned char buf[8];
    // A buffer of 5 holds four characters plus the NUL, so the call returns 4 and keeps the
    // serial's first four characters.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, 5), 4);  // truncated, NUL-terminated
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "7391");
    // Index 0 is refused as a parameter error. Index 9 names no string, so it fails with
    // LIBUSB_ERROR_PIPE.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, buf, sizeof buf), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 9, buf, sizeof buf), LIBUSB_ERROR_PIPE);

    // The call allocates the descriptor. It is freed with libusb_free_config_descriptor before the
    // handle closes.
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 3);
    const auto& bulk = config->interface[2].altsetting[0];
    ASSERT_EQ(bulk.bNumEndpoints, 2);
    // Bit 7 of an endpoint address marks IN: 0x04 is bulk OUT and 0x84 is bulk IN on the same
    // endpoint number.
    EXPECT_EQ(bulk.endpoint[0].bEndpointAddress, 0x04);
    EXPECT_EQ(bulk.endpoint[1].bEndpointAddress, 0x84);
    libusb_free_config_descriptor(config);
    libusb_close(h);
}

TEST(open, follows_the_connection_and_the_faults) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_s, 1));
    vtest::usb_host host;

    libusb_device** devs = nullptr;
    // The list stays held until it is freed further down. That is why devs[0] is still usable
    // after the unplug and replug.
    ASSERT_EQ(libusb_get_device_list(host.ctx, &devs), 1);
    libusb_device_handle* a = nullptr;
    libusb_device_handle* b = nullptr;

    // Linux semantics: two handles, one claim.
    ASSERT_EQ(libusb_open(devs[0], &a), 0);
    ASSERT_EQ(libusb_open(devs[0], &b), 0);
    EXPECT_EQ(libusb_claim_interface(a, 2), 0);
    // Both handles open, but an interface claimed through one cannot be claimed through the other.
    // This device has no interface 3.
    EXPECT_EQ(libusb_claim_interface(b, 2), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(a, 3), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(b);
    EXPECT_TRUE(inst->is_open());

    // Exclusive: a second open is refused while one is held.
    bench->set_exclusive_open(true);
    EXPECT_EQ(libusb_open(devs[0], &b), LIBUSB_ERROR_ACCESS);
    libusb_close(a);
    // The instrument counts as open while any handle remains; closing the last one closes it.
    EXPECT_FALSE(inst->is_open());

    link_faults f;
    f.open_error = LIBUSB_ERROR_ACCESS;
    inst->set_faults(f);
    EXPECT_EQ(libusb_open(devs[0], &a), LIBUSB_ERROR_ACCESS);
    inst->set_faults({});

    // A device listed before an unplug cannot be opened, even after the replug.
    inst->unplug();
    EXPECT_EQ(libusb_open(devs[0], &a), LIBUSB_ERROR_NO_DEVICE);
    inst->replug();
    EXPECT_EQ(libusb_open(devs[0], &a), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_device_list(devs, 1);
    EXPECT_EQ(host.list().size(), 1u);

    // From here on every device listing fails with the chosen error.
    bench->set_enumeration_error(LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(libusb_get_device_list(host.ctx, &devs), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(inst->counters().opens, 3u);
}

TEST(open, kernel_driver_must_be_detached_before_claiming) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_s, 1));
    // The kernel driver is only active on interface 1, so interface 2 reports 0 and claiming 1 is
    // busy until detached.
    inst->set_kernel_driver_active(true);
    vtest::usb_host host;
    libusb_device** devs = nullptr;
    ASSERT_EQ(libusb_get_device_list(host.ctx, &devs), 1);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(devs[0], &h), 0);
    // The list is freed straight after the open; the handle stays usable on its own.
    libusb_free_device_list(devs, 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, 1), 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, 2), 0);
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 1), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 1), 0);
    // Once the driver is detached, a second detach finds nothing to detach, and the counter stays
    // at one.
    EXPECT_EQ(libusb_detach_kernel_driver(h, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(h, 1), 0);
    EXPECT_EQ(libusb_reset_device(h), 0);
    EXPECT_EQ(inst->counters().kernel_detaches, 1u);
    EXPECT_EQ(inst->counters().resets, 1u);
    libusb_close(h);
}

}  // namespace
