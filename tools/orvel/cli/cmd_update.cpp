// orvel update: installs firmware images with a progress bar.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "api_error.h"
#include "commands.h"
#include "output_file.h"
#include "session.h"
#include "terminal.h"

namespace orvel_cli {

namespace {

// The largest image the tool takes, far above any image of the instrument;
// also the bound of what it reads from a path that never ends (a FIFO,
// /dev/zero). The library takes 32-bit lengths: this fits.
constexpr std::size_t max_image_bytes = std::size_t(256) << 20;
constexpr const char* max_image_text = "256 MiB (268435456 bytes)";
static_assert(max_image_bytes <= UINT32_MAX);
constexpr std::size_t read_block = std::size_t(1) << 20;

[[noreturn]] void too_large(const std::string& path) {
    throw capture_file::file_error("cannot use " + path + ": the image is larger than " + max_image_text +
                                   ", the most an image may have");
}

// The image at `path`, or empty when no path was given. Reads at most one
// byte more than an image may have; a regular file too large is refused
// without reading it.
std::vector<char> read_image(const std::optional<std::string>& path) {
    if (!path) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec))
        throw capture_file::file_error("cannot read " + *path + ": is a directory");
    if (std::filesystem::is_regular_file(*path, ec)) {
        const std::uintmax_t size = std::filesystem::file_size(*path, ec);
        if (!ec && size > max_image_bytes) too_large(*path);
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw capture_file::file_error("cannot read " + *path + ": " + std::strerror(errno));
    // Read in blocks and joined once: an input of more than the limit never
    // holds more than the limit and a block in memory.
    std::vector<std::vector<char>> blocks;
    std::size_t total = 0;
    try {
        while (total <= max_image_bytes && in) {
            std::vector<char> block(std::min(read_block, max_image_bytes + 1 - total));
            in.read(block.data(), std::streamsize(block.size()));
            block.resize(std::size_t(in.gcount()));
            total += block.size();
            if (!block.empty()) blocks.push_back(std::move(block));
        }
    } catch (const std::exception&) {
        throw capture_file::file_error("cannot read " + *path + ": read error");
    }
    if (in.bad()) throw capture_file::file_error("cannot read " + *path + ": read error");
    if (total > max_image_bytes) too_large(*path);
    std::vector<char> data;
    data.reserve(total);
    for (const auto& block : blocks) data.insert(data.end(), block.begin(), block.end());
    if (data.empty()) throw capture_file::file_error("cannot use " + *path + ": the image is empty");
    return data;
}

// Exact: read_image bounds every image far below 4 GiB.
uint32_t size32(const std::vector<char>& v) { return static_cast<uint32_t>(v.size()); }
// An image not given is passed as a null pointer with length 0.
char* data_of(std::vector<char>& v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

int run_update(const update_options& o) {
    if (!o.mcu && !o.recovery && !o.fpga)
        throw std::invalid_argument("give at least one image: --mcu, --recovery or --fpga");
    auto mcu = read_image(o.mcu);
    auto recovery = read_image(o.recovery);
    auto fpga = read_image(o.fpga);
    auto s = open_instrument(o.serial);
    void* h = s->handle();
    if (!o.force) {
        bool needed = false;
        check_with_text(h,
                        orvelapi_check_fw_update_needed(h, &needed, data_of(mcu), size32(mcu), data_of(recovery),
                                                        size32(recovery), data_of(fpga), size32(fpga)),
                        "checking the firmware");
        if (!needed) {
            std::fprintf(tool_out(), "instrument %s: firmware is up to date (use --force to install anyway)\n",
                         s->serial().c_str());
            return exit_ok;
        }
    }
    check_with_text(h,
                    orvelapi_launch_fw_update(h, o.force, data_of(mcu), size32(mcu), data_of(recovery),
                                              size32(recovery), data_of(fpga), size32(fpga)),
                    "starting the firmware update");
    // An update cannot be stopped half-way without leaving the instrument
    // without firmware: Ctrl-C only says so.
    interrupt_guard interrupts;
    progress_line line;
    bool warned = false;
    for (;;) {
        check_background(h, "updating the firmware");
        bool done = false;
        uint8_t percent = 0;
        check(orvelapi_get_firmware_update_done_flag(h, &done), "updating the firmware");
        check(orvelapi_get_firmware_update_progress(h, &percent), "updating the firmware");
        if (done) break;
        if (interrupts.requested() && !warned) {
            line.clear();
            std::fprintf(stderr, "orvel: the firmware update cannot be interrupted; please wait\n");
            warned = true;
        }
        line.show("updating firmware " + bar(percent));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    line.show("updating firmware " + bar(100));
    line.clear();
    uint8_t a = 0, b = 0, c = 0, d = 0;
    check(orvelapi_get_mcu_version_major(h, &a), "reading the MCU firmware version");
    check(orvelapi_get_mcu_version_minor(h, &b), "reading the MCU firmware version");
    check(orvelapi_get_fpga_version_major(h, &c), "reading the FPGA version");
    check(orvelapi_get_fpga_version_minor(h, &d), "reading the FPGA version");
    std::fprintf(tool_out(), "firmware updated: MCU %u.%u, FPGA %u.%u\n", a, b, c, d);
    return exit_ok;
}

}  // namespace orvel_cli
