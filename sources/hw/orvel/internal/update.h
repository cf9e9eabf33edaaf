#pragma once
// Firmware update and serial-number change of one instrument.
//
// The instrument runs three images, each kept in its file system beside a
// signature file (image name + ".hash") holding the image's SHA-256 digest.
// An image needs installing when its signature file is missing or the
// instrument's CRC-32 of it differs from the CRC-32 of the new image's
// digest. An installation removes the signature, writes the image, has the
// instrument prove it with a CRC-32, and only then writes the signature, so
// an interrupted update is seen as "needed" the next time. After installing,
// the instrument restarts (into its boot loader when a controller image
// changed) and is opened again over USB. The instrument reports in its status
// report whether its controller runs the recovery image, which its boot loader
// starts when an image does not verify against its signature: an update that
// ends there has failed.
//
// Threading: do_update_if_needed and change_sn run on the device core's
// background thread and hold the core's operation lock for their whole run;
// is_needed, do_update and reboot take no lock (do_update_if_needed calls
// them under it; a caller of its own holds it, or uses try_is_needed). File
// operations are serialised by the file loader. The done flag and the
// progress are read by the API without waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/model.h"
#include "hw/orvel/communication.h"
#include "hw/orvel/internal/file_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "hw/orvel/status.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/timed_mutex.h"

namespace orvel {

// Waits of the update procedure; the defaults are the instrument's.
struct update_timing {
    file_timing files;
    std::chrono::milliseconds lock_wait{5000};       // for the operation lock
    std::chrono::milliseconds reopen_pause{200};     // after closing the restarting instrument
    std::chrono::milliseconds reopen_interval{250};  // between two searches for it
    unsigned reopen_attempts = 37;                   // searches for it
    uint32_t startup_timeout_ms = 60000;             // its startup report once found
};

class update {
public:
    using log_t = std::function<void(std::string)>;
    using image_t = std::vector<uint8_t>;
    using progress_t = kor::progress<uint8_t, 100>;
    using timing = update_timing;

    enum fw_t : uint8_t { core = 0, controller = 1, recovery = 2 };

    struct fw_descriptor {
        std::string file_name;  // "fpga.bin", "mcu.bin", "recovery_mcu.bin"
        std::string label;      // "Core firmware", ...
        std::string hash_name() const { return file_name + ".hash"; }
    };
    static fw_descriptor descriptor(fw_t t);

    static constexpr const char* serial_file = "sn.txt";
    static constexpr std::size_t max_serial_length = 127;

    // `log` is copied; everything else is the core's and must outlive this.
    // `record` is the status record that `getter` fills.
    update(libusb::driver& driver, communication& comm, log_t log, status_getter& getter, const status_t& record,
           kor::timed_mutex& busy, hw::status& status, progress_t& progress, timing t = {});
    update(const update&) = delete;
    update& operator=(const update&) = delete;

    // Whether image `t` must be installed (an empty image never is).
    bool is_needed(const image_t& image, fw_t t);
    // Whether any must be: the recovery image, then the controller image,
    // then the core image; the first that is answers true. Leaves the status
    // idle when none is. Takes no lock.
    bool is_needed(const image_t& controller, const image_t& recovery, const image_t& core);
    // The same while holding the operation lock, waiting for it at most
    // `lock_wait`; hw::exception 7 when another operation keeps it.
    bool try_is_needed(const image_t& controller, const image_t& recovery, const image_t& core,
                       std::chrono::milliseconds lock_wait) EXCLUDES(busy_);

    // Installs one image and proves it; hw::exception 14 when the instrument
    // refuses a step (the removal of the old signature included: the image
    // is then left untouched) or computes another CRC, 6 for an empty image.
    // A failure after the new signature was begun removes it again (best
    // effort), so the next check finds the image needed.
    bool do_update(const image_t& image, fw_t t);

