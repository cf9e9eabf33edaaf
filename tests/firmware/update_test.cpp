// The update procedure against the virtual instrument: what it checks, what
// it rewrites, how it restarts and reopens the instrument, how it fails, and
// the serial-number change.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "file_requests.h"
#include "fixture.h"
#include "kor_cpp/mbedtls-wrap/mbedtls.h"

namespace {

using namespace firmware_test;
using orvel::update;
using ov::image_kind;

std::vector<uint8_t> factory(image_kind k) { return ov::factory_image(k); }

using firmware_test::touched;

// Serial text as the byte vector that change_sn takes, without any terminator.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// With all three images equal to the factory ones, the check makes three CRC requests for three
// images, writes no file and restarts nothing, yet still ends idle and done.
TEST(update, nothing_is_written_when_every_signature_matches) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    dev.updater->do_update_if_needed(false, factory(image_kind::controller), factory(image_kind::recovery),
                                     factory(image_kind::core), serial());
    EXPECT_TRUE(touched(dev.fs.requests()).empty());
    EXPECT_EQ(of_op(dev.fs.requests(), ov::file_op::crc).size(), 3u);
    EXPECT_TRUE(dev.fs.restarts().empty());
    EXPECT_EQ(dev.status->value(), hw::status::idle);
    EXPECT_TRUE(dev.updater->done());
}

TEST(update, a_changed_core_image_rewrites_only_its_files_and_reboots) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    std::vector<std::string> texts;
    // Every status text is collected so the checks below can find each step of the update by its
    // message; the listener is removed as soon as the update returns.
    dev.status->set_listener([&](uint8_t, const std::string& text) { texts.push_back(text); });
    // Version 2.4, which fpga_version must report once the instrument is reopened after the
    // reboot.
    const auto core = ov::make_image(image_kind::core, {2, 4}, 3000, 7);

    dev.updater->do_update_if_needed(false, factory(image_kind::controller), factory(image_kind::recovery), core,
                                     serial());
    dev.status->set_listener(nullptr);

    // Only the core image and its signature file are written; the controller's file keeps its
    // factory bytes.
    EXPECT_EQ(touched(dev.fs.requests()), (std::set<std::string>{"fpga.bin", "fpga.bin.hash"}));
    EXPECT_EQ(dev.fs.read("fpga.bin"), core);
    // The signature file holds the raw 32-byte SHA-256 of the image, not a hex text of it.
    const auto digest = kor::mbedtls::sha256(core);
    EXPECT_EQ(dev.fs.read("fpga.bin.hash"), std::vector<uint8_t>(digest.begin(), digest.end()));
    EXPECT_EQ(dev.fs.read("fpga.bin.hash")->size(), 32u);
    EXPECT_EQ(dev.fs.read("mcu.bin"), factory(image_kind::controller));
    // A plain reboot, and the instrument is open again with the new core.
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{2});
    EXPECT_TRUE(dev.drv->is_open());
    EXPECT_EQ(dev.fpga_version->get().major, 2);
    EXPECT_EQ(dev.fpga_version->get().minor, 4);
    EXPECT_TRUE(dev.updater->done());
    EXPECT_EQ(dev.status->value(), hw::status::idle);
    for (const char* text :
         {"Updating firmware: Core firmware", "Verifying firmware integrity...Core firmware",
          "Writing firmware signature...Core firmware", "Veryfing firmware signature integrity...Core firmware",
          "Rebooting to apply firmware update", "Waiting for device startup"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;

    // The next check finds everything current.
    dev.fs.clear_requests();
    // is_needed reads the signatures again; after the update it finds all three images current and
    // writes nothing.
    EXPECT_FALSE(dev.updater->is_needed(factory(image_kind::controller), factory(image_kind::recovery), core));
    EXPECT_TRUE(touched(dev.fs.requests()).empty());
}

TEST(update, a_changed_controller_image_restarts_into_the_boot_loader) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    // Controller version 1.5 build 0x0300; a controller change restarts with code 3, where the
    // core-only change above restarts with 2.
    const auto controller = ov::make_image(image_kind::controller, {1, 5, 0x0300}, 2000, 3);
    dev.updater->do_update_if_needed(false, controller, factory(image_kind::recovery), factory(image_kind::core),
                                     serial());
    EXPECT_EQ(touched(dev.fs.requests()), (std::set<std::string>{"mcu.bin", "mcu.bin.hash"}));
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{3});
    const auto mcu = dev.mcu_version->get();
    EXPECT_EQ(mcu.major, 1);
    EXPECT_EQ(mcu.minor, 5);
    EXPECT_EQ(mcu.third, 0x0300);
    // The versions in this line are those read from the instrument after it is reopened; the core,
    // left untouched, still reports 2.3.
    EXPECT_TRUE(dev.log.contains("the instrument is back with controller 1.5 build 0x0300, core 2.3"));
    EXPECT_TRUE(dev.updater->done());
}

