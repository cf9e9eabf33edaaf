/*
 * Drives one cell of the endings table against a virtual instrument on the test bench. The
 * constructor attaches the instrument, picks its signals and creates an API handle; run() opens
 * the device, installs the cell's faults, launches a rising-edge capture on channel 1, waits for
 * the cell's phase, strikes the ending and times the wait for the ready flag before recording the
 * error code, text and done flag. run() also keeps the instrument's last run as ground truth, so
 * expect_stores must come after it. expect_clean_capture heals the instrument and checks a normal
 * capture on the same handle or a new one.
 */
#include "ending_rig.h"

#include <functional>
#include <string>
#include <thread>

#include "control/acquisition.h"
#include "control/firmware.h"
#include "support/api_settings.h"
#include "support/eventually.h"
#include "support/ground_truth.h"

namespace endings {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ov::control::firmware;

// Catches hangs only: far beyond every rule.
constexpr auto hang_guard = 60s;
// Third api_settings argument for every capture here except the countdown cell's 5'000.
constexpr uint32_t s_clk = 100'000'000;
// The run flag's endpoint.
constexpr uint8_t run_flag_endpoint = 10;

// Random edges on every channel; channel 1 rises soon after the trigger is armed.
constexpr const char* sparse_signals = "0-53=random:11,300,3000";
// The same, with the first bridge's group (channels 36-53) changing at every
// sample: its memory holds a whole block long before the post-trigger part is in.
constexpr const char* dense_first_group = "0-35=random:11,300,3000; 36-53=clock:2";

// A failing orvelapi_get_ready_flag counts as not ready, so a handle that keeps erroring shows up
// as a timeout after guard.
bool ended(void* h, std::chrono::milliseconds guard) {
    bool ready = false;
    return test_support::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }, guard);
}

// ASSERT_TRUE in a void helper returns from the helper only: a fault name apply_fault rejects
// fails the test, but the caller carries on.
void apply(ov::instrument& inst, const char* name) { ASSERT_TRUE(ov::control::apply_fault(inst, name)) << name; }

// Read, change, write back: options the callback leaves alone keep their current values.
void change_options(ov::instrument& inst, void (*change)(ov::capture_options&)) {
    ov::capture_options o = ov::get_capture_options(inst);
    change(o);
    ov::set_capture_options(inst, o);
}

// Endings the caller or the test strikes at the phase's moment; the others
// are the instrument's own, in place before the launch.
bool struck_at_the_moment(const cell& c) {
    switch (c.what) {
        case ending::abort:
        case ending::close:
        case ending::free:
        case ending::silent_link:
        case ending::abort_on_silent_link:
        case ending::abort_on_silent_bridges:
            return true;
        case ending::unplug:
            return c.where != phase::streaming;  // while streaming the instrument leaves by itself
        case ending::stop_unacknowledged:
            return c.where != phase::streaming;  // before, an abort makes the stop
        default:
            return false;
    }
}

// Streams that last long enough to act in: 40 kB a second per bridge.
bool slow_stream(const cell& c) {
    // The streaming endings the test strikes itself, except abort_on_silent_bridges, whose bridges
    // deliver nothing anyway.
    return c.where == phase::streaming &&
           (c.what == ending::abort || c.what == ending::close || c.what == ending::free ||
            c.what == ending::silent_link || c.what == ending::abort_on_silent_link);
}

