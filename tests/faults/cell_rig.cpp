/*
 * Drives one fault-matrix cell on the virtual bench. The constructor attaches the instrument,
 * gives it seeded random signals and restart timings, and creates the cell's handle. inject puts
 * the cell's fault on an instrument and heal takes it off again. launch, observe and
 * expect_recovery work through the C interface and read `h`, `other_h`, `settings` and
 * `kept_truth`. heal must run before a recovery capture, and free_all must run last, since it
 * nulls the handles and then checks that the bench holds no host resources.
 */
#include "cell_rig.h"

#include <vector>

#include "control/acquisition.h"
#include "control/firmware.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/files.h"
#include "support/api_settings.h"

namespace fault_matrix {

namespace {

using ov::control::firmware;

// The serial joins the model's number with the instrument's index, so instruments 1 and 2 of a
// cell get different serials.
std::string serial_of(unsigned n) { return ov::make_serial(uint16_t(rig::model), n); }

// Random edges on every channel: each group sees changes all the time, and
// channel 1 rises soon after the trigger is armed.
std::string signals_of(unsigned seed) {
    // For the 36 channels this gives, with seed 11, "0-35=random:11,300,3000".
    return "0-" + std::to_string(rig::channels - 1) + "=random:" + std::to_string(seed) + ",300,3000";
}

// In the pre-trigger case, a million pre-trigger samples at a 1,000,000 Hz clock count down for 1
// s, which is time to strike during the countdown.
orvelapi_settings_t settings_of(phase p) {
    // A countdown of a second (pre-trigger samples / sampling clock) to act in.
    if (p == phase::pre_trigger) return test_support::api_settings(1'000'000, 100'000, 1'000'000);
    return test_support::api_settings(200'000, 100'000, 100'000'000);
}

// An unknown fault name fails the test and reports the name.
void apply(ov::instrument& target, const char* name) { ASSERT_TRUE(ov::control::apply_fault(target, name)) << name; }

// The instrument's link faults are read, changed and written back, so any other link faults
// already set stay in place.
void change_link(ov::instrument& target, void (*change)(ov::link_faults&)) {
    ov::link_faults f = target.faults();
    change(f);
    target.set_faults(f);
}

// At most `count` bridges are changed, and never more than the instrument has; a count of 1
// touches only bridge 0.
void change_bridges(ov::instrument& target, void (*change)(ov::bridge_faults&), std::size_t count) {
    for (std::size_t b = 0; b < count && b < target.bridge_count(); ++b) {
        ov::bridge_faults f = target.bridge(b).faults();
        change(f);
        target.bridge(b).set_faults(f);
    }
}

// The member pointer picks the one option to turn on; the capture's other options keep their
// values.
void change_capture(ov::instrument& target, bool ov::capture_options::*option) {
    ov::capture_options o = ov::get_capture_options(target);
    o.*option = true;
    ov::set_capture_options(target, o);
}

// Malformed reports for a while: the first two passes of the startup wait,
// or the first second of a run (reports every 25 ms), which lasts into the
// wait for the trigger.
unsigned malformed_run(phase p) { return p == phase::open ? 2 : 40; }

}  // namespace

// `settings` is built from the phase, so launch and every later truth comparison use the same
// depths.
rig::rig(const cell& cell_) : c(cell_), inst(bench->attach(serial_of(1))), settings(settings_of(c.where)) {
    ov::set_signals(*inst, signals_of(11));
    // Restarts that are over in a moment, except where the cell acts while
    // the instrument is away.
    const bool hold_restart = c.where == phase::restart && c.what != fault::none && c.what != fault::never_back;
    // For example, a restart-phase cell with file_busy keeps the instrument away for 1500 ms,
    // while a restart-phase cell with none or never_back uses 200 ms.
    ov::files::of(*inst).set_restart(
        {.reboot_off = hold_restart ? 1500ms : 200ms, .bootloader_off = hold_restart ? 1500ms : 200ms, .grace = 200ms});
    // Only second_instrument cells get a second instrument, with seed 12 so its signals differ
    // from the first one's.
    if (c.what == fault::second_instrument) {
        other_inst = bench->attach(serial_of(2));
        ov::set_signals(*other_inst, signals_of(12));
    }
    h = new_handle();
}

rig::~rig() {
    // Handles that free_now or free_all already freed are null here, so no handle is freed twice.
    if (h) orvelapi_free(h);
    if (other_h) orvelapi_free(other_h);
}

// Changes only the instrument's side; the caller chooses the moment, and the phase decides when
// that is.
void rig::inject(ov::instrument& target) {
    auto& fw = firmware::of(target);
    switch (c.what) {
        case fault::ack_lost:
            return apply(target, "ack-lost");
        case fault::ack_slow:
            return apply(target, "ack-slow");
        case fault::ack_late:
            return apply(target, "ack-late");
        case fault::ack_duplicated:
            return apply(target, "ack-duplicated");
        case fault::ack_never:
            return apply(target, "ack-never");
        case fault::bad_crc:
            return change_link(target, [](ov::link_faults& f) { f.corrupt_crc = 1; });
        case fault::garbage:
            return apply(target, "garbage");
        case fault::stray_frames:
            return apply(target, "stray-frames");
        case fault::silent:
            return apply(target, "silent");
        case fault::short_reports:
            // The malformed run lasts 2 startup passes for an open, or 40 reports × 25 ms = 1 s
            // for any other phase.
            return fw.set_report_fault(ov::control::report_fault::short_report, malformed_run(c.where));
        case fault::bad_report_version:
            return fw.set_report_fault(ov::control::report_fault::report_version, malformed_run(c.where));
        case fault::too_many_groups:
            return fw.set_report_fault(ov::control::report_fault::too_many_groups, malformed_run(c.where));
        case fault::malformed_reports:
            return apply(target, "short-report");
        case fault::bridges_late:
            // Every bridge open lists the devices: the first group's open misses them once.
            return change_bridges(
                target, [](ov::bridge_faults& f) { f.missing_for_lists = 1; }, target.bridge_count());
        case fault::bridges_missing:
            // Both tries of the first open miss them, and so does the first try
            // of the recovery trial that follows.
            return change_bridges(
                target, [](ov::bridge_faults& f) { f.missing_for_lists = 3; }, target.bridge_count());
        case fault::bridge_errors:
            return apply(target, "bridge-errors");
        case fault::bridge_breaks:
            return apply(target, "bridge-breaks");
        case fault::short_reads:
            return apply(target, "short-reads");
        case fault::timeout_read:
            return change_bridges(
                target, [](ov::bridge_faults& f) { f.timeout_reads = 1; }, 1);
        case fault::unplug:
            return target.unplug();
        // The instrument is taken away and comes back, and the handle must notice the loss in
        // between.
        case fault::replug:
            target.unplug();
            return target.replug();
        case fault::overflow:
            return change_capture(target, &ov::capture_options::overflow);
        case fault::never_trigger:
            return change_capture(target, &ov::capture_options::never_trigger);
        case fault::never_back:
            return apply(target, "never-back");
        case fault::file_busy:
            return apply(target, "file-busy");
        case fault::file_lost_answers:
            return apply(target, "file-lost-answers");
        case fault::file_crc_mismatch:
            return apply(target, "file-crc-mismatch");
        case fault::file_unplug:
            return apply(target, "unplug-file-write");
        // These cases return without touching the instrument, so a rig with no fault to inject
        // leaves it as it was.
        case fault::none:
        case fault::close_during:
        case fault::free_during:
        case fault::second_handle:
        case fault::second_instrument:
            return;  // acts through the C interface, not on the instrument
    }
}

// The instrument is plugged back in before its faults are cleared.
void rig::heal(ov::instrument& target) {
    if (!target.plugged()) target.replug();
    target.set_faults({});
    for (std::size_t b = 0; b < target.bridge_count(); ++b) target.bridge(b).set_faults({});
    auto& fw = firmware::of(target);
    // The endpoints listed here are the only ones whose acknowledgement faults are reset.
    for (uint8_t ep : {1, 3, 5, 10, 12, 13}) fw.set_ack_fault(ep, ov::control::ack_fault::none);
    fw.set_report_fault(ov::control::report_fault::none);
    fw.set_stray_frames(false);
    ov::set_capture_options(target, {});
    ov::files::of(target).set_faults({});
}

ihwapi_err_code_t rig::launch(void* handle) const {
    return orvelapi_launch_new_capture_simple_trigger(handle, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, settings);
}

void rig::open_other() {
    other_h = new_handle();
    ASSERT_EQ(orvelapi_device_open_first(other_h), OK) << "the second instrument";
}

void rig::launch_other() {
    if (!other_h) open_other();
    ASSERT_EQ(launch(other_h), OK);
}

// `firmware_flag` picks which done flag fills `o.done`; `o.last` is read before the flags.
void rig::observe(observed& o, bool firmware_flag) const {
    o.last = orvelapi_get_last_error(h);
    EXPECT_EQ(
        firmware_flag ? orvelapi_get_firmware_update_done_flag(h, &o.done) : orvelapi_get_capture_done_flag(h, &o.done),
        OK);
    EXPECT_EQ(orvelapi_get_device_open_flag(h, &o.open), OK);
}

void rig::expect_recovery() {
    SCOPED_TRACE("recovery: a clean capture after the fault");
    heal(*inst);
    bool open = false;
    ASSERT_EQ(orvelapi_get_device_open_flag(h, &open), OK);
    // Recovery works on the same handle. It is reopened only when the fault left it closed.
    if (!open) {
        // A close that is still running ends first.
        ASSERT_TRUE(ended(h));
        ASSERT_EQ(orvelapi_device_open_first(h), OK);
    }
    ASSERT_EQ(launch(h), OK);
    ASSERT_TRUE(ended(h));
    // The clean capture must finish with no error, and its stores must match the instrument's
    // latest run over the whole capture.
    ASSERT_EQ(orvelapi_get_last_error(h), OK);
    expect_matches_truth(h, ov::last_run(*inst), settings, test_support::extent::whole);
}

// A replug makes the instrument forget its runs, so a truth kept before the replug takes
// precedence.
std::optional<ov::run_truth> rig::truth() const { return kept_truth ? kept_truth : ov::last_run(*inst); }

void rig::free_now() {
    EXPECT_EQ(orvelapi_free(h), OK);
    // The handle is nulled so that neither the destructor nor free_all frees it again.
    h = nullptr;
}

void rig::free_all() {
    if (h) {
        EXPECT_EQ(orvelapi_free(h), OK);
    }
    if (other_h) {
        EXPECT_EQ(orvelapi_free(other_h), OK);
    }
    // Both handles are nulled before the resource check, so the destructor frees nothing after
    // this point.
    h = other_h = nullptr;
    // Each count must be zero once every handle is freed; for example, one libusb context left
    // open gives a count of 1 and fails its own check.
    const ov::host_resources r = bench->resources();
    EXPECT_EQ(r.usb_handles, 0u) << "libusb handles left open";
    EXPECT_EQ(r.bridge_handles, 0u) << "D3XX handles left open";
    EXPECT_EQ(r.device_lists, 0u) << "libusb device lists not freed";
    EXPECT_EQ(r.devices, 0u) << "libusb devices still referenced";
    EXPECT_EQ(r.libusb_contexts, 0u) << "libusb contexts not exited";
}

bool ended(void* h, std::chrono::milliseconds guard) {
    bool ready = false;
    // The ready flag is polled until the guard runs out. A call that fails counts as not ready, so
    // only a successful true reading ends the wait early.
    return test_support::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }, guard);
}

