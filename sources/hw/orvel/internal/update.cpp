/*
 * Checks, installs and proves the instrument's firmware images and writes its serial-number file,
 * all through the file loader, which offers open, write, close, remove, exists and a CRC check but
 * no read. is_needed compares the CRC-32 of a new image's SHA-256 digest with the instrument's CRC
 * of the stored signature. do_update writes an image and only then its signature.
 * do_update_if_needed chains these under the operation lock, refuses an unsafe restart, restarts
 * through the status getter, reopens the USB handle and reads the restarted instrument's report
 * from the shared status record. Each phase is published in status_.
 */
#include "hw/orvel/internal/update.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "hw/exception.h"
#include "hw/keep_alive.h"
#include "kor_cpp/korcom/crc.h"
#include "kor_cpp/mbedtls-wrap/mbedtls.h"

namespace orvel {

namespace {

// USB identity of the instrument's controller.
constexpr uint16_t instrument_vid = 0x1FC9;
constexpr uint16_t instrument_pid = 0x82A5;

// Image, digest and serial number all use this CRC-32; check_crc compares it with the instrument's
// own CRC, so both sides must compute the same function or every check reports a difference.
uint32_t crc32(std::span<const uint8_t> bytes) { return kor_utils::crc32_table.compute(bytes); }

// The signature file's content: the image's SHA-256 digest.
std::vector<uint8_t> signature_of(const std::vector<uint8_t>& image) {
    // Copied into a byte vector so that the digest can be written and CRC-checked exactly like an
    // image.
    const auto digest = kor::mbedtls::sha256(image);
    return {digest.begin(), digest.end()};
}

// Printable ASCII, space through tilde; where char is signed, bytes from 0x80 up are negative and
// fail too.
bool is_printable(char c) { return c >= 0x20 && c <= 0x7E; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lowercase_first(std::string text) {
    // Only an ASCII capital in the first position changes, e.g. "Core firmware" becomes "core
    // firmware" for use inside a sentence.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// "controller 1.5 build 0x0300, core 2.4": the versions in a status report.
std::string reported_versions(const status_t& report) {
    char text[96];
    // Group 0's code carries the core version as two nibbles: a code of 0x24 prints as "2.4". With
    // no groups the core shows as 0.0.
    const unsigned code = report.groups.empty() ? 0u : report.groups[0].fpga_code;
    std::snprintf(text, sizeof text, "controller %u.%u build 0x%04X, core %u.%u", unsigned(report.mcu_major),
                  unsigned(report.mcu_minor), unsigned(report.mcu_build), code / 16, code % 16);
    return text;
}

// Empty for a model outside the table, which no serial number then matches.
std::string_view product_code(hw::model_t model) {
    const hw::model_profile* profile = hw::find_profile(model);
    // An unknown model yields an empty code, which check_serial refuses outright.
    return profile ? profile->product_code : std::string_view{};
}

}  // namespace

update::fw_descriptor update::descriptor(fw_t t) {
    switch (t) {
        case core:
            return {"fpga.bin", "Core firmware"};
        case controller:
            return {"mcu.bin", "Controller firmware"};
        case recovery:
            return {"recovery_mcu.bin", "Recovery firmware"};
    }
    // Reached only for a value outside the three enumerators, e.g. one cast from a stray integer.
    throw hw::exception(hw::invalid_argument, "firmware update: unknown image kind " + std::to_string(int(t)));
}

// files_ is declared after log_, so it is built from the already moved-in member log_ and not from
// the moved-from parameter.
update::update(libusb::driver& driver, communication& comm, log_t log, status_getter& getter, const status_t& record,
               kor::timed_mutex& busy, hw::status& status, progress_t& progress, timing t)
    : driver_(driver),
      log_(std::move(log)),
      getter_(getter),
      record_(record),
      busy_(busy),
      status_(status),
      progress_(progress),
      timing_(t),
      files_(comm, log_, t.files) {}

void update::log(std::string text) const noexcept {
    try {
        if (log_) log_(std::move(text));
    } catch (...) {
        // A failing log sink must not fail the update.
    }
}

template <class Body>
bool update::with_operation_lock(std::chrono::milliseconds wait, const std::string& what, Body&& body) {
    // The lock is released by hand on both paths, so an exception from `body` leaves the
    // instrument unlocked before it propagates.
    if (!busy_.try_lock_for(wait)) throw hw::exception(hw::busy, what + ": another operation holds the instrument");
    bool result = false;
    try {
        result = body();
    } catch (...) {
        busy_.unlock();
        throw;
    }
    busy_.unlock();
    return result;
}

// ---- checking ---------------------------------------------------------------

bool update::is_needed(const image_t& image, fw_t t) {
    // Computed and the status set before the empty check, so even an empty image shows "Checking
    // firmware" and zero progress.
    const image_t digest = signature_of(image);
    const uint32_t digest_crc = crc32(digest);
    const fw_descriptor fw = descriptor(t);
    progress_.set(0);
    status_.set(hw::status::preparing, "Checking firmware: " + fw.label);
    if (image.empty()) return false;
    if (!files_.file_exists(fw.hash_name())) return true;
    // A signature whose CRC differs from the new digest's belongs to another image or to a cut
    // write; either way the image is needed.
    return !files_.check_crc(fw.hash_name(), digest_crc);
}

bool update::is_needed(const image_t& controller, const image_t& recovery, const image_t& core_image) {
    // Stops at the first needed image and leaves the status on that image's check message; only
    // when none is needed does the status return to idle.
    if (is_needed(recovery, fw_t::recovery)) return true;
    if (is_needed(controller, fw_t::controller)) return true;
    if (is_needed(core_image, fw_t::core)) return true;
    status_.set(hw::status::idle, "");
    return false;
}

bool update::try_is_needed(const image_t& controller, const image_t& recovery, const image_t& core_image,
                           std::chrono::milliseconds lock_wait) {
    return with_operation_lock(lock_wait, "firmware check",
                               [&] { return is_needed(controller, recovery, core_image); });
}

// ---- installing ---------------------------------------------------------------

void update::write_file(const std::string& name, const image_t& bytes, const char* what) {
    // A refused open or close throws without cleanup; only a failed write closes the file first.
    if (!files_.file_open(name))
        throw hw::exception(hw::firmware_error, std::string(what) + ": the instrument refused to open " + name);
    if (!files_.file_write(bytes, progress_)) {
        // Left open, the file would make the instrument refuse the next open.
        files_.close_quietly(name);
        throw hw::exception(hw::firmware_error, std::string(what) + ": writing " + name + " failed");
    }
    if (!files_.file_close(name))
        throw hw::exception(hw::firmware_error, std::string(what) + ": the instrument refused to close " + name);
}

void update::remove_signature_quietly(const fw_descriptor& fw) noexcept {
    try {
        // A refusal and an exception both end in the log line below; neither escapes, so the
        // caller's original exception is the one rethrown.
        if (files_.file_remove(fw.hash_name())) return;
    } catch (...) {
    }
    log("firmware update: could not remove " + fw.hash_name() + "; the next check may not see the failed install");
}

bool update::do_update(const image_t& image, fw_t t) {
    const fw_descriptor fw = descriptor(t);
    // Writing an empty image would erase that firmware on the instrument.
    if (image.empty()) throw hw::exception(hw::invalid_argument, "firmware update: empty image for " + fw.file_name);
    const uint32_t image_crc = crc32(image);
    progress_.set(0);
    status_.set(hw::status::updating_firmware, "Updating firmware: " + fw.label);

    // Without its signature the image is "needed" until it is proven; a
    // signature that stays would vouch for whatever the write leaves.
    if (!files_.file_remove(fw.hash_name()))
        throw hw::exception(hw::firmware_error, "firmware update: the instrument refused to remove " + fw.hash_name() +
                                                    "; " + fw.file_name + " left untouched");
    // A refusal here is only logged: write_file still opens the file and throws if the instrument
    // refuses that.
    if (!files_.file_remove(fw.file_name))
        log("firmware update: the instrument kept " + fw.file_name + "; rewriting it");
    write_file(fw.file_name, image, "firmware update");

    status_.set(hw::status::updating_firmware, "Verifying firmware integrity..." + fw.label);
    // A failure here leaves the image without a signature, so the next is_needed answers true and
    // require_restartable refuses a restart.
    if (!files_.check_crc(fw.file_name, image_crc))
        throw hw::exception(hw::firmware_error,
                            "firmware update: the instrument's CRC of " + fw.file_name + " differs from the image's");

    // The signature goes last: only a verified image ever has one.
    const image_t digest = signature_of(image);
    const uint32_t digest_crc = crc32(digest);
    // Only the signature steps need cleanup; before them the signature was already removed.
    try {
        status_.set(hw::status::updating_firmware, "Writing firmware signature..." + fw.label);
        write_file(fw.hash_name(), digest, "firmware update");

        status_.set(hw::status::updating_firmware, "Veryfing firmware signature integrity..." + fw.label);
        if (!files_.check_crc(fw.hash_name(), digest_crc))
            throw hw::exception(hw::firmware_error, "firmware update: the instrument's CRC of " + fw.hash_name() +
                                                        " differs from the digest's");
    } catch (...) {
        // A signature that was not proven must not answer "not needed" next time.
        remove_signature_quietly(fw);
        throw;
    }
    return true;
}

void update::require_restartable(const char* what, const std::string& serial) {
    // The instrument offers no read of a file, only its CRC: a signature is
    // known to vouch for nothing when it is missing or empty. A digest fits
    // in one write piece, so a signature write cut short leaves it empty.
    const uint32_t empty_crc = crc32({});
    // Checked core, controller, recovery; `refuse` throws, so the first bad image ends the loop
    // and is the one named.
    for (fw_t t : {fw_t::core, fw_t::controller, fw_t::recovery}) {
        const fw_descriptor fw = descriptor(t);
        const auto refuse = [&](const std::string& why) {
            throw hw::exception(hw::firmware_error, std::string(what) + ": " + why + "; install the " +
                                                        lowercase_first(fw.label) + " (" + fw.file_name +
                                                        ") again before restarting the instrument");
        };
        if (!files_.file_exists(fw.hash_name()))
            refuse(fw.file_name + " has no signature (an install of it did not finish)");
        if (files_.check_crc(fw.hash_name(), empty_crc))
            refuse(fw.hash_name() + " is empty (the write of " + fw.file_name + "'s signature was cut short)");
    }
    // A serial-number change cut short leaves "sn.txt" empty or partial: the
    // instrument would come back under no serial or another one.
    const std::vector<uint8_t> bytes(serial.begin(), serial.end());
    // Compared by CRC only: the file must hold exactly the serial's bytes, so a partial or empty
    // write fails this check.
    if (!files_.check_crc(serial_file, crc32(bytes)))
        throw hw::exception(hw::firmware_error, std::string(what) + ": " + serial_file + " does not hold " + serial +
                                                    " (a serial-number change did not finish); set the serial "
                                                    "number again before restarting the instrument");
}

bool update::install_if_needed(bool force, const image_t& image, fw_t t) {
    // With `force`, is_needed is skipped, so an unchanged image is rewritten; an empty one is
    // still skipped, since do_update would throw for it.
    if (force && image.empty()) {
        log(descriptor(t).label + ": empty image, not installed");
        return false;
    }
    if (!force && !is_needed(image, t)) return false;
    return do_update(image, t);
}

void update::do_update_if_needed(bool force, const image_t& controller, const image_t& recovery,
                                 const image_t& core_image, const std::string& serial,
                                 const std::function<void()>& after_restart) {
    if (!busy_.try_lock_for(timing_.lock_wait)) {
        // The status is set to idle before the busy exception, so a failed lock attempt does not
        // leave an update shown.
        status_.set(hw::status::idle, "");
        throw hw::exception(hw::busy, "firmware update: another operation holds the instrument");
    }
    try {
        // Core, then recovery, then controller; a throw stops the sequence, leaving earlier images
        // installed and later ones untouched, with no restart.
        const bool core_installed = install_if_needed(force, core_image, fw_t::core);
        const bool recovery_installed = install_if_needed(force, recovery, fw_t::recovery);
        const bool controller_installed = install_if_needed(force, controller, fw_t::controller);
        if (core_installed || recovery_installed || controller_installed) {
            // The boot loader would run an image without a signature, which
            // may be a cut write: such a restart is never requested.
            require_restartable("firmware update", serial);
            // A new controller image is applied by the boot loader.
            if (!reboot(recovery_installed || controller_installed, serial))
                throw hw::exception(hw::not_responding, "firmware update: the instrument " + serial +
                                                            " did not come back after its restart");
            check_restarted(after_restart);
        }
        status_.set(hw::status::idle, "");
        // Set only after the status is idle and after after_restart has run, as the last step.
        done_.store(true);
    } catch (...) {
        busy_.unlock();
        throw;
    }
    busy_.unlock();
}

void update::check_restarted(const std::function<void()>& after_restart) {
    // reboot's wait_for_startup had the getter decode the startup report into this record; a
    // snapshot is taken so the checks and the log see one consistent report.
    const status_t report = record_.snapshot();
    const std::string versions = reported_versions(report);
    if (!runs_recovery(report)) {
        log("firmware update: the instrument is back with " + versions);
        // On the normal path an exception from after_restart propagates and fails the update.
        if (after_restart) after_restart();
        return;
    }
    log("firmware update: the instrument is back running its recovery image, " + versions);
    // The link is still brought up, so that the images can be installed again
    // without reopening the instrument; the recovery image is the failure.
    try {
        // Failures here are only logged, so the recovery-image exception below is always the one
        // thrown.
        if (after_restart) after_restart();
    } catch (const std::exception& e) {
        log(std::string("firmware update: after the restart into the recovery image: ") + e.what());
    } catch (...) {
        log("firmware update: after the restart into the recovery image: bringing the link up failed");
    }
    throw hw::exception(hw::firmware_error,
                        "firmware update: after the restart the instrument runs its recovery image (" + versions +
                            "): an image did not verify against its signature; install the three images again with "
                            "force");
}

// ---- restarting ------------------------------------------------------------------

bool update::reboot(bool bootloader, const std::string& serial) {
    if (bootloader) {
        log("Rebooting in bootloader mode...\n");
        // The request's result is ignored; whether the instrument comes back is decided by the
        // reopen search below.
        getter_.request_bootloader();
    } else {
        log("Rebooting...\n");
        getter_.request_reboot();
    }
    status_.set(hw::status::updating_firmware, "Rebooting to apply firmware update");

    libusb::device wanted;
    wanted.vid = instrument_vid;
    wanted.pid = instrument_pid;
    wanted.serial = serial;
    bool found = false;
    {
        // No other open or reopen of this driver while the instrument is away.
        std::lock_guard driver_lock(driver_.driver_mutex());
        driver_.close();
        std::this_thread::sleep_for(timing_.reopen_pause);
        log("Reopen\n");
        // With the default timing: a 200 ms pause, then up to 37 searches 250 ms apart, about 9.45
        // s in all. `t` is the time already spent in searches, logged for progress: attempt 4 logs
        // 1000.
        for (unsigned attempt = 0; attempt < timing_.reopen_attempts; ++attempt) {
            const auto t = uint64_t(attempt) * uint64_t(timing_.reopen_interval.count());
            hw::keep_alive::instance().push_unique(serial);
            found = driver_.open(wanted);
            log("Waiting for device..." + std::to_string(t));
            status_.set(hw::status::updating_firmware, "Waiting for device startup");
            // The interval is slept even after a successful open, before the loop breaks.
            std::this_thread::sleep_for(timing_.reopen_interval);
            // Found at the last search too: the handle is open and used.
            if (found) break;
        }
        if (!found) {
            log("Unable to reopen deivice");
            return false;
        }
    }
    // Failure to report a loaded FPGA within startup_timeout_ms makes the restart count as failed.
    return getter_.wait_for_startup(serial, timing_.startup_timeout_ms);
}

// ---- serial number -----------------------------------------------------------------

void update::check_serial(std::string_view serial, hw::model_t model) {
    const std::string_view code = product_code(model);
    if (serial.size() > max_serial_length)
        throw hw::exception(hw::invalid_serial, "serial-number change: " + std::to_string(serial.size()) +
                                                    " characters, at most " + std::to_string(max_serial_length));
    if (!std::all_of(serial.begin(), serial.end(), is_printable))
        throw hw::exception(hw::invalid_serial, "serial-number change: the serial number holds unprintable characters");
    // A separate family check gives its own message; a model code also begins with the family
    // code.
    if (serial.substr(0, hw::product_codes::family.size()) != hw::product_codes::family)
        throw hw::exception(hw::invalid_serial, "serial-number change: \"" + std::string(serial) +
                                                    "\" does not begin with the family code " +
                                                    std::string(hw::product_codes::family));
    // Example: with a model code C, "C0042" passes, "C" fails for want of digits and "C42a" fails
    // on its letter.
    if (code.empty() || serial.substr(0, code.size()) != code)
        throw hw::exception(hw::invalid_serial, "serial-number change: \"" + std::string(serial) +
                                                    "\" does not carry this model's code " + std::string(code));
    // Safe: the previous check passing means the serial is at least as long as the code.
    const std::string_view unit = serial.substr(code.size());
    if (unit.empty() || !std::all_of(unit.begin(), unit.end(), is_digit))
        throw hw::exception(hw::invalid_serial, "serial-number change: \"" + std::string(serial) +
                                                    "\" must be the code " + std::string(code) +
                                                    " followed by the unit number's digits");
}

bool update::change_sn(const std::vector<uint8_t>& data, hw::model_t model, const std::function<void()>& written) {
    // Validated before the lock is taken, so a bad serial fails at once without waiting for
    // another operation.
    check_serial(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), model);
    return with_operation_lock(timing_.lock_wait, "serial-number change", [&] {
        const uint32_t data_crc = crc32(data);
        // The result is ignored: a missing file is fine, and write_file throws if the instrument
        // refuses the open.
        files_.file_remove(serial_file);
        write_file(serial_file, data, "serial-number change");
        if (!files_.check_crc(serial_file, data_crc))
            throw hw::exception(hw::firmware_error, std::string("serial-number change: the instrument's CRC of ") +
                                                        serial_file + " differs from the serial number's");
        // Recorded before done: a client that sees done finds the new serial known.
        if (written) written();
        done_.store(true);
        return true;
    });
}

}  // namespace orvel