// A signature that the host cannot tell from a good one (not empty) but that
// does not verify: the boot loader starts the recovery image, which says so.
// The update fails instead of reporting success; a forced install of the
// three images brings the instrument out of it.
TEST(update, a_restart_into_the_recovery_image_fails_the_update) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    dev.fs.put("recovery_mcu.bin.hash", std::vector<uint8_t>(32, 0x5A));
    const auto controller = ov::make_image(image_kind::controller, {1, 5, 0x0300}, 2000, 3);
    EXPECT_EQ(error_code_of([&] {
                  // The recovery image is passed empty, so it is not rewritten and the
                  // unverifiable signature stays on the instrument through the restart.
                  dev.updater->do_update_if_needed(false, controller, {}, factory(image_kind::core), serial());
              }),
              hw::firmware_error);
    EXPECT_FALSE(dev.updater->done());
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{3});
    EXPECT_TRUE(dev.fs.running_recovery());
    EXPECT_TRUE(dev.log.contains("back running its recovery image, controller 0.0 build 0x0000, core 2.3"));
    EXPECT_TRUE(dev.drv->is_open());
    // The bench saw the host restart it so.
    EXPECT_EQ(dev.bench->misuse().unverified_restarts, 1u);
    dev.bench->clear_misuse();

    // Forced with all three images, so the recovery image and its signature are rewritten and the
    // next restart comes up in the controller image.
    dev.updater->do_update_if_needed(true, controller, factory(image_kind::recovery), factory(image_kind::core),
                                     serial());
    EXPECT_TRUE(dev.updater->done());
    EXPECT_FALSE(dev.fs.running_recovery());
    EXPECT_EQ(dev.mcu_version->get().minor, 5);
    EXPECT_TRUE(dev.log.contains("the instrument is back with controller 1.5 build 0x0300"));
}

// The instrument is back only by the last search: the handle found then is
// opened and used, not left open behind a failure.
TEST(update, an_instrument_found_at_the_last_search_is_used) {
    auto t = device::default_timing();
    // A single attempt, so the reboot succeeds only if the handle from that one search is opened
    // and used.
    t.reopen_attempts = 1;
    t.reopen_pause = 1500ms;  // the restart without off time is over long before
    const auto owner = std::make_unique<device>(t);
    device& dev = *owner;
    dev.fs.set_restart({.reboot_off = 0ms, .bootloader_off = 0ms, .grace = 1000ms});
    // With false the restart is recorded as 2, the same plain reboot that a core update makes.
    EXPECT_TRUE(dev.updater->reboot(false, serial()));
    EXPECT_FALSE(dev.log.contains("Unable to reopen deivice"));
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{2});
    EXPECT_TRUE(dev.drv->is_open());
    EXPECT_EQ(dev.fpga_version->get().major, 2);  // its startup report was taken
}

TEST(update, a_missing_signature_is_needed_without_a_crc_request) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    dev.fs.erase("fpga.bin.hash");
    // When the signature file is absent, one exists request is the only file request: no CRC is
    // asked, since there is nothing to compare it with.
    EXPECT_TRUE(dev.updater->is_needed(factory(image_kind::core), update::core));
    const auto requests = dev.fs.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].op, ov::file_op::exists);
    EXPECT_EQ(requests[0].name, "fpga.bin.hash");
}

