// Firmware check, update and serial-number change through the exported
// functions, on an open virtual instrument with the library's own waits
// (only the instrument's restart is shortened). What the update procedure
// and the file protocol do at class level is proven in update_test and
// file_loader_test; these tests prove what the C layer adds: copying the
// caller's buffers, the codes, the done flag, the progress, the last error
// and the ready flag as a client polls them, and the instrument opened again
// after its restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "api_calls.h"
#include "file_requests.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/files.h"
#include "support/api_settings.h"
#include "support/ground_truth.h"

namespace {

using namespace std::chrono_literals;
namespace ov = orvel_virtual;
using ov::image_kind;
using namespace firmware_api;

using firmware_test::touched;

std::vector<ov::file_request> of_op(const std::vector<ov::file_request>& all, ov::file_op op) {
    std::vector<ov::file_request> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& r) { return r.op == op; });
    return out;
}

// Sizes of the write pieces that went into `name`.
std::vector<std::size_t> pieces_of(const std::vector<ov::file_request>& all, const std::string& name) {
    std::vector<std::size_t> out;
    for (const auto& r : of_op(all, ov::file_op::write))
        if (r.name == name) out.push_back(r.bytes);
    return out;
}

std::vector<std::string> listed_serials(void* h) {
    std::vector<std::string> out;
    if (orvelapi_create_device_list(h) != OK) return out;
    uint16_t count = 0;
    if (orvelapi_get_devices_count(h, &count) != OK) return out;
    for (uint16_t i = 0; i < count; ++i) {
        orvelapi_descriptor_t d{};
        if (orvelapi_get_device_descriptor(h, uint8_t(i), &d) != OK) continue;
        out.emplace_back(d.serial_number);
        std::free(d.serial_number);
        std::free(d.description);
    }
    return out;
}

bool listed(void* h, const std::string& serial) {
    const auto all = listed_serials(h);
    return std::find(all.begin(), all.end(), serial) != all.end();
}

// One 18-channel instrument opened on a handle through the C interface. Its
// restart is short; every other wait is the library's own.
class FirmwareApi : public api_test::bench_fixture {
protected:
    void SetUp() override {
        fs.set_restart({.reboot_off = 200ms, .bootloader_off = 300ms, .grace = 1000ms});
        ASSERT_EQ(orvelapi_device_open_first(h), OK);
        fs.clear_requests();
    }

    // Puts the factory images and signatures back and forgets the requests.
    void factory_reset() {
        for (auto k : {image_kind::core, image_kind::controller, image_kind::recovery})
            fs.install(k, ov::factory_image(k));
        fs.set_faults({});
        fs.clear_requests();
    }

    const std::string serial = api_test::serial(ORVEL_S, 1);
    ov::instrument_ptr inst = bench->attach(serial);
    ov::files fs = ov::files::of(*inst);
    api_test::handle h{ORVEL_S};
};

// ---- checking ------------------------------------------------------------------

struct check_case {
    const char* name;
    std::function<void(ov::files&)> setup;
    images im;
    bool needed;
    // Requests the instrument must have seen, in order (op, name).
    std::vector<std::pair<ov::file_op, std::string>> requests;
};

