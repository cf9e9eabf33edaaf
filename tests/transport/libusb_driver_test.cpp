// Enumeration, open and close of the USB bulk driver against the virtual bench.
#include <libusb.h>

#include <algorithm>

#include "fixture.h"
#include "hw/drivers/driver-libusb/exception.h"
#include "kor_cpp/utils/contract.h"

namespace transport_test {
namespace {

namespace ov = orvel_virtual;

// The ids that virtual instruments carry by default. list_devices filters on both, so instruments
// with another vendor or product id are never listed.
constexpr uint16_t vid = ov::vendor_id;
constexpr uint16_t pid = ov::product_id;

// Reduces a listing to its serials, keeping their order, so a whole listing can be compared in one
// expectation.
std::vector<std::string> serials_of(const std::vector<libusb::device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.serial);
    return out;
}

// One listing row: the instruments attached, the serial prefix passed to list_devices, and the
// serials expected back.
struct listing_case {
    const char* name;
    std::vector<ov::instrument_desc> attached;
    std::string prefix;
    std::vector<std::string> expected;  // serials, in bus order
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

class listing : public ::testing::TestWithParam<listing_case> {};

// Beyond the result, enumeration must give back every device list and USB handle it took, as the
// bench's resource counts show.
TEST_P(listing, lists_matching_instruments_only) {
    test_support::checked_bench bench;
    for (const auto& d : GetParam().attached) bench->attach(d);
    heap<libusb::driver> drv;
    EXPECT_EQ(serials_of(drv->list_devices(vid, pid, GetParam().prefix)), GetParam().expected);
    const auto res = bench->resources();
    EXPECT_EQ(res.device_lists, 0u);
    EXPECT_EQ(res.usb_handles, 0u);
}

// Sets only the serial; the other fields keep their defaults, which the rows show to carry the
// matching ids.
ov::instrument_desc sn(std::string serial) {
    ov::instrument_desc d;
    d.serial = std::move(serial);
    return d;
}

// Lets a row attach an instrument whose vendor or product id differs from the ones searched for.
ov::instrument_desc with_ids(std::string serial, uint16_t v, uint16_t p) {
    ov::instrument_desc d;
    d.serial = std::move(serial);
    d.vid = v;
    d.pid = p;
    return d;
}

// "7391" does not start with "73916", so nothing is listed for that row. An empty prefix matches
// even "42". In other_ids, one instrument differs in product id and the other in vendor id, so
// neither is listed.
INSTANTIATE_TEST_SUITE_P(
    bench, listing,
    ::testing::Values(
        listing_case{"none", {}, "7391", {}},
        listing_case{
            "two_models", {sn("7391603000001"), sn("7391601000002")}, "7391", {"7391603000001", "7391601000002"}},
        listing_case{"wrong_prefix", {sn("7391603000001"), sn("1234603000002")}, "7391", {"7391603000001"}},
        listing_case{"narrower_prefix", {sn("7391603000001"), sn("7391601000002")}, "7391601", {"7391601000002"}},
        listing_case{"prefix_longer_than_serial", {sn("7391")}, "73916", {}},
        listing_case{"empty_prefix", {sn("7391603000001"), sn("42")}, "", {"7391603000001", "42"}},
        listing_case{
            "other_ids", {with_ids("7391603000001", vid, 0x1234), with_ids("7391603000002", 0x0403, pid)}, "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Three hundred instruments come back in attach order. The last one carries the searched ids and a
// non-empty product string, and no USB handle stays open afterwards.
TEST(libusb_driver, lists_300_instruments) {
    test_support::checked_bench bench;
    std::vector<std::string> expected;
    for (unsigned i = 1; i <= 300; ++i) {
        expected.push_back(ov::make_serial(ov::model_m, i));
        bench->attach(expected.back());
    }
    heap<libusb::driver> drv;
    const auto devices = drv->list_devices(vid, pid, "7391");
    EXPECT_EQ(serials_of(devices), expected);
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.back().vid, vid);
    EXPECT_EQ(devices.back().pid, pid);
    EXPECT_FALSE(devices.back().product.empty());
    EXPECT_EQ(bench->resources().usb_handles, 0u);
}

// The serial, product and manufacturer strings set on the instrument must come back unchanged from
// enumeration.
TEST(libusb_driver, enumeration_reads_the_usb_strings) {
    test_support::checked_bench bench;
    ov::instrument_desc d;
    d.serial = "7391602000007";
    d.product = "ORVEL-M bench unit";
    d.manufacturer = "Orvel test lab";
    bench->attach(d);
    heap<libusb::driver> drv;
    const auto devices = drv->list_devices(vid, pid, "7391");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, d.serial);
    EXPECT_EQ(devices[0].product, d.product);
    EXPECT_EQ(devices[0].manufacturer, d.manufacturer);
}

// Shared open (Linux) lets enumeration read the strings again; exclusive open
// does not, and the process-wide list of opened devices supplies them.
class listing_open : public ::testing::TestWithParam<bool> {};

// Runs in both open modes. Opening twice leaves one entry in openned_devices. A second driver then
// lists the held instrument exactly once with non-empty strings, and close empties the list and
// releases its handle.
TEST_P(listing_open, instrument_held_open_is_listed_once_with_full_strings) {
    test_support::checked_bench bench;
    bench->set_exclusive_open(GetParam());
    const std::string serial = ov::make_serial(ov::model_s, 3);
    auto inst = bench->attach(serial);
    bench->attach(ov::make_serial(ov::model_s, 4));
    heap<libusb::driver> drv;
    ASSERT_TRUE(drv->open(device_of(serial)));
    ASSERT_TRUE(drv->open(device_of(serial)));  // a second open adds no duplicate
    EXPECT_EQ(libusb::driver::openned_devices.size(), 1u);

    libusb::driver other;
    const auto devices = other.list_devices(vid, pid, "7391");
    ASSERT_EQ(devices.size(), 2u);
    const auto held = std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.serial == serial; });
    EXPECT_EQ(held, 1);
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.serial == serial; });
    // When the description leaves product empty, the expected product is "ORVEL-S", the name this
    // model reports.
    EXPECT_EQ(it->product, inst->desc().product.empty() ? "ORVEL-S" : inst->desc().product);
    EXPECT_FALSE(it->manufacturer.empty());

    drv->close();
    EXPECT_EQ(libusb::driver::openned_devices.size(), 0u);
    EXPECT_FALSE(inst->is_open());
    EXPECT_EQ(bench->resources().usb_handles, 0u);
}