TEST(update, empty_images_are_never_installed_even_when_forced) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    const auto core = ov::make_image(image_kind::core, {3, 0}, 600, 9);
    // Forced, yet the two empty images are skipped: only the core files are touched and the
    // controller and recovery files keep their factory content.
    dev.updater->do_update_if_needed(true, {}, {}, core, serial());
    EXPECT_EQ(touched(dev.fs.requests()), (std::set<std::string>{"fpga.bin", "fpga.bin.hash"}));
    EXPECT_EQ(dev.fs.read("mcu.bin"), factory(image_kind::controller));
    EXPECT_EQ(dev.fs.read("recovery_mcu.bin"), factory(image_kind::recovery));
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{2});
    EXPECT_TRUE(dev.log.contains("Controller firmware: empty image, not installed"));
    EXPECT_TRUE(dev.log.contains("Recovery firmware: empty image, not installed"));
    // An empty image is never reported as needed, while installing one directly throws
    // invalid_argument.
    EXPECT_FALSE(dev.updater->is_needed({}, update::recovery));
    EXPECT_EQ(error_code_of([&] { dev.updater->do_update({}, update::core); }), hw::invalid_argument);
}

TEST(update, forced_installation_rewrites_every_image) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    dev.updater->do_update_if_needed(true, factory(image_kind::controller), factory(image_kind::recovery),
                                     factory(image_kind::core), serial());
    // The images match, but force rewrites all six files; the controller was rewritten, so the
    // restart is 3.
    EXPECT_EQ(touched(dev.fs.requests()), (std::set<std::string>{"fpga.bin", "fpga.bin.hash", "mcu.bin", "mcu.bin.hash",
                                                                 "recovery_mcu.bin", "recovery_mcu.bin.hash"}));
    EXPECT_EQ(dev.fs.restarts(), std::vector<uint8_t>{3});
    EXPECT_TRUE(dev.updater->done());
}

TEST(update, an_unplug_during_an_image_write_leaves_it_unsigned_and_needed) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    const auto core = ov::make_image(image_kind::core, {2, 5}, 3000, 11);
    // The instrument drops off while the core image is being written, before its signature is
    // written.
    dev.fs.set_faults({.unplug_at_write = 3});
    EXPECT_EQ(error_code_of([&] {
                  dev.updater->do_update_if_needed(false, factory(image_kind::controller),
                                                   factory(image_kind::recovery), core, serial());
              }),
              hw::firmware_error);
    EXPECT_FALSE(dev.updater->done());
    // Without a signature the partial image is still needed after reconnecting, and no restart was
    // attempted.
    EXPECT_FALSE(dev.fs.exists("fpga.bin.hash"));
    EXPECT_TRUE(dev.fs.restarts().empty());

    // The test plugs the instrument in and reopens it, as the core would after an unplug.
    ASSERT_TRUE(dev.reconnect());
    EXPECT_TRUE(dev.updater->is_needed(factory(image_kind::controller), factory(image_kind::recovery), core));
}

TEST(update, an_instrument_that_never_comes_back_fails_with_not_responding) {
    auto t = device::default_timing();
    // Five attempts 50ms apart bound how long the update waits for an instrument that never
    // returns.
    t.reopen_attempts = 5;
    t.reopen_interval = 50ms;
    const auto owner = std::make_unique<device>(t);
    device& dev = *owner;
    const auto core = ov::make_image(image_kind::core, {2, 6}, 700, 13);
    dev.fs.set_faults({.never_back = true});
    EXPECT_EQ(error_code_of([&] {
                  dev.updater->do_update_if_needed(false, factory(image_kind::controller),
                                                   factory(image_kind::recovery), core, serial());
              }),
              hw::not_responding);
    EXPECT_FALSE(dev.updater->done());
    EXPECT_TRUE(dev.log.contains("Unable to reopen deivice"));
    // The operation lock is free again.
    EXPECT_TRUE(dev.busy->try_lock());
    dev.busy->unlock();

    // What was written stays written: once back, the image is current.
    dev.fs.set_faults({});
    ASSERT_TRUE(dev.reconnect());
    EXPECT_FALSE(dev.updater->is_needed(factory(image_kind::controller), factory(image_kind::recovery), core));
}

