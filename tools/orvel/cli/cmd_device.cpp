// orvel scan, orvel info, orvel set-serial.
#include <chrono>
#include <cstdio>
#include <thread>

#include "api_error.h"
#include "capture_request.h"
#include "commands.h"
#include "session.h"
#include "terminal.h"
#include "values.h"

namespace orvel_cli {

// Lists every instrument that a handle made for ORVEL_L can see and prints one table row per
// entry; the exit code is the one mapped to DEVICE_NOT_FOUND when nothing is listed, exit_ok
// otherwise.
int run_scan() {
    session s(ORVEL_L);
    const auto entries = s.list();
    // Devices with the instrument's ids that could not be opened are named
    // (with what to do) whether or not others were found.
    const std::string unopened = s.unopened_text();
    if (entries.empty()) {
        // With nothing listed, the unopened-devices text is appended after ": " so that one line
        // says both; when that text is empty the line is just "orvel: no instrument found".
        std::fprintf(stderr, "orvel: no instrument found%s%s\n", unopened.empty() ? "" : ": ", unopened.c_str());
        return exit_code_for(DEVICE_NOT_FOUND);
    }
    // When instruments were found, the unopened ones still get their own standard-error line,
    // ahead of the table on standard output.
    if (!unopened.empty()) std::fprintf(stderr, "orvel: %s\n", unopened.c_str());
    std::fprintf(tool_out(), "%-16s %-24s %-12s %s\n", "SERIAL", "MODEL", "LOCATION", "DESCRIPTION");
    for (const auto& e : entries) {
        // The model comes from the serial number alone; a serial it does not recognise prints
        // "unknown model" instead of failing the scan, and an empty location prints "?".
        const auto model = model_of_serial(e.serial);
        std::fprintf(tool_out(), "%-16s %-24s %-12s %s\n", e.serial.c_str(),
                     model ? model_name(*model) : "unknown model", e.location.empty() ? "?" : e.location.c_str(),
                     e.description.c_str());
    }
    return exit_ok;
}

namespace {
struct versions {
    uint8_t mcu_major = 0, mcu_minor = 0, fpga_major = 0, fpga_minor = 0;
};
// Reads both firmware versions of an open handle, major and minor each in its own call; each
// status goes through check with the operation text shown for it.
versions read_versions(void* h) {
    versions v;
    check(h, orvelapi_get_mcu_version_major(h, &v.mcu_major), "reading the MCU firmware version");
    check(h, orvelapi_get_mcu_version_minor(h, &v.mcu_minor), "reading the MCU firmware version");
    check(h, orvelapi_get_fpga_version_major(h, &v.fpga_major), "reading the FPGA version");
    check(h, orvelapi_get_fpga_version_minor(h, &v.fpga_minor), "reading the FPGA version");
    return v;
}

// What a capture can ask of this model, as far as the library knows it.
void print_offerings(orvelapi_model_t model) {
    // Two halves of 9 channels per group of 18: a model with 3 groups prints 6 halves for both
    // threshold and supply.
    const unsigned halves = group_count(model) * 2;
    std::FILE* out = tool_out();
    std::fprintf(out, "rates:     1 Hz to %u Hz in steps of 1 Hz (default 250 MHz)\n", ~0u);
    std::fprintf(out, "depth:     1 to %llu samples, as host memory allows (default %llu);\n",
                 static_cast<unsigned long long>(ORVELAPI_MAX_SAMPLING_DEPTH),
                 static_cast<unsigned long long>(default_depth));
    std::fprintf(out, "           5 %% of them before the trigger, at most 10000\n");
    std::fprintf(out, "triggers:  rising, falling or change on channels 0-17; change on any channel;\n");
    std::fprintf(out, "           external rising or falling; two at once (whichever comes first)\n");
    std::fprintf(out, "threshold: per half of 9 channels (%u halves), in mV (default 1.5 V)\n", halves);
    std::fprintf(out, "supply:    per half of 9 channels (%u halves), %.1f V to %.1f V or off (default 3.3 V)\n",
                 halves, ORVELAPI_VCC_GEN_MIN_MV / 1000.0, ORVELAPI_VCC_GEN_MAX_MV / 1000.0);
}
}  // namespace

// Opens the instrument with the given serial, or the first one listed when none is given, and
// reads its versions before printing anything.
int run_info(const std::optional<std::string>& serial) {
    auto s = open_instrument(serial);
    const versions v = read_versions(s->handle());
    std::fprintf(tool_out(), "serial:    %s\n", s->serial().c_str());
    std::fprintf(tool_out(), "model:     %s\n", model_name(s->model()));
    const unsigned groups = group_count(s->model());
    // The highest channel number is the count minus one: with 54 channels and 3 groups the line
    // reads "54 (0-53), 3 groups of 18".
    std::fprintf(tool_out(), "channels:  %u (0-%u), %u %s of 18\n", channel_count(s->model()),
                 channel_count(s->model()) - 1, groups, groups == 1 ? "group" : "groups");
    std::fprintf(tool_out(), "MCU:       %u.%u\n", v.mcu_major, v.mcu_minor);
    std::fprintf(tool_out(), "FPGA:      %u.%u\n", v.fpga_major, v.fpga_minor);
    print_offerings(s->model());
    return exit_ok;
}

int run_set_serial(const std::optional<std::string>& serial, const std::string& new_serial, bool restart) {
    auto s = open_instrument(serial);
    // A mutable copy, since the library takes the serial as a non-const char pointer with an
    // explicit 32-bit length.
    std::string sn = new_serial;
    check_with_text(s->handle(), orvelapi_change_sn(s->handle(), sn.data(), static_cast<uint32_t>(sn.size())),
                    "setting the serial number");
    progress_line line;
    // The write finishes on the library's side: every 100 ms the handle's stored error is checked
    // first, so a failure ends the loop with an exception, and only then is the done flag read.
    for (;;) {
        check_background(s->handle(), "setting the serial number");
        bool done = false;
        check(s->handle(), orvelapi_get_firmware_update_done_flag(s->handle(), &done), "setting the serial number");
        if (done) break;
        line.show("writing the serial number...");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    line.clear();
    if (!restart) {
        std::fprintf(tool_out(),
                     "serial number %s written; it takes effect at the instrument's next restart "
                     "(or use --restart)\n",
                     sn.c_str());
        return exit_ok;
    }
    line.show("restarting the instrument...");
    // Closes the session through the restart, then polls the list for up to 30 s until an
    // instrument with the new serial opens on the same handle; the serial printed is the one that
    // open recorded.
    s->reboot_and_close();
    s->open_when_back(sn, std::chrono::seconds(30));
    line.clear();
    std::fprintf(tool_out(), "instrument restarted as %s\n", s->serial().c_str());
    return exit_ok;
}

}  // namespace orvel_cli