    // hw::exception 14 unless a restart is safe: all three images have a
    // signature file that can vouch for them, that is one that exists and is
    // not empty (else the text names the image to install again: the
    // instrument would run an image whose install did not finish, or whose
    // signature write was cut, and start its recovery image), and "sn.txt"
    // holds `serial`, the serial number it is to come back under. `what`
    // names the operation in the text. Takes no lock (the caller holds the
    // operation lock).
    void require_restartable(const char* what, const std::string& serial);

    // Asks the instrument to restart (into its boot loader when `bootloader`),
    // closes the USB handle and opens the instrument with `serial` again once
    // it is back, also when it is found only at the last search. False when
    // it is not found in time or does not report its startup. libusb errors
    // throw.
    bool reboot(bool bootloader, const std::string& serial);

    // Whether the instrument said in `report` that its controller runs the
    // recovery image (the report's flag_a).
    static bool runs_recovery(const status_t& report) { return report.flag_a; }

    // The whole update under the operation lock (waiting `lock_wait` for it,
    // else the status goes idle and hw::exception 7): installs each non-empty
    // image that is needed, or every non-empty one with `force`, core first,
    // then recovery, then controller; restarts the instrument when anything
    // was installed and fails with hw::exception 12 when it does not come
    // back. Once it is back, it logs the versions the instrument reports and
    // `after_restart` (when given) runs, still under the lock, to bring up
    // what the restart took down; its failure fails the update. An
    // instrument that reports running its recovery image fails the update
    // with 14 (an image did not verify at the restart). Before restarting it
    // requires a safe restart (see require_restartable), else fails with 14
    // and does not restart. Sets the done flag on success only, as the last
    // step, so a client that sees it finds the instrument ready for use.
    void do_update_if_needed(bool force, const image_t& controller, const image_t& recovery, const image_t& core,
                             const std::string& serial, const std::function<void()>& after_restart = {})
        EXCLUDES(busy_);

    // Writes `data` into "sn.txt" under the operation lock (else 7) and has
    // the instrument prove it; the new serial number shows after the next
    // restart. `data` must pass check_serial for `model`. Once proven,
    // `written` (when given) runs, then the done flag is set.
    bool change_sn(const std::vector<uint8_t>& data, hw::model_t model, const std::function<void()>& written = {})
        EXCLUDES(busy_);

    // hw::exception 4 unless `serial` is at most 127 characters: the product
    // code of `model` (which begins with the family code), then the unit
    // number's digits, at least one. An instrument given another model's
    // serial could not be opened as this model after its restart.
    static void check_serial(std::string_view serial, hw::model_t model);

    bool done() const { return done_.load(); }
    // Cleared by the device core before it starts an update or a serial change.
    void clear_done() { done_.store(false); }

private:
    // Open, write, close; hw::exception 14 naming `what` when a step fails.
    void write_file(const std::string& name, const image_t& bytes, const char* what);
    void remove_signature_quietly(const fw_descriptor& fw) noexcept;
    // Installs `image` when forced or needed; false when it was left alone.
    bool install_if_needed(bool force, const image_t& image, fw_t t);
    // Holds the operation lock for `body` (hw::exception 7 after `wait`).
    template <class Body>
    bool with_operation_lock(std::chrono::milliseconds wait, const std::string& what, Body&& body) EXCLUDES(busy_);
    void log(std::string text) const noexcept;
    // Logs the versions in the instrument's last report after a restart;
    // hw::exception 14 when it says it runs its recovery image, after
    // `after_restart` has brought the link up as far as it goes.
    void check_restarted(const std::function<void()>& after_restart);

    libusb::driver& driver_;
    const log_t log_;
    status_getter& getter_;
    const status_t& record_;
    kor::timed_mutex& busy_;
    hw::status& status_;
    progress_t& progress_;
    const timing timing_;
    file_loader files_;
    std::atomic<bool> done_{false};
};

}  // namespace orvel