orvelapi_settings_t settings_of(const cell& c) {
    switch (c.where) {
        case phase::countdown:
            // 10000 pre-trigger samples at 5 kHz: a countdown of two seconds.
            return test_support::api_settings(200'000, 100'000, 5'000);
        case phase::configuration:
        case phase::trigger_wait:
            return test_support::api_settings(200'000, 100'000, s_clk);
        case phase::streaming:
            break;
    }
    // While streaming, stop_unacknowledged is not struck: the small capture ends on its own and
    // only its stop goes unanswered, which gives its row whole stores.
    if (c.what == ending::stop_unacknowledged) return test_support::api_settings(200'000, 100'000, s_clk);
    // The silent bridge's memory must hold a block (32 MB) of its group's stream.
    if (c.what == ending::silent_bridge) return test_support::api_settings(20'000'000, 10'000'000, s_clk);
    // The same depth with sparse signals: a few MB a group, never a block.
    if (c.what == ending::silent_bridge_sparse) return test_support::api_settings(20'000'000, 10'000'000, s_clk);
    if (c.what == ending::silent_bridge_small) return test_support::api_settings(1'000'000, 500'000, s_clk);
    // Slow streams get twice the depth, so at 40 kB a second per bridge the drain is still running
    // when the strike lands.
    return test_support::api_settings(slow_stream(c) ? 4'000'000 : 2'000'000, 1'000'000, s_clk);
}

}  // namespace

rig::rig(const cell& c) : c_(c), inst_(bench_->attach(ov::make_serial(uint16_t(model), 1))), settings_(settings_of(c)) {
    // Only the silent_bridge cell gets the dense first group, so that bridge's memory fills a
    // block.
    ov::set_signals(*inst_, c.what == ending::silent_bridge ? dense_first_group : sparse_signals);
    if (orvelapi_create_new_handle(&h_, model) != OK) ADD_FAILURE() << "no handle";
}

// strike nulls h_ after freeing it, so the destructor does not free it again.
rig::~rig() {
    if (h_) orvelapi_free(h_);
}

void rig::prepare() {
    ov::instrument& inst = *inst_;
    if (c_.where != phase::streaming) {
        // Outside streaming the instrument never triggers, so the capture stays in configuration,
        // countdown or trigger wait until the ending strikes.
        change_options(inst, [](ov::capture_options& o) { o.never_trigger = true; });
        // Commands acknowledged after 150 ms: the configuration takes long
        // enough to act in.
        if (c_.where == phase::configuration) apply(inst, "ack-slow");
        // Installed before launch: in these phases the abort struck later sends the stop, which
        // then goes unacknowledged.
        if (c_.what == ending::stop_unacknowledged) apply(inst, "ack-never-stop");
        return;
    }
    if (slow_stream(c_)) change_options(inst, [](ov::capture_options& o) { o.drain_rate = 40'000; });
    switch (c_.what) {
        case ending::silent_bridge:
        case ending::silent_bridge_small:
        case ending::silent_bridge_sparse:
            return apply(inst, "silent-bridge");
        case ending::broken_bridge:
            return apply(inst, "bridge-breaks");
        case ending::overflow:
            return apply(inst, "overflow");
        case ending::unplug:
            return apply(inst, "unplug-streaming");
        case ending::stop_unacknowledged:
            return apply(inst, "ack-never-stop");
        case ending::overflow_stop_unacknowledged:
            apply(inst, "overflow");
            return apply(inst, "ack-never-stop");
        // Every bridge's reads time out from the start; the abort then lands while reads are
        // pending.
        case ending::abort_on_silent_bridges:
            for (std::size_t b = 0; b < inst.bridge_count(); ++b) {
                ov::bridge_faults f = inst.bridge(b).faults();
                f.timeout_reads = ov::always;
                inst.bridge(b).set_faults(f);
            }
            return;
        default:
            return;
    }
}

// Each wait polls up to hang_guard and reports the missed moment; false makes run() return without
// striking.
bool rig::reach_moment() {
    const auto reach = [](const std::function<bool()>& cond, const char* moment) {
        const bool reached = test_support::eventually(cond, hang_guard);
        EXPECT_TRUE(reached) << "the capture never reached its moment: " << moment;
        return reached;
    };
    const auto run_flag_set = [this] { return firmware::of(*inst_).running(); };
    switch (c_.where) {
        case phase::configuration:
            // The configuration begins with the run flag cleared.
            return reach([this] { return inst_->received_count(run_flag_endpoint) >= 1; }, "the configuration");
        case phase::countdown:
            if (!reach(run_flag_set, "the run flag set")) return false;
            std::this_thread::sleep_for(100ms);
            return true;
        case phase::trigger_wait:
            if (!reach(run_flag_set, "the run flag set")) return false;
            std::this_thread::sleep_for(500ms);  // past the countdown of 0.2 s
            return true;
        case phase::streaming:
            break;
    }
    if (c_.what == ending::unplug) return reach([this] { return !inst_->plugged(); }, "the unplug while streaming");
    const bool data_first = slow_stream(c_);
    // Slow streams also wait for post-trigger samples, so the strike falls mid-stream with data
    // already delivered; the others strike once the trigger flag is set.
    const bool reached = reach(
        [&] {
            bool triggered = false;
            uint64_t total = 0, post = 0;
            if (orvelapi_get_triggered_flag(h_, &triggered) != OK || !triggered) return false;
            return !data_first || (orvelapi_get_available_samples(h_, &total, &post) == OK && post > 0);
        },
        "the trigger reported");
    // Into the first reads, which time out.
    if (reached && c_.what == ending::abort_on_silent_bridges) std::this_thread::sleep_for(100ms);
    return reached;
}

// stop_unacknowledged and abort_on_silent_bridges are struck by a plain abort; the faults
// installed in prepare do the rest.
void rig::strike(observed& o) {
    switch (c_.what) {
        case ending::abort:
        case ending::stop_unacknowledged:
        case ending::abort_on_silent_bridges:
            EXPECT_EQ(orvelapi_request_abort(h_), OK);
            return;
        case ending::close:
            EXPECT_EQ(orvelapi_device_close(h_), OK);
            return;
        case ending::free: {
            // free is timed around its own call, since no ready flag can be read from a freed
            // handle; nulling h_ makes run() return at once.
            const auto start = clock_type::now();
            EXPECT_EQ(orvelapi_free(h_), OK);
            o.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
            o.ended = true;
            h_ = nullptr;
            return;
        }
        case ending::unplug:
            inst_->unplug();
            return;
        case ending::silent_link:
            return apply(*inst_, "silent");
        case ending::abort_on_silent_link:
            apply(*inst_, "silent");
            EXPECT_EQ(orvelapi_request_abort(h_), OK);
            return;
        default:
            return;
    }
}

observed rig::run() {
    observed o;
    if (!h_) return o;
    if (orvelapi_device_open_first(h_) != OK) {
        ADD_FAILURE() << "the instrument did not open";
        return o;
    }
    prepare();
    if (orvelapi_launch_new_capture_simple_trigger(h_, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, settings_) != OK) {
        ADD_FAILURE() << "the launch failed";
        return o;
    }
    if (!reach_moment()) return o;
    // The clock starts after the moment is reached, so time spent getting there does not count
    // against the rule.
    const auto start = clock_type::now();
    if (struck_at_the_moment(c_)) strike(o);
    if (!h_) return o;  // freed
    o.ended = ended(h_, hang_guard);
    const auto end = clock_type::now();
    truth_ = ov::last_run(*inst_);
    // Silent-bridge cells measure from the instrument's trigger instant instead, when the ground
    // truth shows a trigger.
    const bool from_trigger = rule_from_trigger(c_.what) && truth_ && truth_->trigger;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(end - (from_trigger ? truth_->triggered_at : start));
    if (!o.ended) {
        // Leave no capture running behind the test.
        orvelapi_request_abort(h_);
        ended(h_, hang_guard);
        return o;
    }
    o.code = orvelapi_get_last_error(h_);
    // The text is kept only when the call reports OK.
    char text[512] = {};
    if (orvelapi_get_last_error_text(h_, text, sizeof text) == OK) o.text = text;
    EXPECT_EQ(orvelapi_get_capture_done_flag(h_, &o.done), OK);
    return o;
}

void rig::expect_stores() {
    if (!h_) return;
    if (c_.data == stores::empty) {
        // total starts at 1 so a call that leaves it unwritten cannot pass as empty stores.
        uint64_t total = 1, post = 0;
        ASSERT_EQ(orvelapi_get_available_samples(h_, &total, &post), OK);
        EXPECT_EQ(total, 0u) << "samples in the stores";
        return;
    }
    ASSERT_TRUE(truth_ && truth_->trigger) << "the instrument never triggered";
    // Trimmed rows compare every channel up to the common length, whole rows the full capture; an
    // empty string means a match.
    const test_support::comparison what{
        c_.data == stores::whole ? test_support::extent::whole : test_support::extent::trimmed,
        test_support::every_channel(channels)};
    EXPECT_EQ(test_support::compare_capture(h_, *truth_, settings_, what), "");
}

// Undoes every fault a cell can install: the unplug, instrument and bridge faults, acknowledgement
// faults on each listed endpoint, the report fault and the capture options.
void rig::heal() {
    ov::instrument& inst = *inst_;
    if (!inst.plugged()) inst.replug();
    inst.set_faults({});
    for (std::size_t b = 0; b < inst.bridge_count(); ++b) inst.bridge(b).set_faults({});
    auto& fw = firmware::of(inst);
    for (uint8_t ep : {1, 3, 5, 10, 12, 13}) fw.set_ack_fault(ep, ov::control::ack_fault::none);
    fw.set_report_fault(ov::control::report_fault::none);
    ov::set_capture_options(inst, {});
}

void rig::expect_clean_capture() {
    SCOPED_TRACE("the capture after the ending");
    heal();
    // A freed handle is replaced by a new one; a closed or unplugged device is reopened below.
    if (!h_) {
        ASSERT_EQ(orvelapi_create_new_handle(&h_, model), OK);
    }
    // A close still running ends first.
    ASSERT_TRUE(ended(h_, hang_guard));
    bool open = false;
    ASSERT_EQ(orvelapi_get_device_open_flag(h_, &open), OK);
    if (!open) {
        ASSERT_EQ(orvelapi_device_open_first(h_), OK);
    }
    const orvelapi_settings_t s = test_support::api_settings(200'000, 100'000, s_clk);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h_, {TRG_RISING, 1}, {TRG_NOTRIG, -1}, s), OK);
    // A default capture must end with OK, the done flag set and stores equal to the whole ground
    // truth.
    ASSERT_TRUE(ended(h_, hang_guard));
    ASSERT_EQ(orvelapi_get_last_error(h_), OK);
    bool done = false;
    EXPECT_EQ(orvelapi_get_capture_done_flag(h_, &done), OK);
    EXPECT_TRUE(done);
    const auto truth = ov::last_run(*inst_);
    ASSERT_TRUE(truth);
    const test_support::comparison what{test_support::extent::whole, test_support::every_channel(channels)};
    EXPECT_EQ(test_support::compare_capture(h_, *truth, s, what), "");
}

}  // namespace endings
