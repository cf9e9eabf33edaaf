#pragma once
// The bench utility's routines: serial number, firmware update, standard
// capture. They call only the exported C API and report the first failing
// call through assert_err.
#include <optional>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace orvel_bench {

// Firmware image files, in the order MCU, recovery MCU, FPGA.
struct image_paths {
    std::string mcu, recovery, fpga;
};

// Sleeps `ms` milliseconds (nothing for ms <= 0), resuming after signals.
void msleep(int ms);
// Nothing for OK; otherwise prints "Error thrown by API <code>" and throws
// std::runtime_error("unhandled error").
void assert_err(ihwapi_err_code_t code);

class handle_guard;
void change_sn(const std::string& serial_number);
void do_update(const image_paths& images);
void check_for_update(handle_guard& handle, const image_paths& images);
int do_std_test(const std::optional<image_paths>& images);

}  // namespace orvel_bench