TEST_F(FirmwareApi, CheckAnswersFromTheSignaturesAndWritesNothing) {
    using op = ov::file_op;
    const std::vector<std::pair<op, std::string>> all_current = {
        {op::exists, "recovery_mcu.bin.hash"}, {op::crc, "recovery_mcu.bin.hash"},
        {op::exists, "mcu.bin.hash"},          {op::crc, "mcu.bin.hash"},
        {op::exists, "fpga.bin.hash"},         {op::crc, "fpga.bin.hash"}};
    auto busy_then_current = all_current;
    busy_then_current.insert(busy_then_current.begin(), 3, {op::exists, "recovery_mcu.bin.hash"});
    // A short CRC answer, refused and asked again after the CRC time-out, is
    // the file loader's test: here it would wait out the real 20 s.

    const check_case cases[] = {
        {"every signature matches", {}, factory(), false, all_current},
        {"core image changed", {}, with_fpga(ov::make_image(image_kind::core, {2, 4})), true, all_current},
        {"signature missing: needed without a CRC request",
         [](ov::files& f) { f.erase("fpga.bin.hash"); },
         {{}, {}, ov::factory_image(image_kind::core)},
         true,
         {{op::exists, "fpga.bin.hash"}}},
        {"no images: nothing asked", {}, images{}, false, {}},
        {"busy three times, then answered", [](ov::files& f) { f.set_faults({.busy_answers = 3}); }, factory(), false,
         busy_then_current},
        {"CRC mismatch",
         [](ov::files& f) { f.set_faults({.crc_mismatch = 1}); },
         factory(),
         true,
         {{op::exists, "recovery_mcu.bin.hash"}, {op::crc, "recovery_mcu.bin.hash"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory_reset();
        if (c.setup) c.setup(fs);
        bool needed = !c.needed;
        ASSERT_EQ(check(h, c.im, needed), OK) << last_error_text(h);
        EXPECT_EQ(needed, c.needed);
        std::vector<std::pair<op, std::string>> seen;
        for (const auto& r : fs.requests()) seen.emplace_back(r.op, r.name);
        EXPECT_EQ(seen, c.requests);
        EXPECT_TRUE(ready_flag(h));
        EXPECT_EQ(orvelapi_get_last_error(h), OK);
    }
    EXPECT_TRUE(fs.restarts().empty());
    EXPECT_TRUE(api_test::is_open(h));
}

// ---- installing ----------------------------------------------------------------

struct launch_case {
    const char* name;
    bool force;
    images im;
    std::set<std::string> rewritten;
    std::vector<uint8_t> restarts;  // 2 reboot, 3 boot loader
    std::vector<std::string> log_lines;
};

TEST_F(FirmwareApi, UpdateRewritesOnlyWhatIsNeededAndRestartsAccordingly) {
    const bytes core_24 = ov::make_image(image_kind::core, {2, 4}, 3000, 5);
    const bytes core_25 = ov::make_image(image_kind::core, {2, 5}, 700, 6);
    const launch_case cases[] = {
        {"every signature matches", false, factory(), {}, {}, {}},
        {"only the core image changed", false, with_fpga(core_24), {"fpga.bin", "fpga.bin.hash"}, {2}, {}},
        {"forced, the controller and recovery images empty",
         true,
         {{}, {}, core_25},
         {"fpga.bin", "fpga.bin.hash"},
         {2},
         {"Controller firmware: empty image, not installed", "Recovery firmware: empty image, not installed"}},
        {"forced, every image empty",
         true,
         images{},
         {},
         {},
         {"Core firmware: empty image, not installed", "Controller firmware: empty image, not installed",
          "Recovery firmware: empty image, not installed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory_reset();
        const std::size_t restarts_before = fs.restarts().size();
        testing::internal::CaptureStdout();  // the handle's default log sink
        ASSERT_EQ(launch(h, c.force, c.im), OK);
        const bool ended = wait_end(h);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended);
        ASSERT_EQ(orvelapi_get_last_error(h), OK) << last_error_text(h);
        EXPECT_TRUE(done_flag(h));
        EXPECT_TRUE(api_test::is_open(h));

        EXPECT_EQ(touched(fs.requests()), c.rewritten);
        const auto restarts = fs.restarts();
        EXPECT_EQ(std::vector<uint8_t>(restarts.begin() + std::ptrdiff_t(restarts_before), restarts.end()), c.restarts);
        for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line;
        if (c.rewritten.count("fpga.bin")) {
            EXPECT_EQ(fs.read("fpga.bin"), c.im.fpga);
            const auto signature = fs.read("fpga.bin.hash");
            ASSERT_TRUE(signature);
            EXPECT_EQ(signature->size(), 32u);
            EXPECT_EQ(*signature, ov::image_signature(c.im.fpga));
            // The instrument was opened again and reports the new core.
            const auto version = ov::image_tag(c.im.fpga, image_kind::core);
            uint8_t major = 0, minor = 0;
            EXPECT_EQ(orvelapi_get_fpga_version_major(h, &major), OK);
            EXPECT_EQ(orvelapi_get_fpga_version_minor(h, &minor), OK);
            EXPECT_EQ(major, version->major);
            EXPECT_EQ(minor, version->minor);
        }
    }
}

struct piece_case {
    std::size_t length;
    std::vector<std::size_t> pieces;
    bool watch_progress;
};

// The caller's buffer is longer than the length it passes: exactly `length`
// bytes reach the instrument, in 250-byte pieces, and the progress the
// client reads follows the pieces.
TEST_F(FirmwareApi, TheCallersLengthIsWrittenInPiecesAndTheProgressFollowsThem) {
    const piece_case cases[] = {
        {250, {250}, false},
        {251, {250, 1}, false},
        {1000, {250, 250, 250, 250}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        factory_reset();
        bytes buffer = ov::make_image(image_kind::core, {2, 6}, c.length + 17, uint32_t(c.length));
        const bytes image(buffer.begin(), buffer.begin() + std::ptrdiff_t(c.length));
        // Late answers hold each progress value long enough for a poller.
        if (c.watch_progress) fs.set_faults({.late_answers = ov::always, .late_by = 250ms});

        ASSERT_EQ(orvelapi_launch_fw_update(h, true, nullptr, 0, nullptr, 0, data_of(buffer), uint32_t(c.length)), OK);
        std::vector<int> seen;
        const bool ended = api_test::eventually(
            [&] {
                const int p = progress_of(h);
                if (seen.empty() || seen.back() != p) seen.push_back(p);
                bool done = false;
                return orvelapi_get_firmware_update_done_flag(h, &done) == OK && done && ready_flag(h);
            },
            60s);
        fs.set_faults({});
        ASSERT_TRUE(ended) << last_error_text(h);
        ASSERT_EQ(orvelapi_get_last_error(h), OK);
        EXPECT_EQ(fs.read("fpga.bin"), image);
        EXPECT_EQ(pieces_of(fs.requests(), "fpga.bin"), c.pieces);
        EXPECT_EQ(pieces_of(fs.requests(), "fpga.bin.hash"), std::vector<std::size_t>{32});
        if (c.watch_progress) {
            // The image's pieces, then its signature's single piece.
            const std::vector<int> expected{0, 25, 50, 75, 100, 0, 100};
            auto from = std::find(seen.begin(), seen.end(), 0);
            EXPECT_EQ(std::vector<int>(from, seen.end()), expected);
        }
    }
}

// ---- failures ------------------------------------------------------------------

// The instrument restarts but never comes back: the update ends with
// NOT_RESPONDING, not done, the lock free and nothing open; once the
// instrument is back the handle opens it again and finds the image installed.
TEST_F(FirmwareApi, AnInstrumentThatNeverComesBackEndsTheUpdateNotResponding) {
    const bytes core = ov::make_image(image_kind::core, {2, 7}, 1000, 9);
    fs.set_faults({.never_back = true});
    ASSERT_EQ(launch(h, false, with_fpga(core)), OK);
    ASSERT_TRUE(wait_end(h));
    EXPECT_EQ(orvelapi_get_last_error(h), NOT_RESPONDING) << last_error_text(h);
    EXPECT_NE(last_error_text(h).find("did not come back"), std::string::npos) << last_error_text(h);
    EXPECT_FALSE(done_flag(h));
    EXPECT_FALSE(api_test::is_open(h));
    EXPECT_EQ(fs.restarts(), std::vector<uint8_t>{2});
    bool needed = true;
    EXPECT_EQ(check(h, factory(), needed), DEVICE_NOT_OPEN);

    // Back on the bus: what was written stays written and signed.
    fs.set_faults({});
    inst->replug();
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_device_open_first(h) == OK; }));
    EXPECT_EQ(check(h, with_fpga(core), needed), OK);
    EXPECT_FALSE(needed);
}

TEST_F(FirmwareApi, AnUnplugDuringAnImageWriteFailsAndLeavesItUnsignedAndNeeded) {
    const bytes core = ov::make_image(image_kind::core, {2, 8}, 3000, 10);
    fs.set_faults({.unplug_at_write = 3});
    ASSERT_EQ(launch(h, false, with_fpga(core)), OK);
    ASSERT_TRUE(wait_end(h));
    EXPECT_EQ(orvelapi_get_last_error(h), FIRMWARE_ERROR) << last_error_text(h);
    EXPECT_FALSE(done_flag(h));
    EXPECT_FALSE(fs.exists("fpga.bin.hash"));
    EXPECT_TRUE(fs.restarts().empty());

    // A client closes, waits for the instrument and opens it again.
    ASSERT_EQ(orvelapi_device_close(h), OK);
    ASSERT_TRUE(api_test::eventually([&] { return !api_test::is_open(h) && ready_flag(h); }));
    inst->replug();
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_device_open_first(h) == OK; }));
    bool needed = false;
    EXPECT_EQ(check(h, with_fpga(core), needed), OK);
    EXPECT_TRUE(needed);
}

