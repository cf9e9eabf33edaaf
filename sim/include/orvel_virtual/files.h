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
// Restart: the answer to a reboot (2) or boot-loader (3) request on the
// status endpoint goes out first; once the host has closed its handle (or
// after `grace` at the latest) the instrument leaves the bus for the off
// time and comes back with the serial number from "sn.txt" (when it holds
// one). After a reboot it reports the version of the core image installed;
// after a boot-loader restart also that of the controller image (the boot
// loader installs it). Versions come from the tag that make_image puts at
// the start of an image; an image without one leaves the reported version
// as it was.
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
    // The next n requests of `refuse_op` are answered "failed" (0) and not
    // carried out.
    unsigned refuse = 0;
    file_op refuse_op = file_op::open;
    // The next n write pieces are stored but their answers are lost.
    unsigned lost_write_answers = 0;
    // The next n answers reach the host `late_by` later.
    unsigned late_answers = 0;
    std::chrono::milliseconds late_by{0};
    // The next n CRC answers carry a CRC with one bit flipped.
    unsigned crc_mismatch = 0;
    // The next n CRC answers lack their last two bytes.
    unsigned short_crc_answers = 0;
    // When not 0: the n-th write piece from now unplugs the instrument (it is
    // neither stored nor answered); replug() brings it back.
    unsigned unplug_at_write = 0;
    // After a restart the instrument stays off the bus.
    bool never_back = false;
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

    void set_faults(const file_faults& f);
    file_faults faults() const;
    void set_restart(const restart_settings& s);
    restart_settings restart() const;

private:
    explicit files(control::file_system& fs) : fs_(&fs) {}
    control::file_system* fs_;
};

}  // namespace orvel_virtual