INSTANTIATE_TEST_SUITE_P(bench, listing_open, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "exclusive" : "shared"; });

// Two instruments share one serial; open takes the one attached first and leaves the other closed.
TEST(libusb_driver, two_instruments_with_one_serial_open_takes_the_first) {
    test_support::checked_bench bench;
    const std::string serial = ov::make_serial(ov::model_l, 9);
    auto first = bench->attach(serial);
    auto second = bench->attach(serial);
    heap<libusb::driver> drv;
    ASSERT_TRUE(drv->open(device_of(serial)));
    EXPECT_TRUE(first->is_open());
    EXPECT_FALSE(second->is_open());
}

// Each case gets a fresh bench in the loop body. After the failed open, no driver state,
// opened-device entry or device list may remain.
TEST(libusb_driver, open_of_an_absent_device_returns_false) {
    struct absent_case {
        const char* name;
        std::function<void(ov::bench&, const ov::instrument_ptr&)> make_absent;
    };
    const std::vector<absent_case> cases{
        {"unplugged", [](ov::bench&, const ov::instrument_ptr& i) { i->unplug(); }},
        {"detached", [](ov::bench& b, const ov::instrument_ptr& i) { b.detach(i); }},
        {"never_attached", [](ov::bench& b, const ov::instrument_ptr&) { b.attach(ov::make_serial(ov::model_l, 2)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::checked_bench bench;
        const std::string serial = ov::make_serial(ov::model_l, 1);
        // Only never_attached leaves inst null, and its lambda is the only one that does not use
        // it; it attaches a different serial instead.
        auto inst = c.name == std::string("never_attached") ? nullptr : bench->attach(serial);
        c.make_absent(*bench, inst);
        heap<libusb::driver> drv;
        EXPECT_FALSE(drv->open(device_of(serial)));
        EXPECT_FALSE(drv->is_open());
        EXPECT_EQ(libusb::driver::openned_devices.size(), 0u);
        EXPECT_EQ(bench->resources().device_lists, 0u);
    }
}

// With a kernel driver bound, open must detach it once and reset the device once before
// succeeding.
TEST(libusb_driver, active_kernel_driver_is_detached_and_the_device_reset) {
    test_support::checked_bench bench;
    const std::string serial = ov::make_serial(ov::model_s, 1);
    auto inst = bench->attach(serial);
    inst->set_kernel_driver_active(true);
    heap<libusb::driver> drv;
    ASSERT_TRUE(drv->open(device_of(serial)));
    EXPECT_EQ(inst->counters().kernel_detaches, 1u);
    EXPECT_EQ(inst->counters().resets, 1u);
}

// The next two enumerations fail: list_devices throws first, then open throws. The third
// enumeration lists the instrument again. what() is generic, so the libusb code is read from
// code().
TEST(libusb_driver, enumeration_failure_throws_the_libusb_code) {
    test_support::checked_bench bench;
    bench->attach(ov::make_serial(ov::model_s, 1));
    heap<libusb::driver> drv;
    bench->set_enumeration_error(LIBUSB_ERROR_NO_MEM, 2);
    try {
        drv->list_devices(vid, pid, "7391");
        FAIL() << "no exception";
    } catch (const libusb::exception& e) {
        EXPECT_EQ(e.code(), LIBUSB_ERROR_NO_MEM);
        EXPECT_STREQ(e.what(), "LIBUSB Error");
    }
    EXPECT_THROW(drv->open(device_of(ov::make_serial(ov::model_s, 1))), libusb::exception);
    EXPECT_EQ(drv->list_devices(vid, pid, "7391").size(), 1u);
}

// Asking for the handle with nothing open throws a contract violation rather than returning an
// empty handle.
TEST(libusb_driver, handle_use_while_closed_is_a_contract_failure) {
    test_support::checked_bench bench;
    heap<libusb::driver> drv;
    EXPECT_THROW(drv->handles().get(), kor::contract_violation);
    drv->close();  // closing with nothing open is harmless
    EXPECT_FALSE(drv->is_open());
}

// Leaving the scope destroys the open driver, which must release its handle, its libusb context
// and its devices, and drop its entry from openned_devices.
TEST(libusb_driver, destruction_releases_everything_it_holds) {
    test_support::checked_bench bench;
    const std::string serial = ov::make_serial(ov::model_m, 1);
    bench->attach(serial);
    {
        heap<libusb::driver> drv;
        ASSERT_TRUE(drv->open(device_of(serial)));
        EXPECT_EQ(bench->resources().usb_handles, 1u);
    }
    const auto res = bench->resources();
    EXPECT_EQ(res.usb_handles, 0u);
    EXPECT_EQ(res.libusb_contexts, 0u);
    EXPECT_EQ(res.devices, 0u);
    EXPECT_EQ(libusb::driver::openned_devices.size(), 0u);
}

}  // namespace
}  // namespace transport_test
