// The capture side's control interface (orvel_virtual/capture.h) and the
// fault names of ORVEL_VIRTUAL_FAULTS.
#include <libusb.h>

#include <array>
#include <utility>

#include "control/acquisition.h"
#include "control/file_system.h"
#include "control/firmware.h"
#include "d3xx/ftd3xx_abi.h"
#include "orvel_virtual/capture.h"

namespace orvel_virtual {

// Each control call here looks up the instrument's own acquisition through acquisition::of and
// forwards to it, so options, signals and run results are kept per instrument.
void set_capture_options(instrument& inst, const capture_options& options) {
    control::acquisition::of(inst).set_options(options);
}

capture_options get_capture_options(instrument& inst) { return control::acquisition::of(inst).options(); }

void set_signals(instrument& inst, signal_set signals) {
    control::acquisition::of(inst).set_signals(std::move(signals));
}

void set_signals(instrument& inst, std::string_view spec) {
    // The parser is given the instrument's group count times 18 as the channel count (36 for an
    // instrument with two groups), together with the instrument's serial number.
    set_signals(inst, engine::parse_signals(spec, unsigned(inst.groups()) * 18, inst.serial()));
}

signal_set get_signals(instrument& inst) { return control::acquisition::of(inst).signals(); }

std::optional<run_truth> last_run(instrument& inst) { return control::acquisition::of(inst).last_run(); }

bool wait_triggered(instrument& inst, std::chrono::milliseconds timeout) {
    return control::acquisition::of(inst).wait_triggered(timeout);
}

// Edges and levels come from the signal set held in this run_truth, not from the signals the
// instrument holds now.
std::vector<edge> run_truth::edges(unsigned channel, sample_t begin, sample_t end) const {
    return signals.channel(channel).edges(begin, end);
}

bool run_truth::level_at(unsigned channel, sample_t t) const { return signals.channel(channel).level_at(t); }

namespace control {

namespace {

// The command endpoints the firmware acknowledges.
constexpr std::array<uint8_t, 6> command_endpoints{1, 3, 5, 10, 12, 13};
// The run-flag endpoint is also one of the six command endpoints; ack-never-stop sets its fault on
// this endpoint only, whereas set_ack_fault sets the same fault on all six.
constexpr uint8_t run_flag_endpoint = 10;

// Copies the current options, sets only the member named by the pointer, and writes the whole set
// back, so capture faults applied earlier by other names stay set.
void set_capture_fault(instrument& inst, bool capture_options::*fault) {
    auto& a = acquisition::of(inst);
    capture_options o = a.options();
    o.*fault = true;
    a.set_options(o);
}

// Same copy, change and write-back pattern for the link faults; the lambda edits the copy, so
// fields it leaves alone keep their current values.
void set_link_fault(instrument& inst, void (*change)(link_faults&)) {
    link_faults f = inst.faults();
    change(f);
    inst.set_faults(f);
}

// Each bridge is changed from its own current faults, so faults already set on one bridge are not
// copied to the others.
void set_bridge_fault(instrument& inst, void (*change)(bridge_faults&)) {
    for (size_t b = 0; b < inst.bridge_count(); ++b) {
        bridge_faults f = inst.bridge(b).faults();
        change(f);
        inst.bridge(b).set_faults(f);
    }
}

// ack-slow differs from ack-late only in passing slow_ack instead of the default late_ack as
// late_by.
void set_ack_fault(instrument& inst, ack_fault fault, std::chrono::milliseconds late_by = late_ack) {
    for (uint8_t ep : command_endpoints) firmware::of(inst).set_ack_fault(ep, fault, late_by);
}

// A captureless lambda converts to the plain function pointer stored in apply, which is how the
// table rows below are built.
struct fault_entry {
    std::string_view name;
    void (*apply)(instrument&);
};

// Frames and reads that a fault spoils come early in a session, where the
// host's startup and first capture meet them.
constexpr unsigned spoiled_frames = 3;

// Where a bridge breaks under `bridge-breaks`: after two reads that deliver.
constexpr unsigned breaking_read = 3;

// The bridge that goes silent under `silent-bridge`: the first one (the
// group holding the highest channels).
constexpr std::size_t silent_bridge = 0;

// apply_fault searches these rows in order and fault_names lists them in the same order, so with a
// duplicated name only the first row would ever be applied.
const std::array<fault_entry, 29> faults{{
    {"overflow", [](instrument& i) { set_capture_fault(i, &capture_options::overflow); }},
    {"unplug-streaming", [](instrument& i) { set_capture_fault(i, &capture_options::unplug_streaming); }},
    {"unplug-waiting", [](instrument& i) { set_capture_fault(i, &capture_options::unplug_waiting); }},
    {"never-trigger", [](instrument& i) { set_capture_fault(i, &capture_options::never_trigger); }},
    {"ack-lost", [](instrument& i) { set_ack_fault(i, ack_fault::first_copy_lost); }},
    {"ack-late", [](instrument& i) { set_ack_fault(i, ack_fault::late); }},
    {"ack-slow", [](instrument& i) { set_ack_fault(i, ack_fault::late, slow_ack); }},
    {"ack-duplicated", [](instrument& i) { set_ack_fault(i, ack_fault::duplicated); }},
    {"ack-never", [](instrument& i) { set_ack_fault(i, ack_fault::never); }},
    {"ack-never-stop", [](instrument& i) { firmware::of(i).set_ack_fault(run_flag_endpoint, ack_fault::stop_never); }},
    {"bad-crc", [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.corrupt_crc = spoiled_frames; }); }},
    {"garbage", [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.garbage_frames = spoiled_frames; }); }},
    {"stray-frames", [](instrument& i) { firmware::of(i).set_stray_frames(true); }},
    {"silent", [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.silent = true; }); }},
    {"short-report", [](instrument& i) { firmware::of(i).set_report_fault(report_fault::short_report); }},
    {"report-version", [](instrument& i) { firmware::of(i).set_report_fault(report_fault::report_version); }},
    {"too-many-groups", [](instrument& i) { firmware::of(i).set_report_fault(report_fault::too_many_groups); }},
    {"bridges-missing", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.missing_for_lists = 2; }); }},
    {"no-bridge-location", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.no_location = true; }); }},
    {"short-reads", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.max_read_chunk = 4096; }); }},
    {"timeout-reads", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.timeout_reads = 2; }); }},
    {"silent-bridge",
     [](instrument& i) {
         // An instrument without bridges is left unchanged. Unlike timeout-reads, which sets two
         // timeouts on every bridge, this sets timeout_reads to always on bridge 0 only.
         if (i.bridge_count() <= silent_bridge) return;
         bridge_faults f = i.bridge(silent_bridge).faults();
         f.timeout_reads = always;
         i.bridge(silent_bridge).set_faults(f);
     }},
    {"bridge-errors",
     [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.fail_status = FT_IO_ERROR; }); }},
    {"bridge-breaks",
     [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.break_at_read = breaking_read; }); }},
    {"short-writes", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.max_write_chunk = 1024; }); }},
    {"timeout-writes", [](instrument& i) { set_bridge_fault(i, [](bridge_faults& f) { f.timeout_writes = 2; }); }},
    {"short-usb-writes", [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.max_out_chunk = 64; }); }},
    {"usb-access-denied",
     [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.open_error = LIBUSB_ERROR_ACCESS; }); }},
    {"usb-busy", [](instrument& i) { set_link_fault(i, [](link_faults& f) { f.open_error = LIBUSB_ERROR_BUSY; }); }},
}};

}  // namespace

// The capture and link table is searched first and the file faults only after it, so a name
// present in both would apply only the row here; an unknown name yields apply_file_fault's false.
bool apply_fault(instrument& inst, std::string_view name) {
    for (const auto& f : faults)
        if (f.name == name) {
            f.apply(inst);
            return true;
        }
    return apply_file_fault(inst, name);
}

// The capture and link names come first, then the file fault names, which is the same order in
// which apply_fault looks them up.
std::vector<std::string_view> fault_names() {
    std::vector<std::string_view> out;
    for (const auto& f : faults) out.push_back(f.name);
    for (const auto name : file_fault_names()) out.push_back(name);
    return out;
}

}  // namespace control
}  // namespace orvel_virtual
