#pragma once
// The subcommands of `orvel`. Each returns the process exit code or throws
// (api_failure, std::invalid_argument for bad values, capture_file::file_error).
#include <optional>
#include <string>
#include <vector>

namespace orvel_cli {

int run_scan();
int run_info(const std::optional<std::string>& serial);

struct capture_options {
    // Serial numbers: none for the first instrument listed, several for one
    // capture across instruments (the first leads).
    std::vector<std::string> devices;
    bool chain = false;                           // the first instrument's trigger output drives the others
    std::optional<std::string> follower_timeout;  // e.g. "10s"
    std::string timebase = "internal";            // or "external": followers clocked from outside
    std::optional<std::string> clock_tolerance;   // ppm of each free-running clock
    std::string rate = "250M";
    std::optional<std::string> samples, time;
    std::optional<std::string> trigger, trigger_b;
    std::optional<std::string> channels;
    std::string threshold = "1.5V";
    std::string vcc = "3.3V";
    std::vector<std::string> outputs;
    std::optional<std::string> format;
    std::optional<std::string> svg_channels;
    std::optional<std::string> svg_span;
    std::optional<std::string> from, to;  // window of the CSV outputs
    bool progress = false;                // show the progress line even when standard error is no terminal
    bool split = false;                   // several instruments: one file per instrument, named by serial
    std::optional<std::string> memory;    // host memory budget of the stores, e.g. "8G"; the library's default
};
int run_capture(const capture_options& o);
// A capture across the instruments of o.devices (two or more).
int run_multi_capture(const capture_options& o);

struct calibrate_options {
    std::vector<std::string> devices;  // leader first
    std::string channel = "0";         // the channel fed with the calibration signal on every instrument
    std::string rate = "250M";
    std::string samples = "200k";
    std::optional<std::string> trigger;  // the leader's; default a rising edge on the channel
    std::string threshold = "1.5V";
    std::string timebase = "internal";  // external: the followers sample on the clock wired to them
};
int run_chain_calibrate(const calibrate_options& o);

struct update_options {
    std::optional<std::string> serial;
    std::optional<std::string> mcu, recovery, fpga;  // at least one
    bool force = false;
};
int run_update(const update_options& o);

// With `restart`, restarts the instrument and opens it again under its new
// serial number; otherwise the number takes effect at its next restart.
int run_set_serial(const std::optional<std::string>& serial, const std::string& new_serial, bool restart);

}  // namespace orvel_cli
