// orvel-bench: the bench utility. One option per run:
//   -s                      reads a new serial number from standard input and writes it
//   -u MCU RECOVERY FPGA    installs the three firmware images
//   -c [MCU RECOVERY FPGA]  standard capture (after a firmware check when images are given)
//   -r                      accepted; does nothing
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "routines.h"

using namespace orvel_bench;

namespace {
image_paths paths_from(char** argv) { return {argv[2], argv[3], argv[4]}; }
}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that a pipe sees every line before a failure.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ORVEL_S API utility\n");
    if (argc < 2) {
        std::printf("Invalid argument count\n");
        return 1;
    }
    const std::string arg = argv[1];
    const bool known = arg == "-s" || arg == "-u" || arg == "-c" || arg == "-r";
    if (!known) {
        std::printf("Invalid argument: %s\n", argv[1]);
        return 1;
    }
    const bool count_ok = arg == "-u" ? argc == 5 : arg == "-c" ? (argc == 2 || argc == 5) : argc == 2;
    if (!count_ok) {
        std::printf("Invalid argument count\n");
        return 1;
    }
    try {
        if (arg == "-s") {
            std::printf("Enter new SN: ");
            std::fflush(stdout);
            char sn[128] = {};
            if (std::scanf("%127s", sn) != 1) {
                std::printf("\nNo serial number read\n");
                return 1;
            }
            std::printf("Setting New SN: %s\n", sn);
            change_sn(sn);
        } else if (arg == "-u") {
            do_update(paths_from(argv));
        } else if (arg == "-c") {
            do_std_test(argc == 5 ? std::optional(paths_from(argv)) : std::nullopt);
        }
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