// Done means the whole update is over, the instrument usable again: a
// failure to get its USB3 bridges back after the restart is not done.
TEST_F(FirmwareApi, BridgesMissingAfterTheRestartAreAFailureNotDone) {
    const bytes core = ov::make_image(image_kind::core, {2, 9}, 600, 12);
    // The bridge is open now; it is missing from every list from here on.
    inst->bridge(0).set_faults({.missing_for_lists = ov::always});
    ASSERT_EQ(launch(h, false, with_fpga(core)), OK);
    ASSERT_TRUE(wait_end(h));
    // D3XX "device not found": the bridges stayed away.
    EXPECT_EQ(orvelapi_get_last_error(h), USB3_ERRORS + 2) << last_error_text(h);
    EXPECT_FALSE(done_flag(h));
    inst->bridge(0).set_faults({});
}

// ---- serial number -------------------------------------------------------------

TEST_F(FirmwareApi, SerialNumbersOfAnotherFamilyOrModelAreRefusedBeforeAnythingIsSent) {
    // Another family or model, and this model's code without a unit number or with more than digits after it.
    const std::string refused[] = {
        "739", "", api_test::serial(ORVEL_M, 1), api_test::serial(ORVEL_L, 1), "7391601", "7391601 12", "7391601000x1"};
    for (auto s : refused) {
        SCOPED_TRACE(s);
        EXPECT_EQ(orvelapi_change_sn(h, s.data(), uint32_t(s.size())), INVALID_SERIAL);
    }
    EXPECT_TRUE(fs.requests().empty());
    EXPECT_EQ(fs.read("sn.txt"), bytes(serial.begin(), serial.end()));
    EXPECT_FALSE(done_flag(h));
}

