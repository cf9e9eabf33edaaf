#pragma once
// Firmware images and files of a virtual instrument: the file system the
// host reaches through the file endpoint, and the restart that the reboot
// and boot-loader requests cause.
//
// Typical test:
//   auto fs = orvel_virtual::files::of(*inst);
//   fs.install(orvel_virtual::image_kind::core, orvel_virtual::make_image(orvel_virtual::image_kind::core, {2, 4}));
//   fs.set_faults({.busy_answers = 3});
//   ... run the production update ...
//   EXPECT_EQ(fs.read("fpga.bin.hash")->size(), 32u);
//
// Every instrument starts with the factory images (factory_image), their
// signature files and "sn.txt" holding its serial number. Files, faults and
// settings survive restarts and replugs; an open file is closed by them.
//
// File requests: each is answered with its operation code and a status byte
// (1 done / yes, 0 failed / no, 2 busy), a CRC request with its code and the
// file's CRC-32. Refused with status 0 and logged (instrument::log): a write
// piece of more than 250 data bytes (nothing stored), a request naming a file
// with 255 bytes or more, an open while a file is open (that file stays
// open), and a CRC request of a missing file, whose answer is the two bytes
// [4, 0] of a failed operation instead of a CRC.
//
// Restart: the answer to a reboot (2) or boot-loader (3) request on the
// status endpoint goes out first; once the host has closed its handle (or
// after `grace` at the latest) the instrument leaves the bus for the off
// time and comes back. Its boot loader first verifies the three images: each
// must exist with its ".hash" file holding the image's SHA-256.
// - All verify: after a reboot the instrument reports the version of the
//   core image installed; after a boot-loader restart also that of the
//   controller image (the boot loader installs it).
// - One does not: the instrument runs its recovery image. It reports the
//   recovery image's version as its controller version (0.0 build 0 when
//   "recovery_mcu.bin" does not verify either), and the core image's version
//   only when "fpga.bin" verifies. Each image that does not verify is
//   recorded as host misuse (host_misuse::unverified_restarts); the next
//   restart at which all verify leaves recovery, back to the controller it
//   ran before (or, at a boot-loader restart, the controller image's).
//   Its status reports carry flag_a = 1 while the recovery image runs.
// It also reads "sn.txt": a serial number of its model (the product code,
// e.g. "7391603", then one or more digits) becomes its serial; a missing or
// empty file or any other content leaves the serial as it was and is
// recorded as host misuse (host_misuse::invalid_serial_files), unless it is
// the serial the instrument already carries.
// Versions come from the tag that make_image puts at the start of an image;
// an image without one leaves the reported version as it was.
// A replug (instrument::replug, a power cycle nobody asked for) verifies
// nothing and reads no "sn.txt": the instrument comes back running what it
// ran (after a `never_back` restart: what that restart chose).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel_virtual {

class instrument;
namespace control {
class file_system;
}

inline constexpr uint8_t file_endpoint = 2;

// The three images, numbered as the host numbers them.
enum class image_kind : uint8_t { core = 0, controller = 1, recovery = 2 };

// "fpga.bin", "mcu.bin" or "recovery_mcu.bin".
const char* image_file(image_kind kind);
inline constexpr const char* hash_suffix = ".hash";
inline constexpr const char* serial_file = "sn.txt";

// File operation codes: first byte of each request and of its answer.
enum class file_op : uint8_t { exists = 3, crc = 4, remove = 5, open = 6, write = 7, close = 8 };

struct image_version {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;
    bool operator==(const image_version&) const = default;
};

// An image of `size` bytes (at least 16) whose first 16 bytes tag its kind
// and version, the rest drawn from `seed`.
std::vector<uint8_t> make_image(image_kind kind, image_version version, std::size_t size = 1024, uint32_t seed = 1);
// The version tagged in `image`, if it carries a tag of `kind`.
std::optional<image_version> image_tag(const std::vector<uint8_t>& image, image_kind kind);
// What every instrument holds from the factory: core 2.3 (FPGA code 0x23),
// controller 1.4 build 0x0203, recovery 1.0, the versions it reports at attach.
std::vector<uint8_t> factory_image(image_kind kind);
// The signature-file content of `image`: its SHA-256 digest.
std::vector<uint8_t> image_signature(const std::vector<uint8_t>& image);

// One file request as the instrument decoded it. `name` is the file named in
// the request, or for a write the file open at that moment; `bytes` the data
// bytes of a write.
struct file_request {
    file_op op = file_op::exists;
    std::string name;
    std::size_t bytes = 0;
};

// Faults of the file system. Counters count down as they are used.
struct file_faults {
    // The next n requests (of `busy_op` only, when set) are answered "busy"
    // (2) and not carried out.
    unsigned busy_answers = 0;
    std::optional<file_op> busy_op{};
    // The next n requests of `refuse_op` (naming `refuse_name` only, when
    // set; for a write: into that file) are answered "failed" (0) and not
    // carried out.
    unsigned refuse = 0;
    file_op refuse_op = file_op::open;
    std::optional<std::string> refuse_name{};
    // The next n write pieces are stored but their answers are lost.
    unsigned lost_write_answers = 0;
    // The next n answers reach the host `late_by` later.
    unsigned late_answers = 0;
    std::chrono::milliseconds late_by{0};
    // The next n CRC answers (for `crc_mismatch_name` only, when set) carry a
    // CRC with one bit flipped.
    unsigned crc_mismatch = 0;
    std::optional<std::string> crc_mismatch_name{};
    // The next n CRC answers lack their last two bytes.
    unsigned short_crc_answers = 0;
    // When not 0: the n-th write piece from now unplugs the instrument (it is
    // neither stored nor answered); replug() brings it back.
    unsigned unplug_at_write = 0;
    // After a restart the instrument stays off the bus.
    bool never_back = false;
    // The next n requests, counted once `busy_answers` is used up, are neither
    // carried out nor answered: {.busy_answers = 1, .unanswered = 100} is one
    // busy answer, then silence.
    unsigned unanswered = 0;
};

struct restart_settings {
    std::chrono::milliseconds reboot_off{1500};      // off the bus after a reboot request
    std::chrono::milliseconds bootloader_off{3000};  // after a boot-loader request
    // Longest wait for the host to close its handle before restarting anyway.
    std::chrono::milliseconds grace{1000};
};

// Control of one instrument's file system; a light handle, valid while the
// instrument exists. Every method may be called from any thread.
class files {
public:
    static files of(instrument& inst);

    bool exists(const std::string& name) const;
    std::optional<std::vector<uint8_t>> read(const std::string& name) const;
    std::vector<std::string> names() const;
    // Stores or removes a file directly, as a factory tool would.
    void put(const std::string& name, std::vector<uint8_t> bytes);
    void erase(const std::string& name);
    // Stores `image` as the image of `kind` together with its signature file.
    void install(image_kind kind, std::vector<uint8_t> image);

    // File requests received, in order (also across restarts).
    std::vector<file_request> requests() const;
    void clear_requests();
    // Requests that restarted the instrument, in order: 2 reboot, 3 boot loader.
    std::vector<uint8_t> restarts() const;
    // True from a requested restart that found an image not verifying until
    // one at which all verify: the instrument runs its recovery image.
    bool running_recovery() const;

    void set_faults(const file_faults& f);
    file_faults faults() const;
    void set_restart(const restart_settings& s);
    restart_settings restart() const;

private:
    explicit files(control::file_system& fs) : fs_(&fs) {}
    control::file_system* fs_;
};

}  // namespace orvel_virtual