void* new_handle() {
    void* h = nullptr;
    EXPECT_EQ(orvelapi_create_new_handle(&h, rig::model), OK);
    return h;
}

void expect_matches_truth(void* h, const std::optional<ov::run_truth>& truth, const orvelapi_settings_t& s,
                          test_support::extent span) {
    ASSERT_TRUE(truth) << "the instrument has no run";
    // Only a whole comparison checks the post-trigger count, because a prefix may have stopped
    // before the trigger.
    if (span == test_support::extent::whole) {
        // The cells' settings ask for at most half the depth after the
        // trigger: the capture keeps that much there in any trigger mode.
        uint64_t total = 0, post = 0;
        ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
        EXPECT_GE(post, s.post_trig_depth) << "post-trigger samples";
    }
    // The first and last channel of each group, and the trigger channel.
    const test_support::comparison what{span, {0u, 1u, 17u, 18u, rig::channels - 1}};
    // compare_capture describes the differences it finds, so an empty string means the five
    // channels match the truth.
    EXPECT_EQ(test_support::compare_capture(h, *truth, s, what), "");
}

void expect_store(void* h, const std::optional<ov::run_truth>& truth, const orvelapi_settings_t& s, store data) {
    switch (data) {
        case store::unchecked:
            return;
        case store::exact:
            return expect_matches_truth(h, truth, s, test_support::extent::whole);
        case store::short_prefix:
            return expect_matches_truth(h, truth, s, test_support::extent::prefix);
        case store::empty: {
            // Both counts start at 1, so values the call left unwritten could not pass as zero.
            uint64_t total = 1, post = 1;
            ASSERT_EQ(orvelapi_get_available_samples(h, &total, &post), OK);
            EXPECT_EQ(total, 0u) << "samples in the stores";
            EXPECT_EQ(post, 0u) << "post-trigger samples";
            return;
        }
    }
}

}  // namespace fault_matrix
