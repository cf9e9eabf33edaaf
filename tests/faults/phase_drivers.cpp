#include "phase_drivers.h"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/firmware.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/files.h"

namespace fault_matrix {

namespace {

using ov::control::firmware;

// Waits for a moment of the phase; a failure names it.
bool reach(const std::function<bool()>& cond, const char* moment) {
    const bool reached = test_support::eventually(cond, end_guard);
    EXPECT_TRUE(reached) << "the phase never reached its moment: " << moment;
    return reached;
}

bool caller_fault(fault f) {
    return f == fault::close_during || f == fault::free_during || f == fault::second_handle ||
           f == fault::second_instrument;
}

// Faults that end a run, acted on while the instrument cannot trigger: the
// outcome is then the same wherever in the phase they land.
bool ends_the_run(fault f) {
    return f == fault::close_during || f == fault::free_during || f == fault::unplug || f == fault::replug ||
           f == fault::silent || f == fault::malformed_reports;
}

// When a capture phase's fault strikes.
enum class injection {
    before_launch,      // in place when the capture is launched
    at_the_moment,      // when the host has reached the phase
    by_the_instrument,  // the instrument unplugs itself halfway through the post-trigger part
};

injection injection_of(phase p, fault f) {
    switch (f) {
        case fault::overflow:
        case fault::never_trigger:
            return injection::before_launch;  // settings of the run
        case fault::bridge_errors:
        case fault::bridge_breaks:
        case fault::short_reads:
        case fault::timeout_read:
            return injection::before_launch;  // the bridges are read only while streaming
        case fault::unplug:
        case fault::replug:
            return p == phase::streaming ? injection::by_the_instrument : injection::at_the_moment;
        case fault::short_reports:
        case fault::bad_report_version:
        case fault::too_many_groups:
        case fault::malformed_reports:
            // The reports that would tell the trigger are spoiled from the run flag on.
            return p == phase::trigger_wait ? injection::before_launch : injection::at_the_moment;
        default:
            break;
    }
    if (caller_fault(f)) return injection::at_the_moment;
    // The command link's faults meet the configuration's commands from their first one.
    return p == phase::configuration ? injection::before_launch : injection::at_the_moment;
}

void never_trigger(ov::instrument& inst) {
    ov::capture_options o = ov::get_capture_options(inst);
    o.never_trigger = true;
    ov::set_capture_options(inst, o);
}

// Another handle opening the cell's instrument by its serial number.
ihwapi_err_code_t open_same_from_other(rig& r) {
    r.other_h = new_handle();
    std::string serial = r.inst->serial();
    std::string product = r.inst->desc().product;
    return orvelapi_device_open(r.other_h, orvelapi_descriptor_t{serial.data(), product.data()});
}

// The caller's fault, or the instrument's, at the phase's moment.
void act(rig& r, observed& o) {
    switch (r.c.what) {
        case fault::close_during:
            EXPECT_EQ(orvelapi_device_close(r.h), OK);
            return;
        case fault::free_during:
            return r.free_now();
        case fault::second_handle:
            o.other = open_same_from_other(r);
            return;
        case fault::second_instrument:
            return r.launch_other();
        default:
            return r.inject(*r.inst);
    }
}

void finish_other(rig& r, observed& o) {
    if (r.c.what != fault::second_instrument || !r.other_h) return;
    EXPECT_TRUE(ended(r.other_h)) << "the second instrument's capture never ended";
    o.other = orvelapi_get_last_error(r.other_h);
    if (o.other == OK) {
        SCOPED_TRACE("the second instrument");
        expect_matches_truth(r.other_h, ov::last_run(*r.other_inst), r.settings, test_support::extent::whole);
    }
}

void finish_capture(rig& r, observed& o) {
    if (!r.h) return;
    EXPECT_TRUE(ended(r.h)) << "the capture never ended";
    r.observe(o, false);
    finish_other(r, o);
}

bool run_flag_set(ov::instrument& inst) {
    const auto flags = firmware::of(inst).run_flags();
    return std::find(flags.begin(), flags.end(), uint8_t(1)) != flags.end();
}

// ---- open ------------------------------------------------------------------------

// The instrument reports an FPGA not yet loaded, so the host's startup wait
// goes on until `loaded` is called.
class startup_hold {
public:
    explicit startup_hold(ov::instrument& inst) : fw_(firmware::of(inst)), settings_(fw_.status()) {
        ov::control::status_settings starting = settings_;
        for (auto& g : starting.groups) g.fpga_code = 0;
        fw_.set_status(starting);
    }
    ~startup_hold() { loaded(); }
    startup_hold(const startup_hold&) = delete;
    startup_hold& operator=(const startup_hold&) = delete;
    void loaded() { fw_.set_status(settings_); }

private:
    firmware& fw_;
    ov::control::status_settings settings_;
};

observed drive_open(rig& r) {
    observed o;
    const fault f = r.c.what;
    if (f == fault::second_instrument) {
        // Each handle opens an instrument of its own, one after the other in
        // bus order (the bridges of every instrument carry the same serial
        // numbers: a handle takes the first ones no handle holds); both
        // capture at once.
        r.other_h = new_handle();
        std::string s1 = r.inst->serial(), s2 = r.other_inst->serial(), p = r.inst->desc().product;
        o.call = orvelapi_device_open(r.h, {s1.data(), p.data()});
        o.other = orvelapi_device_open(r.other_h, {s2.data(), p.data()});
        if (o.other == OK) {
            EXPECT_EQ(r.launch(r.other_h), OK);
        }
    } else if (f == fault::unplug || f == fault::replug || f == fault::close_during || f == fault::second_handle) {
        // Acted on while the open waits for the instrument's startup.
        startup_hold hold(*r.inst);
        auto opening = std::async(std::launch::async, [&] { return orvelapi_device_open_first(r.h); });
        if (reach([&] { return firmware::of(*r.inst).status_requests() >= 2; }, "the startup wait")) act(r, o);
        hold.loaded();
        if (opening.wait_for(end_guard) != std::future_status::ready) ADD_FAILURE() << "the open never returned";
        o.call = opening.get();
    } else {
        r.inject(*r.inst);
        o.call = orvelapi_device_open_first(r.h);
    }
    EXPECT_TRUE(ended(r.h)) << "a close started during the open never ended";
    // What the open left is tried with a capture.
    if (o.call == OK && r.c.expect.data != store::unchecked) {
        EXPECT_EQ(r.launch(r.h), OK);
        EXPECT_TRUE(ended(r.h)) << "the capture after the open never ended";
    }
    r.observe(o, false);
    finish_other(r, o);
    return o;
}

// ---- capture phases ------------------------------------------------------------------

observed drive_capture(rig& r) {
    observed o;
    const fault f = r.c.what;
    const phase p = r.c.where;
    if (orvelapi_device_open_first(r.h) != OK) {
        ADD_FAILURE() << "the instrument did not open";
        return o;
    }
    const injection when = injection_of(p, f);
    if (p != phase::streaming && ends_the_run(f)) never_trigger(*r.inst);
    if (when == injection::by_the_instrument) {
        // Where the host's reads stand halfway through the post-trigger part.
        ov::capture_options opt = ov::get_capture_options(*r.inst);
        opt.unplug_streaming = true;
        ov::set_capture_options(*r.inst, opt);
    }
    if (p == phase::streaming && caller_fault(f)) {
        // A stream that lasts a second or two, to act in.
        ov::capture_options opt = ov::get_capture_options(*r.inst);
        opt.drain_rate = 40'000;
        ov::set_capture_options(*r.inst, opt);
    }
    if (when == injection::before_launch) r.inject(*r.inst);

    o.call = r.launch(r.h);
    if (o.call != OK) return o;

    bool reached = false;
    switch (p) {
        case phase::configuration:
            reached = reach([&] { return r.inst->received_count(10) >= 1; }, "the run flag cleared before loading");
            break;
        case phase::pre_trigger:
            reached = reach([&] { return run_flag_set(*r.inst); }, "the run flag set");
            break;
        case phase::trigger_wait:
            reached = reach([&] { return run_flag_set(*r.inst); }, "the run flag set");
            // Past the host's countdown (about 200 ms).
            std::this_thread::sleep_for(500ms);
            break;
        case phase::streaming:
            reached = reach(
                [&] {
                    bool triggered = false;
                    uint64_t total = 0, post = 0;
                    if (orvelapi_get_triggered_flag(r.h, &triggered) != OK || !triggered) return false;
                    // The caller's faults strike once data has arrived.
                    return !caller_fault(f) || (orvelapi_get_available_samples(r.h, &total, &post) == OK && post > 0);
                },
                "the trigger reported");
            break;
        default:
            break;
    }
    if (reached && when == injection::at_the_moment) act(r, o);
    if (reached && when == injection::by_the_instrument && f == fault::replug) {
        if (reach([&] { return !r.inst->plugged(); }, "the unplug while streaming")) {
            r.kept_truth = ov::last_run(*r.inst);
            r.inst->replug();
        }
    }
    if (f == fault::never_trigger && r.h) {
        // The wait has no end of its own: still waiting a second later, without error.
        std::this_thread::sleep_for(1s);
        bool ready = true;
        EXPECT_EQ(orvelapi_get_ready_flag(r.h, &ready), OK);
        EXPECT_FALSE(ready) << "the capture ended while the instrument never triggered";
        EXPECT_EQ(orvelapi_get_last_error(r.h), OK);
        EXPECT_EQ(orvelapi_request_abort(r.h), OK);
    }
    finish_capture(r, o);
    return o;
}

// ---- firmware write and restart --------------------------------------------------------

observed drive_firmware(rig& r) {
    observed o;
    const fault f = r.c.what;
    const phase p = r.c.where;
    if (orvelapi_device_open_first(r.h) != OK) {
        ADD_FAILURE() << "the instrument did not open";
        return o;
    }
    // A core image of version 2.4. The link's faults strike in the middle of
    // writing it: a long image leaves seconds for that. The caller's faults
    // end the same wherever they land in the update.
    const bool at_write = f == fault::silent || f == fault::bad_crc || caller_fault(f);
    const std::size_t size = p == phase::restart                         ? 2048
                             : f == fault::silent || f == fault::bad_crc ? 256 * 1024
                                                                         : 16 * 1024;
    std::vector<uint8_t> image = ov::make_image(ov::image_kind::core, {2, 4}, size);
    if (!at_write || p == phase::restart) r.inject(*r.inst);
    // Instruments are opened in bus order: the second one before the update
    // restarts the first (see drive_open).
    if (f == fault::second_instrument) r.open_other();

    o.call = orvelapi_launch_fw_update(r.h, true, nullptr, 0, nullptr, 0, reinterpret_cast<char*>(image.data()),
                                       uint32_t(image.size()));
    if (o.call != OK) return o;
    if (p == phase::firmware_write && at_write) {
        uint8_t progress = 0;
        if (reach([&] { return orvelapi_get_firmware_update_progress(r.h, &progress) == OK && progress >= 5; },
                  "the image being written"))
            act(r, o);
    }
    if (p == phase::restart && caller_fault(f)) {
        if (reach([&] { return !r.inst->plugged(); }, "the instrument off the bus")) act(r, o);
    }
    if (!r.h) return o;
    // The update ends with its done flag or its failure.
    bool done = false;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return orvelapi_get_last_error(r.h) != OK ||
                   (orvelapi_get_firmware_update_done_flag(r.h, &done) == OK && done);
        },
        end_guard))
        << "the update never ended";
    EXPECT_TRUE(ended(r.h));
    r.observe(o, true);
    if (o.last == OK && o.done) {
        uint8_t major = 0, minor = 0;
        EXPECT_EQ(orvelapi_get_fpga_version_major(r.h, &major), OK);
        EXPECT_EQ(orvelapi_get_fpga_version_minor(r.h, &minor), OK);
        EXPECT_EQ(major * 10 + minor, 24) << "the FPGA version after the update";
    }
    finish_other(r, o);
    return o;
}

}  // namespace

observed drive(rig& r) {
    switch (r.c.where) {
        case phase::open:
            return drive_open(r);
        case phase::configuration:
        case phase::pre_trigger:
        case phase::trigger_wait:
        case phase::streaming:
            return drive_capture(r);
        case phase::firmware_write:
        case phase::restart:
            return drive_firmware(r);
    }
    return {};
}

}  // namespace fault_matrix
