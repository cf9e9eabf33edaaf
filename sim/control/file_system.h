#pragma once
// Firmware of the virtual instrument for its file system: serves the file
// endpoint (exists, CRC-32, remove, open, write, close) within the
// protocol's limits, keeps the files across restarts, and restarts the
// instrument after the answer to a reboot or boot-loader request. At such a
// restart its boot loader verifies the images against their signature files
// and reads "sn.txt"; what fails is recorded as host misuse, and an image
// that does not verify makes the instrument run its recovery image.
//
// Installed on every instrument at power-up; tests reach it through
// orvel_virtual::files (include/orvel_virtual/files.h).
// Threading: the handler and the restart timer run as firmware code (one at
// a time); the test thread reads and sets through the same methods. One
// lock guards the state, and it is never held while calling into the
// instrument.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kor_cpp/utils/thread_annotations.h"
#include "orvel_virtual/files.h"
#include "orvel_virtual/instrument.h"

namespace orvel_virtual::control {

class file_system {
public:
    static file_system& of(instrument& inst);

    // Called by the power-up hook: stores the factory files on the first
    // one, closes any open file, reports the versions a restart applied and
    // installs the file endpoint's handler.
    void power_up(instrument& inst) EXCLUDES(mutex_);
    // Called after the answer to a reboot (2) or boot-loader (3) request.
    void restart_requested(instrument& inst, uint8_t request) EXCLUDES(mutex_);

    bool exists(const std::string& name) const EXCLUDES(mutex_);
    std::optional<std::vector<uint8_t>> read(const std::string& name) const EXCLUDES(mutex_);
    std::vector<std::string> names() const EXCLUDES(mutex_);
    void put(const std::string& name, std::vector<uint8_t> bytes) EXCLUDES(mutex_);
    void erase(const std::string& name) EXCLUDES(mutex_);

    std::vector<file_request> requests() const EXCLUDES(mutex_);
    void clear_requests() EXCLUDES(mutex_);
    std::vector<uint8_t> restarts() const EXCLUDES(mutex_);
    bool running_recovery() const EXCLUDES(mutex_);

    void set_faults(const file_faults& f) EXCLUDES(mutex_);
    file_faults faults() const EXCLUDES(mutex_);
    void set_restart(const restart_settings& s) EXCLUDES(mutex_);
    restart_settings restart() const EXCLUDES(mutex_);

private:
    // What the handler decided under the lock, carried out after it.
    struct reply {
        std::vector<uint8_t> answer;  // empty: no answer
        std::chrono::milliseconds delay{0};
        bool unplug = false;
        std::string log;  // for the instrument's log; empty: nothing to say
    };

    // What a requested restart chose, applied by the next power-up: the
    // request, whether the recovery image runs, and the versions to report
    // (none: leave the reported one).
    struct boot_plan {
        uint8_t request = 0;
        bool recovery = false;
        std::optional<image_version> core;
        std::optional<image_version> controller;
    };

    void on_file(instrument& inst, const frame& f) EXCLUDES(mutex_);
    reply handle_locked(const std::vector<uint8_t>& payload) REQUIRES(mutex_);
    // Why a request breaks the protocol's limits; empty when it does not.
    std::string limit_refusal_locked(file_op op, const std::string& name, const std::vector<uint8_t>& payload) const
        REQUIRES(mutex_);
    reply crc_answer_locked(const std::string& name) REQUIRES(mutex_);
    uint8_t carry_out_locked(file_op op, const std::string& name, const std::vector<uint8_t>& payload) REQUIRES(mutex_);
    std::optional<image_version> installed_version_locked(image_kind kind) const REQUIRES(mutex_);
    // Why the boot loader rejects the image of `kind`; null when it verifies.
    const char* unverified_reason_locked(image_kind kind) const REQUIRES(mutex_);
    void check_restart(instrument& inst) EXCLUDES(mutex_);
    void restart_now(instrument& inst) EXCLUDES(mutex_);

    mutable kor::mutex mutex_;
    bool seeded_ GUARDED_BY(mutex_) = false;
    std::map<std::string, std::vector<uint8_t>> files_ GUARDED_BY(mutex_);
    std::optional<std::string> open_ GUARDED_BY(mutex_);
    std::vector<file_request> requests_ GUARDED_BY(mutex_);
    std::vector<uint8_t> restarts_ GUARDED_BY(mutex_);
    file_faults faults_ GUARDED_BY(mutex_);
    restart_settings restart_ GUARDED_BY(mutex_);

    // The restart under way: its request and the latest moment to go.
    std::optional<uint8_t> pending_restart_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point restart_deadline_ GUARDED_BY(mutex_);
    // What the next power-up applies; set by a requested restart.
    std::optional<boot_plan> next_boot_ GUARDED_BY(mutex_);
    // Running the recovery image, and the controller version it ran before
    // (what it runs again once every image verifies).
    bool recovery_ GUARDED_BY(mutex_) = false;
    std::optional<image_version> controller_before_recovery_ GUARDED_BY(mutex_);
};

// File-system faults by their ORVEL_VIRTUAL_FAULTS names ("file-busy", ...):
// applies one to `inst`, false for an unknown name.
bool apply_file_fault(instrument& inst, std::string_view name);
std::vector<std::string_view> file_fault_names();

}  // namespace orvel_virtual::control
