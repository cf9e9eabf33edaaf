// orvel update: installs firmware images with a progress bar.
#include <chrono>
#include <cstdio>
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
std::vector<char> read_image(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw capture_file::file_error(std::string("cannot read the ") + what + " image " + path);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw capture_file::file_error(std::string("cannot read the ") + what + " image " + path);
    if (data.empty()) throw capture_file::file_error(std::string("the ") + what + " image " + path + " is empty");
    return data;
}
uint32_t size32(const std::vector<char>& v) { return static_cast<uint32_t>(v.size()); }
}  // namespace

int run_update(const update_options& o) {
    auto mcu = read_image(o.mcu, "MCU");
    auto recovery = read_image(o.recovery, "recovery MCU");
    auto fpga = read_image(o.fpga, "FPGA");
    auto s = open_instrument(o.serial);
    void* h = s->handle();
    if (!o.force) {
        bool needed = false;
        check(orvelapi_check_fw_update_needed(h, &needed, mcu.data(), size32(mcu), recovery.data(), size32(recovery),
                                              fpga.data(), size32(fpga)),
              "checking the firmware");
        if (!needed) {
            std::fprintf(tool_out(), "instrument %s: firmware is up to date (use --force to install anyway)\n",
                         s->serial().c_str());
            return exit_ok;
        }
    }
    check(orvelapi_launch_fw_update(h, o.force, mcu.data(), size32(mcu), recovery.data(), size32(recovery), fpga.data(),
                                    size32(fpga)),
          "starting the firmware update");
    // An update cannot be stopped half-way without leaving the instrument
    // without firmware: Ctrl-C only says so.
    interrupt_guard interrupts;
    progress_line line;
    bool warned = false;
    for (;;) {
        check(orvelapi_get_last_error(h), "updating the firmware");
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