TEST(update, refusals_and_crc_mismatches_fail_with_a_firmware_error) {
    // Each case refuses one open, close or write, or makes one CRC mismatch, on a single install
    // of the core image.
    const ov::file_faults cases[] = {
        {.refuse = 1, .refuse_op = ov::file_op::open},
        {.refuse = 1, .refuse_op = ov::file_op::close},
        {.refuse = 1, .refuse_op = ov::file_op::write},
        {.crc_mismatch = 1},
    };
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    // All cases run on one device, so a file left open or a signature left behind by one case
    // would show in the next.
    for (const auto& faults : cases) {
        dev.fs.set_faults(faults);
        EXPECT_EQ(error_code_of([&] {
                      dev.updater->do_update(ov::make_image(image_kind::core, {2, 7}), update::core);
                  }),
                  hw::firmware_error);
        // A failed install never leaves a signature, so the partial image stays needed.
        EXPECT_FALSE(dev.fs.exists("fpga.bin.hash"));
    }
    // No failure left a file open: the instrument takes the next install.
    const auto image = ov::make_image(image_kind::core, {2, 8});
    EXPECT_TRUE(dev.updater->do_update(image, update::core));
    EXPECT_EQ(dev.fs.read("fpga.bin"), image);
}

TEST(update, operations_wait_a_bounded_time_for_the_operation_lock) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    // The test holds the operation lock, so each entry point below must give up with hw::busy
    // rather than wait forever.
    dev.busy->lock();
    const std::function<void()> calls[] = {
        [&] { dev.updater->do_update_if_needed(true, {}, {}, factory(image_kind::core), serial()); },
        [&] { dev.updater->try_is_needed({}, {}, factory(image_kind::core), 100ms); },
        [&] { dev.updater->change_sn(bytes_of(serial()), model); },
    };
    for (const auto& call : calls) EXPECT_EQ(error_code_of(call), hw::busy);
    dev.busy->unlock();
    // No file request was made and no state changed while the lock was held.
    EXPECT_TRUE(dev.fs.requests().empty());
    EXPECT_EQ(dev.status->value(), hw::status::idle);
    EXPECT_FALSE(dev.updater->done());
    // Once the lock is free, the same kind of bounded check gets through and finds the factory
    // images current.
    EXPECT_FALSE(dev.updater->try_is_needed(factory(image_kind::controller), factory(image_kind::recovery),
                                            factory(image_kind::core), 100ms));
}

TEST(update, serial_numbers_of_another_family_or_model_are_refused) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    // Too short, empty, another model's serial, a control byte, one digit too long, a bare prefix
    // and an embedded space.
    const std::string refused[] = {
        "739",
        "",
        "7390603000001",
        ov::make_serial(ov::model_m, 1),
        "7391603\x01"
        "00001",
        "7391603" + std::string(121, '0'),
        "7391603",
        "7391603 12",
    };
    for (const auto& s : refused) {
        SCOPED_TRACE(s);
        EXPECT_EQ(error_code_of([&] { dev.updater->change_sn(bytes_of(s), model); }), hw::invalid_serial);
    }
    // Every refusal happens before any file request, so sn.txt keeps the original serial.
    EXPECT_TRUE(dev.fs.requests().empty());
    EXPECT_EQ(dev.fs.read("sn.txt"), bytes_of(serial()));
    // One zero fewer than the refused long serial is accepted, which fixes the length limit
    // between the two.
    EXPECT_NO_THROW(update::check_serial("7391603" + std::string(120, '0'), model));
}

TEST(update, a_new_serial_number_shows_after_the_restart) {
    const auto owner = std::make_unique<device>();
    device& dev = *owner;
    const std::string fresh = ov::make_serial(ov::model_l, 424242);
    // change_sn writes sn.txt but does not restart, so the instrument keeps reporting its old
    // serial until the reboot below.
    EXPECT_TRUE(dev.updater->change_sn(bytes_of(fresh), model));
    EXPECT_TRUE(dev.updater->done());
    EXPECT_EQ(dev.fs.read("sn.txt"), bytes_of(fresh));
    EXPECT_TRUE(dev.fs.restarts().empty());

    // The reboot is given the new serial; afterwards both the instrument and the driver's handle
    // identity report it.
    EXPECT_TRUE(dev.updater->reboot(false, fresh));
    EXPECT_EQ(dev.inst->serial(), fresh);
    EXPECT_EQ(dev.drv->handles().identity().serial, fresh);
}

}  // namespace
