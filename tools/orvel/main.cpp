// orvel: scan for instruments, show their facts, capture to files, update
// firmware and set serial numbers, through the orvel_api library.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "api_error.h"
#include "capture_request.h"
#include "commands.h"
#include "output_file.h"
#include "terminal.h"

using namespace orvel_cli;

// Builds the command line with one subcommand per action, parses it, then runs the chosen
// subcommand and turns each kind of exception into its own exit status. CLI11 writes the options
// straight into the local variables and option structs during parsing, so none of them may be read
// before parse returns.
int main(int argc, char** argv) {
    // A reader that goes away (`orvel capture ... 2>&1 | head -1`) must not end
    // the tool before its files are written: a write to a closed pipe fails
    // with EPIPE instead. Status lines then go nowhere; a capture file on
    // such a stream is reported as not written.
    std::signal(SIGPIPE, SIG_IGN);
    // The second argument is the program name shown in the usage and help lines.
    CLI::App app{"orvel: command-line tool for ORVEL logic analyzers", "orvel"};
    // Exactly one subcommand is accepted: none, or two at once, is a parse error and ends with
    // exit_usage.
    app.require_subcommand(1);
    // The tool's own options (-v) may also follow the subcommand: `orvel capture -v ...`.
    app.fallthrough();
    // ORVEL_VERSION is pasted next to a string literal, so it has to be a string literal macro
    // defined at build time.
    app.set_version_flag("--version", "orvel " ORVEL_VERSION);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Show the library's log lines on standard error");

    auto* scan = app.add_subcommand("scan", "List the attached instruments (serial number, model, description)");

    // An empty optional means the first instrument found; any given value is passed on as the
    // serial number to look for.
    std::optional<std::string> info_serial;
    auto* info = app.add_subcommand(
        "info", "Show an instrument's model, channels, firmware versions and what a capture can ask of it");
    info->add_option("-d,--device", info_serial, "Serial number of the instrument (default: the first one)");

    // Every capture option lands in this one struct, which run_capture or run_multi_capture
    // receives whole after parsing.
    capture_options cap;
    auto* capture = app.add_subcommand("capture", "Capture and write the channels to files");
    capture->add_option("-d,--device", cap.devices,
                        "Serial number of the instrument (default: the first one); repeat to capture from several "
                        "instruments as one (the first leads; its channels come first)");
    capture->add_flag(
        "--chain", cap.chain,
        "Several instruments, experimental: the first triggers on --trigger and its trigger output "
        "(wired to the others' trigger inputs) starts the others; without it every instrument is "
        "armed on its trigger input (--trigger ext:rising|falling, one signal wired to all), which must not "
        "repeat within the arming window (the pre-trigger time and 500 ms after the last instrument is armed): "
        "when one may have triggered before another was armed, all are started again, then the capture is "
        "refused; use --chain for a repeating trigger");
    capture->add_option("--follower-timeout", cap.follower_timeout,
                        "Several instruments: how long the others may take to trigger after the first trigger "
                        "(default: 10s)");
    // IsMember rejects any other word at parse time; capture_default_str puts the field's initial
    // value into the help text as its default.
    capture
        ->add_option("--timebase", cap.timebase,
                     "Several instruments: internal (each its own clock) or external (the others take the "
                     "sample clock wired to their time-base input)")
        ->check(CLI::IsMember({"internal", "external"}))
        ->capture_default_str();
    capture->add_option("--clock-tolerance", cap.clock_tolerance,
                        "Several instruments on their own clocks: the tolerance of each clock in ppm, for the drift "
                        "figure shown (default: 50)");
    capture->add_option("--samplerate", cap.rate, "Sampling rate, e.g. 250M, 100MHz")->capture_default_str();
    // The option pointers are kept only so the two length options can be made exclusive of each
    // other below.
    auto* samples =
        capture->add_option("--samples", cap.samples, "Samples in all, e.g. 20M (default: 1M, without --time)");
    auto* time = capture->add_option("--time", cap.time, "Capture length as a time, e.g. 80ms");
    // Giving both --samples and --time is a parse error, so a capture length comes from one of
    // them or from the default.
    samples->excludes(time);
    capture->add_option("--trigger", cap.trigger,
                        "Trigger: CHANNEL:rising|falling|change (channels 0-17), any:change, ext:rising|falling "
                        "(default: none, capture at once)");
    capture->add_option("--trigger-b", cap.trigger_b,
                        "Second trigger, same forms: the capture triggers on whichever of the two comes first");
    capture->add_option("--channels", cap.channels, "Channels to write, e.g. 0-17,36 or 3=rx (default: all)");
    capture->add_option("--threshold", cap.threshold, "Input threshold, e.g. 1.5V")->capture_default_str();
    capture->add_option("--vcc", cap.vcc, "Output supply voltage, 1.8V to 3.3V, or 0 for off")->capture_default_str();
    // A capture without any -o fails at parse time, before an instrument is opened.
    capture
        ->add_option("-o,--output-file", cap.outputs,
                     "Output file (repeat for several); format from the extension; - for standard output "
                     "(VCD unless -O)")
        ->required();
    capture->add_option("-O,--output-format", cap.format,
                        "Output format for a single -o: vcd, csv (a row where a channel changes), csv-dense (a row "
                        "per sample, as sigrok reads CSV), transitions (a row per change of one channel), sr or svg");
    capture->add_option("--from", cap.from,
                        "First sample of the CSV outputs: a sample number (20k) or a time from the start (80us)");
    capture->add_option("--to", cap.to, "End of the CSV outputs (that sample not included), same forms");
    capture->add_option("--svg-channels", cap.svg_channels, "Channels drawn in the SVG (default: the first 16)");
    capture->add_option("--svg-span", cap.svg_span, "Time span drawn in the SVG around the trigger, e.g. 20us");
    capture->add_flag("--split", cap.split,
                      "Several instruments: write each -o file once per instrument, with its channels on the shared "
                      "time axis, named by its serial number (capture.vcd: capture-SERIAL.vcd); PulseView opens files "
                      "of at most 64 channels");
    capture->add_option("--memory", cap.memory,
                        "Host memory budget for the capture's transitions, e.g. 8G or 512M (binary units; default: "
                        "the library's, from the machine's memory and the memory cgroup); a capture that reaches it "
                        "ends there and the files hold what it kept");
    capture->add_flag("--progress", cap.progress, "Show the progress line even when standard error is no terminal");

    calibrate_options cal;
    auto* calibrate = app.add_subcommand(
        "chain-calibrate",
        "Measure and store the delay between chained instruments: feed one signal to the same channel of each");
    // chain-calibrate cannot run without -d; the description asks for at least two serial numbers,
    // which this parse step does not count.
    calibrate->add_option("-d,--device", cal.devices, "Serial numbers, the leader first (at least two)")->required();
    calibrate->add_option("--channel", cal.channel, "The channel that carries the signal on every instrument")
        ->capture_default_str();
    calibrate->add_option("--samplerate", cal.rate, "Sampling rate")->capture_default_str();
    calibrate->add_option("--samples", cal.samples, "Samples to compare")->capture_default_str();
    calibrate->add_option("--trigger", cal.trigger, "The leader's trigger (default: a rising edge on the channel)");
    calibrate->add_option("--threshold", cal.threshold, "Input threshold")->capture_default_str();
    calibrate
        ->add_option("--timebase", cal.timebase,
                     "internal (each instrument its own clock) or external (the followers take the sample clock "
                     "wired to their time-base input): calibrate as the captures will run")
        ->check(CLI::IsMember({"internal", "external"}))
        ->capture_default_str();

    update_options upd;
    auto* update = app.add_subcommand("update", "Install firmware images");
    update->add_option("-d,--device", upd.serial, "Serial number of the instrument (default: the first one)");
    update->add_option("--mcu", upd.mcu, "MCU firmware image");
    update->add_option("--recovery", upd.recovery, "Recovery MCU firmware image");
    update->add_option("--fpga", upd.fpga, "FPGA design image");
    // The footer text is printed below the option list in `orvel update --help`.
    update->footer(
        "Give at least one image; only the images given are checked and installed. An image may have at most 256 MiB.");
    update->add_flag("--force", upd.force,
                     "Install the images given even when the instrument's signature files match them");

    std::optional<std::string> sn_device;
    std::string new_serial;
    auto* set_serial = app.add_subcommand("set-serial", "Write a new serial number into an instrument");
    set_serial->add_option("-d,--device", sn_device, "Serial number of the instrument (default: the first one)");
    // A name without dashes makes a positional argument, so the call reads `orvel set-serial NEW`.
    set_serial->add_option("serial", new_serial, "The new serial number")->required();
    bool sn_restart = false;
    set_serial->add_flag("--restart", sn_restart,
                         "Restart the instrument afterwards and open it under the new serial number "
                         "(otherwise it takes effect at its next restart)");

    try {
        // Help, version and usage errors all come out of parse as CLI::ParseError, caught just
        // below.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints help and errors itself; every parse error is a usage error.
        const int code = app.exit(e);
        return code == 0 ? exit_ok : exit_usage;
    }

    // The library log is routed only now, because -v may also follow the subcommand and so is
    // known only once parsing is done.
    route_library_log(verbose);
    try {
        // An App is true when its subcommand was given on the command line; since only one can be
        // given, at most one of these branches runs.
        if (*scan) return run_scan();
        if (*info) return run_info(info_serial);
        if (*capture) {
            // This check comes before the memory budget is set and before any instrument is
            // touched, so a lone -d with --split changes nothing.
            if (cap.split && cap.devices.size() < 2)
                throw std::invalid_argument(
                    "--split writes a file per instrument: it is for several instruments "
                    "(-d A -d B)");
            // The budget is set before either capture runs so that it already applies. A malformed
            // size that parse_memory_size throws as std::invalid_argument ends with exit_usage.
            if (cap.memory)
                check(orvelapi_set_memory_limit(parse_memory_size(*cap.memory)),
                      "setting the host memory budget (--memory)");
            // Two or more -d options take the multi-instrument path; zero or one take the
            // single-instrument path.
            return cap.devices.size() > 1 ? run_multi_capture(cap) : run_capture(cap);
        }
        if (*calibrate) return run_chain_calibrate(cal);
        if (*update) return run_update(upd);
        if (*set_serial) return run_set_serial(sn_device, new_serial, sn_restart);
    } catch (const api_failure& e) {
        std::fprintf(stderr, "orvel: %s\n", e.what());
        return exit_code_for(e.code());
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "orvel: %s\n", e.what());
        return exit_usage;
    } catch (const capture_file::file_error& e) {
        std::fprintf(stderr, "orvel: %s\n", e.what());
        return exit_file;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvel: %s\n", e.what());
        return exit_failure;
    }
    // Reached only when no subcommand branch returned; it ends with the usage status.
    return exit_usage;
}
