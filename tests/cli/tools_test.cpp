// orvel and orvel-bench end to end: each run is a separate process on a
// virtual bench (tools/orvel-virtual), as a person or a script runs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/files.h"
#include "process.h"
#include "support/virtual_checks.h"
#include "svg_doc.h"
#include "synthetic.h"

namespace {

using namespace std::chrono_literals;
using cli_test::process;
using cli_test::run_process;

// A light bench: a clock, an SPI bus, a fast UART line and a slow clock to trigger on.
const std::string signals = "0=clock:20;3-5=spi:20,9F0000A55AC3;8=uart:100,Orvel test line;9=clock:1000,500";
// The text the UART line sends, as sigrok's ASCII annotations give it when joined with no
// separator.
const std::string uart_text = "Orvel test line";
// The SPI payload of the bench, as sigrok's MOSI annotations give it when joined with spaces.
const std::string spi_bytes = "9F 00 00 A5 5A C3";
// The serial number of the default instrument; scan lists it as a 54-channel ORVEL L.
const std::string serial_l = "7391603000001";

// The tools run strict: a misuse of the USB libraries ends the tool, naming
// the misuse on standard error, so no run can pass over one.
std::vector<std::string> virtual_cmd(const std::string& bench, std::vector<std::string> tool_args,
                                     const std::string& faults = "") {
    // env sets the strict flag for the wrapper; the wrapper takes its own options (bench, signals,
    // faults) first and then the tool's full command line.
    std::vector<std::string> argv = {
        "/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--bench", bench, "--signals", signals};
    // Faults are passed only when asked for, so most runs see a bench without injected errors.
    if (!faults.empty()) {
        argv.push_back("--faults");
        argv.push_back(faults);
    }
    argv.insert(argv.end(), tool_args.begin(), tool_args.end());
    return argv;
}
// The tool's path goes first, ahead of its arguments; an empty `bench` attaches no instrument at
// all.
std::vector<std::string> orvel(std::vector<std::string> args, const std::string& bench = serial_l,
                               const std::string& faults = "") {
    args.insert(args.begin(), ORVEL_TOOL);
    return virtual_cmd(bench, args, faults);
}
// orvel-bench runs never take faults.
std::vector<std::string> orvel_bench(std::vector<std::string> args, const std::string& bench = serial_l) {
    args.insert(args.begin(), ORVEL_BENCH_TOOL);
    return virtual_cmd(bench, args);
}

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes exactly as written, so line endings and trailing text compare
    // unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// sigrok-cli's annotations of one decoder on a file (read with the input
// module and options `input` when given).
std::vector<std::string> decode(const std::string& file, const std::string& decoder, const std::string& annotation,
                                const std::string& input = "") {
    // When an input module is given, `-I input` is inserted right after the program name, ahead of
    // `-i file`.
    std::vector<std::string> args = {SIGROK_CLI, "-i", file, "-P", decoder, "-A", annotation};
    if (!input.empty()) args.insert(args.begin() + 1, {"-I", input});
    const auto r = run_process(args);
    // A failing sigrok-cli fails the calling test, but its output is still parsed.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    // Only what follows the first ": " of a line is kept, dropping sigrok-cli's decoder and
    // annotation prefix; lines without ": " are skipped.
    for (std::string line; std::getline(lines, line);)
        if (const auto colon = line.find(": "); colon != std::string::npos) out.push_back(line.substr(colon + 2));
    return out;
}
std::string joined(const std::vector<std::string>& v, const std::string& sep) {
    std::string s;
    // The separator goes before every element once `s` is non-empty, so an empty leading element
    // also drops the separator before the next one.
    for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

// ---- orvel-bench ----------------------------------------------------------------

TEST(orvel_bench, argument_errors) {
    // The arguments, the exact standard output expected and the exit status.
    struct arg_case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Each option takes a fixed count of arguments: -s and -c none, -u two; -r alone only prints
    // the banner and succeeds.
    for (const auto& c : {arg_case{{}, "ORVEL_S API utility\nInvalid argument count\n", 1},
                          arg_case{{"-s", "extra"}, "ORVEL_S API utility\nInvalid argument count\n", 1},
                          arg_case{{"-u", "mcu.bin"}, "ORVEL_S API utility\nInvalid argument count\n", 1},
                          arg_case{{"-c", "a", "b"}, "ORVEL_S API utility\nInvalid argument count\n", 1},
                          arg_case{{"-x"}, "ORVEL_S API utility\nInvalid argument: -x\n", 1},
                          arg_case{{"-r"}, "ORVEL_S API utility\n", 0},
                          // Standard input ends before a serial number is read.
                          arg_case{{"-s"}, "ORVEL_S API utility\nEnter new SN: \nNo serial number read\n", 1}}) {
        // No standard input is given, so -s finds its input already at its end.
        const auto r = run_process(orvel_bench(c.args));
        EXPECT_EQ(r.out, c.out) << joined(c.args, " ");
        EXPECT_EQ(r.status, c.status) << joined(c.args, " ");
    }
}

TEST(orvel_bench, serial_number_without_the_family_code_is_refused) {
    // The third argument is fed to the tool as standard input; the number is accepted by the
    // prompt but refused by the API with code 1004, which the tool leaves unhandled, ending on a
    // non-zero status.
    const auto r = run_process(orvel_bench({"-s"}), {}, "123456\n");
    EXPECT_NE(r.out.find("Enter new SN: Setting New SN: 123456\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device open and ready, changing SN\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error thrown by API 1004\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("unhandled error"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0);
}

TEST(orvel_bench, no_instrument_ends_with_the_not_found_code) {
    // With an empty bench no instrument exists, so the open reports 1003.
    const auto r = run_process(orvel_bench({"-c"}, ""));
    EXPECT_NE(r.out.find("Error thrown by API 1003\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.status, 0);
}

// The standard capture on an 18- and a 54-channel instrument (the handle's
// model follows the instrument's serial number).
TEST(orvel_bench, standard_capture_prints_channel_0_transitions) {
    // The first serial number is an 18-channel instrument, serial_l a 54-channel one; each run is
    // traced separately.
    for (const std::string& bench : {std::string("7391601000004"), serial_l}) {
        SCOPED_TRACE(bench);
        const auto r = run_process(orvel_bench({"-c"}, bench));
        ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000) << r.err;
        size_t at = 0;
        // The steps must come in this order: each search starts just past the previous match,
        // which is also what makes the second "Device open and ready" a separate line.
        for (const char* step : {"ORVEL_S API utility\n", "Device open and ready\n", "Device open and ready\n",
                                 "\n\n\n **************Capture count: 0\n", "STD cfg done!\n",
                                 "Trigged, ready for data!\n", "retrieved transitions, pre-trig: "}) {
            const auto found = r.out.find(step, at);
            ASSERT_NE(found, std::string::npos) << "missing, in order: " << step << "\n" << r.out.substr(0, 3000);
            at = found + std::strlen(step);
        }
        EXPECT_TRUE(r.out.ends_with("device freed\n"));
        // Channel 0 is a clock of period 20: level/sample/distance lines, 10 samples apart.
        std::istringstream lines(r.out);
        unsigned transitions = 0;
        uint64_t previous = 0;
        for (std::string l; std::getline(lines, l);) {
            unsigned level;
            unsigned long long sample, distance;
            // %n gives the count of characters parsed, so a line that has anything after the three
            // numbers, or a level above 1, is not a transition line.
            int end = 0;
            if (std::sscanf(l.c_str(), "%u/%llu/%llu%n", &level, &sample, &distance, &end) != 3 ||
                size_t(end) != l.size() || level > 1)
                continue;
            // The distance is measured from the previous transition's sample; for the first line
            // `previous` is 0, so its distance is its own sample.
            EXPECT_EQ(distance, sample - previous) << l;
            if (transitions > 0) {
                // A period of 20 puts an edge every 10 samples; the first line is left out because
                // its distance counts from sample 0.
                EXPECT_EQ(distance, 10u) << l;
            }
            previous = sample;
            ++transitions;
        }
        // 1 000 000 samples at one edge per 10 samples is about 100 000 transitions; 90 000 leaves
        // room for the edges lost around the capture's ends.
        EXPECT_GT(transitions, 90000u) << "1 000 000 samples of a 20-sample clock";
    }
}

// ---- orvel: arguments, scan, info --------------------------------------------

TEST(orvel_tool, argument_errors_have_a_message_and_exit_code_2) {
    // Every misuse must end with exit code 2 and a message containing `message`.
    struct arg_case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& c : {
             // The default instrument has 54 channels, so asking for 0-60 fails at channel 54; the
             // csv-dense limit is 10 000 000 rows, and 20M samples asks for twice that.
             arg_case{{}, "A subcommand is required"},
             arg_case{{"frobnicate"}, "A subcommand is required"},
             arg_case{{"capture", "--samples", "1M"}, "--output-file is required"},
             arg_case{{"capture", "--samples", "1M", "--time", "1ms", "-o", "x.vcd"}, "excludes"},
             arg_case{{"capture", "--samples", "1M", "--samplerate", "fast", "-o", "x.vcd"},
                      "invalid sample rate \"fast\""},
             arg_case{{"capture", "--samples", "1M", "--trigger", "20:rising", "-o", "x.vcd"},
                      "trigger channels are 0-17"},
             arg_case{
                 {"capture", "--samples", "1M", "--trigger", "ext:rising", "--trigger-b", "3:rising", "-o", "x.vcd"},
                 "cannot be combined"},
             arg_case{{"capture", "--samples", "1M", "-o", "x.bin"}, "cannot tell the format of \"x.bin\""},
             arg_case{{"capture", "--samples", "1M", "--channels", "0-60", "-o", "x.vcd"}, "channel 54 does not exist"},
             // The split around the trigger is the library's: no option pretends otherwise.
             arg_case{{"capture", "--samples", "1M", "--post", "90%", "-o", "x.vcd"}, "--post"},
             arg_case{{"capture", "--samples", "1M", "--vcc", "20V", "-o", "x.vcd"}, "1.8 V to 3.3 V"},
             arg_case{{"capture", "--samples", "1M", "--vcc", "33", "-o", "x.vcd"}, "1.8 V to 3.3 V"},
             arg_case{{"capture", "--samples", "1M", "--memory", "lots", "-o", "x.vcd"}, "--memory lots"},
             arg_case{{"capture", "--samples", "1M", "--memory", "4X", "-o", "x.vcd"}, "unknown unit"},
             arg_case{{"capture", "--samples", "1M", "-o", "-", "-O", "sr"}, "needs a regular file"},
             arg_case{{"capture", "--samples", "1M", "-o", "x", "-O", "wav"}, "csv-dense, transitions"},
             arg_case{{"capture", "--samples", "20M", "-o", "x.csv", "-O", "csv-dense"},
                      "csv-dense writes a row per sample: 20000000 samples are more than 10000000"},
             arg_case{{"capture", "--samples", "1M", "--from", "10k", "-o", "x.vcd"}, "none is asked for"},
             arg_case{{"capture", "--samples", "1M", "--from", "2M", "-o", "x.csv"}, "lies beyond the 1000000"},
             arg_case{{"capture", "--samples", "1M", "--from", "20us", "--to", "10us", "-o", "x.csv"},
                      "--from 20us is not before --to 10us"},
             // A file's name says its format; one file is written once.
             arg_case{{"capture", "--samples", "1M", "-o", "x.sr", "-O", "vcd"}, "x.sr, whose extension says sr"},
             arg_case{{"capture", "--samples", "1M", "-o", "-", "-o", "-"}, "-o - is given twice"},
             arg_case{{"capture", "--samples", "1M", "-o", "x.vcd", "-o", "./x.vcd"}, "write the same file"},
             arg_case{{"capture", "--samples", "1M", "--channels", "3=rx,4=rx", "-o", "x.vcd"},
                      "channel name \"rx\" is given to channels 3 and 4"},
         }) {
        // Each case is a separate process on the default bench.
        const auto r = run_process(orvel(c.args));
        EXPECT_EQ(r.status, 2) << joined(c.args, " ") << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined(c.args, " ") << "\n" << r.err;
    }
}

TEST(orvel_tool, scan_and_info) {
    // Two instruments; "=Bench S" names the second, and scan shows that name in its last column,
    // while the first shows its default name.
    const std::string bench = serial_l + ",7391601000002=Bench S";
    const auto scan = run_process(orvel({"scan"}, bench));
    ASSERT_EQ(scan.status, 0) << scan.err;
    // Each instrument on a root port of its own, its command link behind its hub's port 1.
    EXPECT_NE(scan.out.find("7391603000001    ORVEL L (54 channels)    1-1.1        ORVEL-L"), std::string::npos)
        << scan.out;
    EXPECT_NE(scan.out.find("7391601000002    ORVEL S (18 channels)    1-2.1        Bench S"), std::string::npos)
        << scan.out;
    // -d picks the instrument by serial number, and standard error names its USB location and how
    // many instruments are attached.
    const auto capture = run_process(
        orvel({"capture", "-d", "7391601000002", "--samples", "10k", "-o", "/dev/null", "-O", "csv"}, bench));
    EXPECT_EQ(capture.status, 0) << capture.err;
    EXPECT_NE(capture.err.find("capturing from instrument 7391601000002 at USB 1-2.1 (2 instruments attached)"),
              std::string::npos)
        << capture.err;

    const auto info = run_process(orvel({"info", "-d", "7391601000002"}, bench));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("serial:    7391601000002"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("channels:  18 (0-17)"), std::string::npos) << info.out;
    // Only the shape of the versions, two dotted pairs for MCU and FPGA, is checked, not their
    // values.
    unsigned a, b, c, d;
    const auto mcu = info.out.find("MCU:");
    ASSERT_NE(mcu, std::string::npos) << info.out;
    EXPECT_EQ(std::sscanf(info.out.c_str() + mcu, "MCU: %u.%u\nFPGA: %u.%u", &a, &b, &c, &d), 4) << info.out;
    // What a capture may ask of it, as the launch checks it.
    for (const char* offer : {"rates:     1 Hz to 4294967295 Hz", "depth:     1 to 9223372036854775 samples",
                              "threshold: per half of 9 channels (2 halves)",
                              "supply:    per half of 9 channels (2 halves), 1.8 V to 3.3 V or off"})
        EXPECT_NE(info.out.find(offer), std::string::npos) << offer << "\n" << info.out;

    // An unknown serial number ends with exit code 13, and the message lists the serial numbers
    // that are attached.
    const auto missing = run_process(orvel({"info", "-d", "7391603999999"}, bench));
    EXPECT_EQ(missing.status, 13) << missing.err;
    EXPECT_NE(missing.err.find("finding instrument 7391603999999 (attached: 7391603000001, 7391601000002)"),
              std::string::npos)
        << missing.err;
    // No instrument at all is the same exit code 13.
    const auto none = run_process(orvel({"scan"}, ""));
    EXPECT_EQ(none.status, 13);
    EXPECT_NE(none.err.find("no instrument found"), std::string::npos) << none.err;
}

TEST(orvel_tool, device_command_errors_have_their_own_exit_codes) {
    // The arguments, the exit code and a part of the message on standard error.
    struct error_case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Each test gets a temporary directory of its own.
    const std::string dir = cli_test::temp_dir("device_command_errors");
    // Beyond 4 GiB (a 32-bit length would keep its first bytes), sparse.
    const std::string huge = dir + "/huge.bin";
    // The file is created empty and then extended to (5 << 30) + 7 = 5 368 709 127 bytes without
    // writing them.
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, (uintmax_t(5) << 30) + 7);
    for (const auto& c : {
             // Serial numbers that do not have the expected form end with exit code 14; images
             // that cannot be read end with 3, and an update with no image at all is a usage
             // error, 2.
             error_case{{"set-serial", "123456"}, 14, "setting the serial number failed: invalid serial number"},
             error_case{{"set-serial", "7391603"}, 14, "followed by the unit number's digits"},
             error_case{{"set-serial", "7391603 12"}, 14, "followed by the unit number's digits"},
             error_case{{"update", "--mcu", "/nonexistent/mcu.bin", "--recovery", "r", "--fpga", "f"},
                        3,
                        "cannot read /nonexistent/mcu.bin: No such file or directory"},
             error_case{{"update", "--fpga", dir}, 3, "cannot read " + dir + ": is a directory"},
             error_case{{"update"}, 2, "give at least one image"},
             error_case{{"update", "--fpga", huge}, 3, "larger than 256 MiB"},
             error_case{{"update", "--mcu", "/dev/zero"}, 3, "cannot use /dev/zero: the image is larger than 256 MiB"},
         }) {
        const auto r = run_process(orvel(c.args));
        EXPECT_EQ(r.status, c.status) << joined(c.args, " ") << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined(c.args, " ") << "\n" << r.err;
    }
}

// Any one image is an update of its own; a failure says what the library saw.
TEST(orvel_tool, update_installs_the_images_given_and_explains_a_failure) {
    const std::string dir = cli_test::temp_dir("update_images");
    // The image declares version 2.5, which is what the update then reports for the FPGA.
    const auto image = orvel_virtual::make_image(orvel_virtual::image_kind::core, {2, 5}, 1000, 7);
    const std::string fpga = dir + "/fpga.bin";
    std::ofstream(fpga, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

    const auto updated = run_process(orvel({"update", "--fpga", fpga}));
    EXPECT_EQ(updated.status, 0) << updated.err;
    // The MCU version is the instrument's own, since only an FPGA image was given.
    EXPECT_NE(updated.out.find("firmware updated: MCU 1.4, FPGA 2.5"), std::string::npos) << updated.out;

    // Forced, the first CRC the instrument answers wrongly is the image's own.
    const auto failed = run_process(orvel({"update", "--force", "--fpga", fpga}, serial_l, "file-crc-mismatch"));
    EXPECT_EQ(failed.status, 24) << failed.err;
    EXPECT_NE(failed.err.find("the instrument's CRC of fpga.bin differs"), std::string::npos) << failed.err;
}

TEST(orvel_tool, set_serial_takes_effect_at_the_restart_it_asks_for) {
    // Without --restart the serial number is written but only takes effect at the next restart,
    // which the output says.
    const auto written = run_process(orvel({"set-serial", "7391603000042"}));
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_NE(written.out.find("takes effect at the instrument's next restart"), std::string::npos) << written.out;

    // With --restart the tool restarts the instrument and reports the new serial number it came
    // back with.
    const auto restarted = run_process(orvel({"set-serial", "--restart", "7391603000042"}));
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_NE(restarted.out.find("instrument restarted as 7391603000042"), std::string::npos) << restarted.out;
}

// ---- orvel capture ------------------------------------------------------------

class orvel_capture : public ::testing::Test {
protected:
    // The directory is named after the running test, so files_in sees only what that test's run
    // left behind.
    std::string dir = cli_test::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Names are sorted so that listings compare equal whatever order the directory yields them in.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An output the tool cannot write is found before the instrument is armed.
TEST_F(orvel_capture, an_unwritable_path_is_refused_before_anything_is_captured) {
    // One output path cannot be written and one can; 20M samples would make a long capture if the
    // tool went ahead.
    const auto r = run_process(
        orvel({"capture", "--samples", "20M", "--progress", "-o", "/nonexistent/x.vcd", "-o", path("ok.sr")}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot write /nonexistent/x.vcd"), std::string::npos) << r.err;
    // "configuring" never appears on standard error, so the instrument was not armed.
    EXPECT_EQ(r.err.find("configuring"), std::string::npos) << "nothing armed: " << r.err;
    EXPECT_TRUE(files_in(dir).empty()) << "not even a temporary file";
}

// A writer that fails once the capture is in does not cost the other files,
// and no file is left under its final name unless it is whole.
TEST_F(orvel_capture, a_failing_file_does_not_stop_the_others) {
    // Writing through a link to /dev/full fails for lack of space once data is written, while
    // opening it succeeds; old.csv already exists so its replacement can be checked.
    std::filesystem::create_symlink("/dev/full", path("full.vcd"));
    std::ofstream(path("old.csv")) << "an earlier file\n";
    const auto r = run_process(orvel({"capture", "--samples", "200k", "--trigger", "9:rising", "-o", path("full.vcd"),
                                      "-o", path("ok.sr"), "-o", path("old.csv")}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(path("full.vcd") + " not written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wrote " + path("ok.sr")), std::string::npos) << r.err;
    // full.vcd in the listing is the link itself; no partial or temporary file sits beside the
    // others.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"full.vcd", "ok.sr", "old.csv"})) << "no temporary file left";
    EXPECT_NE(read_file(path("old.csv")), "an earlier file\n") << "replaced by the new capture";
    // sigrok-cli reading the file back with --show confirms ok.sr is whole.
    const auto show = run_process({SIGROK_CLI, "-i", path("ok.sr"), "--show"});
    EXPECT_EQ(show.status, 0) << show.err;
}

// A reader that goes away (`orvel capture ... 2>&1 | head -1`) costs no
// file: the status lines go nowhere, every file is written whole.
TEST_F(orvel_capture, closed_standard_streams_cost_no_file) {
    // The process runs in the background so its streams can be closed while it captures.
    process p(orvel({"capture", "--samples", "200k", "--progress", "--channels", "0,9", "-o", path("s.sr"), "-o",
                     path("s.vcd"), "-o", path("s.csv")}));
    // Both streams are closed only once the tool has started opening the instrument, so the close
    // falls within the capture.
    ASSERT_TRUE(p.wait_for_stderr("opening the instrument", 60s)) << p.err();
    p.close_out();
    p.close_err();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"s.csv", "s.sr", "s.vcd"}));
    for (const char* f : {"s.sr", "s.vcd"}) {
        const auto show = run_process({SIGROK_CLI, "-i", path(f), "--show"});
        EXPECT_EQ(show.status, 0) << f << ": " << show.err;
    }
    const std::string vcd = read_file(path("s.vcd"));
    // Searching back from size - 2 skips the final newline, so this finds the start of the last
    // line, which must begin with '#'.
    EXPECT_EQ(vcd.substr(vcd.rfind('\n', vcd.size() - 2) + 1, 1), "#") << "ends with its final time stamp";
    // The compact CSV has a row at the last sample.
    const std::string csv = read_file(path("s.csv"));
    ASSERT_TRUE(csv.ends_with("\n"));
    const std::string last = csv.substr(csv.rfind('\n', csv.size() - 2) + 1);
    // 200k samples end at sample 199 999; at 250 MHz that is 0.000799996 s.
    EXPECT_NEAR(std::stod(last), 199999 / 250e6, 1e-12) << last;
}

// A capture on standard output whose reader went away is a file not written;
// the others are written.
TEST_F(orvel_capture, a_closed_standard_output_fails_only_its_own_file) {
    // Standard output is closed at once, so writing the capture there fails with a broken pipe
    // while s.vcd is still written; the run ends with exit code 3.
    process p(orvel({"capture", "--samples", "200k", "-o", "-", "-o", path("s.vcd")}));
    p.close_out();
    EXPECT_EQ(p.wait(), 3) << p.err();
    EXPECT_NE(p.err().find("orvel: - not written: cannot write standard output: Broken pipe"), std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("wrote " + path("s.vcd")), std::string::npos) << p.err();
    const auto show = run_process({SIGROK_CLI, "-i", path("s.vcd"), "--show"});
    EXPECT_EQ(show.status, 0) << show.err;
}

// `-o -` writes to standard output as it is: what it appends to keeps its
// lines.
TEST_F(orvel_capture, standard_output_appended_to_keeps_what_it_held) {
    std::ofstream(path("app.txt")) << "an earlier line\n";
    // sh gives the word after the command string as $0 and the rest as "$@", so the tool runs with
    // its standard output opened in append mode on app.txt.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\"", path("app.txt")};
    const auto tool = orvel({"capture", "--samples", "20k", "--channels", "0", "-o", "-", "-O", "csv"});
    argv.insert(argv.end(), tool.begin(), tool.end());
    const auto r = run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string app = read_file(path("app.txt"));
    EXPECT_TRUE(app.starts_with("an earlier line\n; orvel capture: ")) << app.substr(0, 200);
    // The last row is sample 19 999, 0.000079996 s at 250 MHz; channel 0 is a clock, so its level
    // there may be either.
    EXPECT_TRUE(app.ends_with("\n0.000079996,1\n") || app.ends_with("\n0.000079996,0\n")) << "whole";
}

// A file replaced keeps its permission bits; a symbolic link stays and its
// final target (relative to the link, followed through a chain, or not there
// yet) takes the capture.
TEST_F(orvel_capture, a_replaced_file_keeps_its_mode_and_a_link_its_target) {
    namespace fs = std::filesystem;
    // A private file with mode 0600, a chain of two relative links ending at data/t.csv, and a
    // link whose target does not exist yet.
    fs::create_directory(path("data"));
    std::ofstream(path("private.vcd")) << "old\n";
    fs::permissions(path("private.vcd"), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(path("data/t.csv")) << "old\n";
    fs::create_symlink("data/t.csv", path("hop.csv"));
    fs::create_symlink("hop.csv", path("link.csv"));
    fs::create_symlink("data/new.svg", path("dangling.svg"));
    const auto r = run_process(orvel({"capture", "--samples", "20k", "--channels", "0", "-o", path("private.vcd"), "-o",
                                      path("link.csv"), "-o", path("dangling.svg")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Masking with perms::all keeps only the permission bits, so the mode is compared with nothing
    // else mixed in.
    EXPECT_EQ(fs::status(path("private.vcd")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(read_file(path("private.vcd")), "old\n");
    for (const char* link : {"link.csv", "hop.csv", "dangling.svg"}) EXPECT_TRUE(fs::is_symlink(path(link))) << link;
    // The chain was followed to its end: the capture lies in data/t.csv, not in either link.
    EXPECT_TRUE(read_file(path("data/t.csv")).starts_with("; orvel capture: "));
    EXPECT_TRUE(read_file(path("data/new.svg")).starts_with("<"));
    // The links are still links and no temporary file was left in either directory.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"dangling.svg", "data", "hop.csv", "link.csv", "private.vcd"}))
        << "no temporary file left";
    EXPECT_EQ(files_in(path("data")), (std::vector<std::string>{"new.svg", "t.csv"}));
}

// Stopped before any sample arrived (here by SIGHUP, as a closed terminal
// sends): no file of no samples is written.
TEST_F(orvel_capture, stopped_before_the_trigger_writes_no_file) {
    // Channel 17 carries no signal: its rising edge never comes.
    process p(orvel({"capture", "--samples", "1M", "--trigger", "17:rising", "--progress", "-o", path("c.vcd")}));
    // SIGHUP is sent only once the tool says it waits for the trigger, so no sample has arrived
    // yet.
    ASSERT_TRUE(p.wait_for_stderr("waiting for trigger", 60s)) << p.err();
    p.signal(SIGHUP);
    // Stopping by a signal ends with exit code 130 here, as the Ctrl-C test also expects for
    // SIGINT.
    EXPECT_EQ(p.wait(), 130) << p.err();
    EXPECT_NE(p.err().find("no file written"), std::string::npos) << p.err();
    EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(orvel_capture, a_capture_without_a_trigger_claims_none) {
    // No --trigger: the summary says so and the VCD has no trigger comment.
    const auto r = run_process(orvel({"capture", "--samples", "20k", "-o", path("c.vcd")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(", no trigger"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("c.vcd")).find("trigger at sample"), std::string::npos);
    // A capture this small has its size given in kB, so no " 0.0 MB" appears.
    EXPECT_EQ(r.err.find(" 0.0 MB"), std::string::npos) << "small files in kB: " << r.err;
}

TEST_F(orvel_capture, files_decode_to_what_the_instrument_sent) {
    // Named channels become the VCD's and sigrok's channel names, which the decoder options below
    // refer to.
    const auto r = run_process(orvel({"capture", "--samplerate", "250M", "--samples", "400k", "--trigger", "9:rising",
                                      "--channels", "0,3=cs,4=sck,5=mosi,8=rx,9", "--svg-span", "40us", "-o",
                                      path("c.vcd"), "-o", path("c.sr"), "-o", path("c.svg")}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"c.vcd", "c.sr"}) {
        SCOPED_TRACE(f);
        // Both capture formats must decode to the same UART text and SPI bytes the bench sends.
        EXPECT_NE(
            joined(decode(path(f), "uart:rx=rx:baudrate=2500000:format=ascii", "uart=rx-data"), "").find(uart_text),
            std::string::npos);
        EXPECT_NE(joined(decode(path(f), "spi:clk=sck:mosi=mosi:cs=cs", "spi=mosi-data"), " ").find(spi_bytes),
                  std::string::npos);
    }
    // The trigger sample, from the VCD, is where channel 9 (the sixth $var, "F") rises.
    const std::string vcd = read_file(path("c.vcd"));
    const std::string comment = "$comment trigger at sample ";
    const auto at = vcd.find(comment);
    ASSERT_NE(at, std::string::npos);
    // stoull reads the digits right after the comment and stops at the first non-digit.
    const uint64_t trigger = std::stoull(vcd.substr(at + comment.size()));
    // At 250 MHz a sample lasts 4 ns, so a trigger at sample 100 000 would have the time stamp
    // #400000.
    const auto stamp = vcd.find("\n#" + std::to_string(trigger * 4) + "\n");  // 1 ns units, 4 a sample
    ASSERT_NE(stamp, std::string::npos) << "trigger at " << trigger;
    // The lines from the stamp up to the next time stamp are the changes at the trigger sample.
    const std::string changes = vcd.substr(stamp + 1, vcd.find("\n#", stamp + 1) - stamp);
    EXPECT_NE(changes.find("\n1F\n"), std::string::npos) << changes;

    cli_test::svg_doc svg;
    ASSERT_TRUE(svg.parse(read_file(path("c.svg"))));
    double begin = 0, end = 0;
    const auto window = svg.text.find("samples ");
    ASSERT_NE(window, std::string::npos) << svg.text;
    // The SVG caption gives the window it draws as "samples X to Y".
    ASSERT_EQ(std::sscanf(svg.text.c_str() + window, "samples %lf to %lf", &begin, &end), 2) << svg.text;
    // 40 us at 250 MHz is 40e-6 * 250e6 = 10 000 samples.
    EXPECT_EQ(end - begin, 10000.0) << "40 us at 250 MHz";
    const auto* marker = svg.by_id("trigger");
    ASSERT_NE(marker, nullptr);
    // The plot starts at x = 110 and spans 1000 units over the window, so a trigger 5000 samples
    // past `begin` would sit at 110 + 5000 * 1000 / 10000 = 610.
    EXPECT_NEAR(std::stod(marker->at("x1")), 110 + (double(trigger) - begin) * 1000 / (end - begin), 0.01);
}

// A window of a long capture as a dense CSV: what sigrok reads as a capture
// at the instrument's rate.
TEST_F(orvel_capture, a_dense_csv_window_reads_in_sigrok) {
    // --from 50us is sample 12 500 at 250 MHz and --to 250k is sample 250 000, so the window holds
    // 250 000 - 12 500 = 237 500 samples.
    const auto r = run_process(orvel({"capture", "--samples", "2M", "--trigger", "9:rising", "--channels", "8=rx,9",
                                      "--from", "50us", "--to", "250k", "-o", path("d.csv"), "-O", "csv-dense"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = read_file(path("d.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 237500 + 4) << "a row per sample, 4 lines of head";
    // The first row is at 0.00005 s, the window's start; channel 9 has no name, so its column is
    // D9.
    EXPECT_NE(csv.find("\ntime,rx,D9\n0.00005,"), std::string::npos) << csv.substr(0, 400);
    // The first column is time and all the rest are logic levels; sigrok then works out the rate
    // from the time steps.
    const std::string input = "csv:column_formats=t,*l";
    const auto show = run_process({SIGROK_CLI, "-I", input, "-i", path("d.csv"), "--show"});
    EXPECT_NE(show.out.find("Samplerate: 250000000\n"), std::string::npos) << show.out << show.err;
    EXPECT_NE(joined(decode(path("d.csv"), "uart:rx=rx:baudrate=2500000:format=ascii", "uart=rx-data", input), "")
                  .find(uart_text),
              std::string::npos);
}

// A window starts reading the library's stores at its first sample: its rows
// hold the levels the whole capture (the VCD) has there, no more, no less.
TEST_F(orvel_capture, a_csv_window_holds_what_the_whole_capture_holds_there) {
    // The window runs from sample 150 001 up to, but not including, 170 000.
    const uint64_t from = 150001, to = 170000;
    const auto r = run_process(
        orvel({"capture", "--samples", "400k", "--trigger", "9:rising", "--channels", "0,8,9,12", "--from",
               std::to_string(from), "--to", std::to_string(to), "-o", path("all.vcd"), "-o", path("w.csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The VCD's levels per $var code (A..D), as changes at each time stamp.
    std::map<char, cli_test::edges> vcd;
    std::set<uint64_t> instants;
    uint64_t now = 0;
    std::istringstream v(read_file(path("all.vcd")));
    for (std::string line; std::getline(v, line);) {
        if (line.size() > 1 && line[0] == '#') {
            // VCD time stamps are in ns and each sample is 4 ns at 250 MHz.
            now = std::stoull(line.substr(1)) / 4;  // 1 ns units, 4 a sample at 250 MHz
            // Changes at the window's first sample or its last, to - 1, are left out here, because
            // the window has a row at those two samples anyway.
            if (now > from && now < to - 1) instants.insert(now);
        } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1')) {
            // A scalar change is a line of two characters: the level, then the $var code.
            vcd[line[1]].push_back({now, line[0] == '1'});
        }
    }
    // Four channels were captured, so four codes must appear.
    ASSERT_EQ(vcd.size(), 4u);
    std::istringstream c(read_file(path("w.csv")));
    size_t rows = 0;
    for (std::string line; std::getline(c, line);) {
        // Comment lines and the header are skipped.
        if (line.starts_with(";") || line.starts_with("time")) continue;
        double t = 0;
        unsigned l[4];
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%u,%u,%u,%u", &t, &l[0], &l[1], &l[2], &l[3]), 5) << line;
        // The row's time is turned back into a sample by multiplying by the rate and rounding.
        const auto sample = static_cast<uint64_t>(std::llround(t * 250e6));
        // The first data row must be at the window's first sample.
        EXPECT_TRUE(rows > 0 || sample == from) << line;
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(l[i] == 1, cli_test::level_at(vcd[char('A' + i)], sample)) << line << " channel slot " << i;
        ++rows;
    }
    // One row at the first sample, one at the last, and one for each instant counted between them.
    EXPECT_EQ(rows, instants.size() + 2) << "a row at the first, the last and every change between";
}

// The CSV holds what the library hands out: the same capture, run here
// through the C API on an identical virtual instrument, gives the same
// transitions channel by channel.
TEST_F(orvel_capture, the_transition_list_equals_the_transitions_read_through_the_api) {
    // The transitions format writes channel, sample, time and level per line; any other line is
    // skipped by the parse below.
    const auto r = run_process(orvel({"capture", "--samples", "200k", "--trigger", "9:rising", "--channels",
                                      "0,3-5,8,9", "-o", path("c.csv"), "-O", "transitions"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<unsigned, cli_test::edges> from_csv;
    std::istringstream in(read_file(path("c.csv")));
    for (std::string line; std::getline(in, line);) {
        unsigned ch, level;
        unsigned long long sample;
        double t;
        if (std::sscanf(line.c_str(), "%u,%llu,%lf,%u", &ch, &sample, &t, &level) == 4)
            from_csv[ch].push_back({sample, level == 1});
    }

    // A virtual bench in this process, with the same instrument and signals as the tool's run, so
    // the API capture sees the same input.
    test_support::checked_bench bench;
    auto inst = bench->attach(serial_l);
    orvel_virtual::set_signals(*inst, signals);
    void* h = nullptr;
    ASSERT_EQ(orvelapi_create_new_handle(&h, ORVEL_L), OK);
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    // Settings matching the tool's run: 200 000 samples, half of them after the trigger, at 250
    // MHz, with 1500 mV thresholds and 3300 mV supplies on every entry.
    orvelapi_settings_t s{};
    s.sampling_depth = 200000;
    s.post_trig_depth = 100000;
    s.s_clk = 250000000;
    for (auto& v : s.thresh_capture_mv) v = 1500;
    for (auto& v : s.vcc_gen_mv) v = 3300;
    s.timebase_src = TIMEBASE_INTERNAL;
    s.ext_in_threshold_mv = 1500;
    s.ext_trig_out_polarity = true;
    // Rising edge on channel 9, and no second trigger.
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_RISING, 9}, {TRG_NOTRIG, 0}, s), OK);
    bool done = false;
    // Polls every 20 ms for up to 120 s; checking the last error on each pass stops the test at a
    // library failure instead of waiting out the deadline.
    for (auto until = std::chrono::steady_clock::now() + 120s; !done && std::chrono::steady_clock::now() < until;) {
        ASSERT_EQ(orvelapi_get_last_error(h), OK);
        ASSERT_EQ(orvelapi_get_capture_done_flag(h, &done), OK);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(done);
    uint64_t total = 0, post = 0;
    // `total` bounds the records kept below.
    ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
    for (uint8_t ch : {0, 3, 4, 5, 8, 9}) {
        // Transitions as the library hands them out, reduced to real changes before `total`.
        cli_test::edges api;
        // The first record is read right after the reset; is_not_last is asked only before each
        // further read.
        ASSERT_EQ(orvelapi_trs_reset(h, ch), OK);
        orvelapi_trs_t t{};
        ASSERT_EQ(orvelapi_trs_get_next(h, ch, &t), OK);
        std::vector<orvelapi_trs_t> records{t};
        for (bool more = true;;) {
            ASSERT_EQ(orvelapi_trs_is_not_last(h, ch, &more), OK);
            if (!more) break;
            ASSERT_EQ(orvelapi_trs_get_next(h, ch, &t), OK);
            records.push_back(t);
        }
        for (const auto& rec : records) {
            // Values above 1 and records at or beyond `total` are dropped.
            if (rec.value > 1 || rec.sample_index >= total) continue;
            const bool level = rec.value == 1;
            // A record at the same sample replaces the level, so the last record at a sample
            // counts.
            if (!api.empty() && api.back().sample == rec.sample_index)
                api.back().level = level;
            else
                api.push_back({rec.sample_index, level});
            // A level equal to the one before is no change: records (0, 0), (10, 1), (10, 0) leave
            // only (0, 0).
            if (api.size() >= 2 && api[api.size() - 2].level == api.back().level) api.pop_back();
        }
        // Before its first record a channel reads the opposite level, so a change that comes later
        // gets that opposite level at sample 0 in front of it.
        if (!api.empty() && api.front().sample > 0) api.insert(api.begin(), {0, !api.front().level});
        const auto& csv = from_csv[ch];
        ASSERT_EQ(csv.size(), api.size()) << "channel " << int(ch);
        for (size_t i = 0; i < csv.size(); ++i) {
            EXPECT_EQ(csv[i].sample, api[i].sample) << "channel " << int(ch) << " #" << i;
            EXPECT_EQ(csv[i].level, api[i].level) << "channel " << int(ch) << " #" << i;
        }
    }
    // The close finishes in the background: the open flag is polled until it clears, and only then
    // is the handle freed.
    orvelapi_device_close(h);
    for (bool open = true; open;) {
        ASSERT_EQ(orvelapi_get_device_open_flag(h, &open), OK);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(orvelapi_free(h), OK);
}

// Ctrl-C while the samples stream in: the instrument is stopped, the file
// holds what arrived and says it is short, the exit code says interrupted.
TEST_F(orvel_capture, ctrl_c_while_streaming_writes_a_short_file) {
    // 100M samples makes a capture long enough to be interrupted while it streams.
    process p(orvel({"capture", "--samples", "100M", "--progress", "-o", path("c.vcd")}));
    // Once some samples are in (a bar of at least one step): stopped earlier, nothing would be written.
    ASSERT_TRUE(p.wait_for_stderr("streaming [#", 120s)) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.err();
    EXPECT_NE(p.err().find("capture aborted by the user"), std::string::npos) << p.err();
    // "did not stop" never appears, so the instrument stopped when asked.
    EXPECT_EQ(p.err().find("did not stop"), std::string::npos) << p.err();
    const std::string vcd = read_file(path("c.vcd"));
    EXPECT_NE(vcd.find("$comment short capture: aborted by the user"), std::string::npos)
        << vcd.substr(0, 1000) << p.err();
    // The short file must still read back in sigrok-cli.
    const auto show = run_process({SIGROK_CLI, "-i", path("c.vcd"), "--show"});
    EXPECT_EQ(show.status, 0) << show.err;
}

// Standard output carries only the tool's results, so a capture file can be
// written there ("-" or /dev/stdout); the library's lines go to standard
// error with -v, else nowhere.
TEST_F(orvel_capture, a_file_on_standard_output_holds_nothing_but_the_capture) {
    // -v before the subcommand, and after it.
    enum { quiet, verbose_first, verbose_after } const modes[] = {quiet, verbose_first, verbose_after};
    // Each mode is a separate run; verbose runs write to /dev/stdout, quiet ones to "-", so both
    // spellings are covered.
    for (const auto mode : modes) {
        const bool verbose = mode != quiet;
        SCOPED_TRACE(mode == quiet ? "quiet" : mode == verbose_first ? "orvel -v capture" : "orvel capture -v");
        std::vector<std::string> args = {"capture",   "--samples",  "20k",
                                         "--trigger", "9:rising",   "--channels",
                                         "0,9",       "-o",         verbose ? "/dev/stdout" : "-",
                                         "-O",        "transitions"};
        // -v before the subcommand goes ahead of "capture", after it right behind "capture".
        if (mode == verbose_first) args.insert(args.begin(), "-v");
        if (mode == verbose_after) args.insert(args.begin() + 1, "-v");
        const auto r = run_process(orvel(args));
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream out(r.out);
        std::size_t transitions = 0;
        for (std::string line; std::getline(out, line);) {
            unsigned ch, level;
            unsigned long long sample;
            double t;
            if (std::sscanf(line.c_str(), "%u,%llu,%lf,%u", &ch, &sample, &t, &level) == 4)
                ++transitions;
            else
                EXPECT_TRUE(line.rfind("# ", 0) == 0 || line == "channel,sample,time,level") << line;
        }
        EXPECT_GT(transitions, 100u) << "channel 0 is a clock of period 20";
        // A line the library writes while it opens the instrument.
        EXPECT_EQ(r.err.find("creating USB3 interfaces") != std::string::npos, verbose) << r.err;
    }
}

// The D3XX library's loader has no handle: its lines take the same road.
TEST(orvel_tool, the_bridge_library_loader_lines_go_to_standard_error_too) {
    // --d3xx none leaves the bridge library impossible to load; the run fails with nothing on
    // standard output, and the loader's line still reaches standard error under -v.
    const auto r = run_process({"/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--bench", serial_l, "--d3xx",
                                "none", ORVEL_TOOL, "-v", "info"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\ncould not load the dynamic library\n"), std::string::npos) << r.err;
}

// The message the tool gives when a device with the instrument's ids is found but may not be
// opened.
const std::string access_denied =
    "1 USB device with the instrument's ids could not be opened: permission denied; install the udev rules (see "
    "README, Real hardware)";

// An instrument that cannot be opened is not listed; scan says why, whether
// or not it finds others.
TEST(orvel_tool, scan_names_the_devices_it_could_not_open) {
    // With its only instrument refused, scan finds nothing and ends with exit code 13, giving the
    // reason on standard error.
    const auto alone = run_process(orvel({"scan"}, serial_l, "usb-access-denied"));
    EXPECT_EQ(alone.status, 13) << alone.err;
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "orvel: no instrument found: " + access_denied + "\n");

    const std::string other = "7391603000002";
    // A fault given as "serial:fault" hits only that instrument; the other is listed, and scan
    // still succeeds while naming the busy device on standard error.
    const auto beside = run_process(orvel({"scan"}, serial_l + "," + other, other + ":usb-busy"));
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_NE(beside.out.find("\n" + serial_l + " "), std::string::npos) << beside.out;
    EXPECT_EQ(beside.out.find(other), std::string::npos) << beside.out;
    EXPECT_NE(beside.err.find("orvel: 1 USB device with the instrument's ids could not be opened: busy"),
              std::string::npos)
        << beside.err;
}

// Why an instrument that is listed cannot be opened is said without -v: the
// library's text follows the code.
TEST(orvel_tool, an_open_that_fails_says_why) {
    struct open_case {
        // Options for the wrapper, given before the tool.
        std::vector<std::string> wrapper;  // orvel-virtual's options
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string two = serial_l + ",7391603000002";
    for (const auto& c : {
             // A bridge library that cannot be loaded ends with exit code 28, giving the code, the
             // library's name and the loader's reason.
             open_case{{"--bench", serial_l, "--d3xx", "none"},
                       {"info"},
                       28,
                       "opening instrument " + serial_l +
                           " failed: unknown error (error 1999): could not load the dynamic library libftd3xx.so: "
                           "cannot open shared object file: No such file or directory"},
             open_case{{"--bench", two, "--faults", "no-bridge-location"},
                       {"info", "-d", serial_l},
                       13,
                       "bridges of " + serial_l + " cannot be told apart from another instrument's"},
             // A host without the udev rules: the instrument is not found, and the message says why.
             open_case{{"--bench", serial_l, "--faults", "usb-access-denied"},
                       {"capture", "-O", "vcd", "-o", "/dev/null"},
                       13,
                       "finding an instrument failed: no instrument found (error 1003): " + access_denied},
             open_case{{"--bench", serial_l, "--faults", "usb-access-denied"},
                       {"info", "-d", serial_l},
                       13,
                       "(error 1003): " + access_denied},
         }) {
        // The command line is assembled by hand because each case gives the wrapper different
        // options.
        std::vector<std::string> argv = {"/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL};
        argv.insert(argv.end(), c.wrapper.begin(), c.wrapper.end());
        argv.push_back(ORVEL_TOOL);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_process(argv);
        EXPECT_EQ(r.status, c.status) << joined(argv, " ") << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined(argv, " ") << "\n" << r.err;
        // Every failure leaves standard output empty.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(orvel_capture, memory_overflow_exits_with_the_overflow_message) {
    // The overflow fault ends the capture with exit code 23 and library error 1013.
    const auto r = run_process(
        orvel({"capture", "--samples", "2M", "--trigger", "9:rising", "-o", path("c.vcd")}, serial_l, "overflow"));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("overflow"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(error 1013)"), std::string::npos) << r.err;
}

// Busy signals on every channel reach a small budget soon: the capture ends
// there, the file holds the samples kept, and the exit status says why.
TEST_F(orvel_capture, a_memory_budget_ends_the_capture_with_a_short_file_and_its_own_status) {
    // Every one of the 54 channels carries a fast clock, so a 4M host budget is reached long
    // before 200M samples.
    const auto r = run_process({"/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--bench", serial_l,
                                "--signals", "0-53=clock:2", ORVEL_TOOL, "capture", "--samplerate", "100M", "--samples",
                                "200M", "--memory", "4M", "-o", path("big.sr")});
    // A budget reached is its own exit code, 29, with library error 1017 and a hint to use
    // --memory.
    EXPECT_EQ(r.status, 29) << r.err;
    EXPECT_NE(r.err.find("captured (short)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(error 1017)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("host memory budget of 4.0 MiB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--memory"), std::string::npos) << "the end message says what to do: " << r.err;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"big.sr"}) << "the file, and no temporary beside it";
    EXPECT_GT(std::filesystem::file_size(path("big.sr")), 0u);
}

}  // namespace