TEST_F(FirmwareApi, ANewSerialNumberIsWrittenAndTheInstrumentComesBackUnderIt) {
    std::string fresh = api_test::serial(ORVEL_S, 4242);
    ASSERT_EQ(orvelapi_change_sn(h, fresh.data(), uint32_t(fresh.size())), OK);
    ASSERT_TRUE(wait_end(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK) << last_error_text(h);
    EXPECT_TRUE(done_flag(h));
    EXPECT_EQ(fs.read("sn.txt"), bytes(fresh.begin(), fresh.end()));
    EXPECT_TRUE(fs.restarts().empty()) << "the change alone restarts nothing";

    ASSERT_EQ(orvelapi_reboot_and_close(h), OK);
    ASSERT_TRUE(api_test::eventually([&] { return !api_test::is_open(h) && ready_flag(h); }));
    ASSERT_TRUE(api_test::eventually([&] { return listed(h, fresh); }));
    EXPECT_FALSE(listed(h, serial));
    EXPECT_EQ(fs.restarts(), std::vector<uint8_t>{3});
    std::string description;
    ASSERT_EQ(orvelapi_device_open(h, {fresh.data(), description.data()}), OK);
    EXPECT_EQ(inst->serial(), fresh);
}

// A serial number written to the instrument takes effect at its next restart:
// the restart of an update brings it back under the new one, open on the
// same handle and held by it.
TEST_F(FirmwareApi, AnUpdateAfterASerialChangeReopensTheInstrumentUnderItsNewSerial) {
    std::string fresh = api_test::serial(ORVEL_S, 4243);
    ASSERT_EQ(orvelapi_change_sn(h, fresh.data(), uint32_t(fresh.size())), OK);
    ASSERT_TRUE(wait_end(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK) << last_error_text(h);

    const bytes core = ov::make_image(image_kind::core, {2, 6}, 900, 13);
    ASSERT_EQ(launch(h, false, with_fpga(core)), OK);
    ASSERT_TRUE(wait_end(h));
    ASSERT_EQ(orvelapi_get_last_error(h), OK) << last_error_text(h);
    EXPECT_TRUE(done_flag(h));
    EXPECT_TRUE(api_test::is_open(h));
    EXPECT_EQ(inst->serial(), fresh);
    EXPECT_EQ(fs.restarts(), std::vector<uint8_t>{2});
    uint8_t minor = 0;
    EXPECT_EQ(orvelapi_get_fpga_version_minor(h, &minor), OK);
    EXPECT_EQ(minor, 6);

    api_test::handle other{ORVEL_S};
    std::string description;
    EXPECT_EQ(orvelapi_device_open(other, {fresh.data(), description.data()}), BUSY);
}

// ---- refusals ------------------------------------------------------------------

TEST_F(FirmwareApi, NullPointersAreRefusedBeforeAnythingIsSent) {
    char one = 0;
    std::string sn = api_test::serial(ORVEL_S, 2);
    struct call {
        const char* name;
        std::function<ihwapi_err_code_t(bool&)> run;  // gets the `needed` output
    };
    const call calls[] = {
        {"check: needed",
         [&](bool&) { return orvelapi_check_fw_update_needed(h, nullptr, &one, 1, &one, 1, &one, 1); }},
        {"check: mcu", [&](bool& n) { return orvelapi_check_fw_update_needed(h, &n, nullptr, 1, &one, 1, &one, 1); }},
        {"check: recovery",
         [&](bool& n) { return orvelapi_check_fw_update_needed(h, &n, &one, 1, nullptr, 1, &one, 1); }},
        {"check: fpga", [&](bool& n) { return orvelapi_check_fw_update_needed(h, &n, &one, 1, &one, 1, nullptr, 1); }},
        {"check: handle",
         [&](bool& n) { return orvelapi_check_fw_update_needed(nullptr, &n, &one, 1, &one, 1, &one, 1); }},
        {"launch: mcu", [&](bool&) { return orvelapi_launch_fw_update(h, true, nullptr, 1, &one, 1, &one, 1); }},
        {"launch: recovery", [&](bool&) { return orvelapi_launch_fw_update(h, true, &one, 1, nullptr, 1, &one, 1); }},
        {"launch: fpga", [&](bool&) { return orvelapi_launch_fw_update(h, true, &one, 1, &one, 1, nullptr, 1); }},
        {"launch: handle", [&](bool&) { return orvelapi_launch_fw_update(nullptr, true, &one, 1, &one, 1, &one, 1); }},
        {"serial: text", [&](bool&) { return orvelapi_change_sn(h, nullptr, 13); }},
        {"serial: handle", [&](bool&) { return orvelapi_change_sn(nullptr, sn.data(), uint32_t(sn.size())); }},
        {"progress", [&](bool&) { return orvelapi_get_firmware_update_progress(h, nullptr); }},
        {"done", [&](bool&) { return orvelapi_get_firmware_update_done_flag(h, nullptr); }},
        {"reboot: handle", [&](bool&) { return orvelapi_reboot_and_close(nullptr); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        bool needed = true;
        EXPECT_EQ(c.run(needed), INVALID_ARGUMENT);
        // A check clears `needed` before it looks at anything else.
        if (std::strncmp(c.name, "check: ", 7) == 0 && std::strcmp(c.name, "check: needed") != 0) {
            EXPECT_FALSE(needed);
        }
    }
    EXPECT_TRUE(fs.requests().empty());
    EXPECT_TRUE(inst->received(2).empty());
    EXPECT_TRUE(fs.restarts().empty());
    EXPECT_FALSE(done_flag(h));
    EXPECT_TRUE(ready_flag(h));
    EXPECT_EQ(orvelapi_get_last_error(h), OK);
}

TEST_F(FirmwareApi, WithoutAnOpenInstrumentNothingStarts) {
    ASSERT_EQ(orvelapi_device_close(h), OK);
    ASSERT_TRUE(api_test::eventually([&] { return !api_test::is_open(h) && ready_flag(h); }));
    api_test::handle never_opened(ORVEL_S);
    std::string sn = api_test::serial(ORVEL_S, 2);
    for (void* handle : {static_cast<void*>(h), static_cast<void*>(never_opened)}) {
        bool needed = true;
        EXPECT_EQ(check(handle, factory(), needed), DEVICE_NOT_OPEN);
        EXPECT_FALSE(needed);
        EXPECT_EQ(launch(handle, true, factory()), DEVICE_NOT_OPEN);
        EXPECT_EQ(orvelapi_change_sn(handle, sn.data(), uint32_t(sn.size())), DEVICE_NOT_OPEN);
        EXPECT_FALSE(done_flag(handle));
        EXPECT_EQ(orvelapi_get_last_error(handle), OK) << "nothing ran in the background";
    }
    EXPECT_TRUE(fs.requests().empty());
}

// ---- alongside a capture -------------------------------------------------------

// 10 000 pre-trigger samples at 5 kHz: a two-second countdown during which
// the capture holds the operation lock.
orvelapi_settings_t slow_countdown_settings() { return test_support::api_settings(200'000, 190'000, 5'000, false); }

TEST_F(FirmwareApi, ACheckDuringACaptureIsBusyAndLeavesTheCaptureAlone) {
    ov::set_signals(*inst, "0-17=random:5,300,3000");
    ASSERT_EQ(
        orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1}, slow_countdown_settings()),
        OK);
    bool config_done = false;
    ASSERT_TRUE(
        api_test::eventually([&] { return orvelapi_get_config_done_flag(h, &config_done) == OK && config_done; }));
    bool needed = true;
    EXPECT_EQ(check(h, with_fpga(ov::make_image(image_kind::core, {2, 4})), needed), BUSY);
    EXPECT_FALSE(needed);
    EXPECT_TRUE(fs.requests().empty());

    bool captured = false;
    ASSERT_TRUE(api_test::eventually(
        [&] {
            return orvelapi_get_last_error(h) != OK ||
                   (orvelapi_get_capture_done_flag(h, &captured) == OK && captured && ready_flag(h));
        },
        60s));
    ASSERT_EQ(orvelapi_get_last_error(h), OK) << last_error_text(h);
    // The capture holds what the instrument sent: channel 0 against the truth.
    const auto truth = ov::last_run(*inst);
    ASSERT_TRUE(truth);
    uint64_t changes = 0;
    EXPECT_EQ(test_support::compare_capture(h, *truth, slow_countdown_settings(), {test_support::extent::whole, {0u}},
                                            &changes),
              "");
    EXPECT_GT(changes, 0u);

    // Once the capture is over the check goes through.
    EXPECT_EQ(check(h, factory(), needed), OK);
    EXPECT_FALSE(needed);
}

}  // namespace
