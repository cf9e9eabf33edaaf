/*
 * Runs one handle through its whole life on one station. It creates the handle, then runs one to
 * three sessions, each an open followed by one to four captures. Each capture ends in a drawn way
 * and is checked against the virtual instrument's ground truth. Every blocking call runs in a
 * watchdog scope, progress is added to the shared tally, and the first failure from any worker
 * goes to the shared record, which makes all workers stop at their next check.
 */
#include "worker.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "control/firmware.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "support/ground_truth.h"

namespace soak {

namespace {

namespace ov = orvel_virtual;

// Trigger channels are those of the master group: 0-17 on every model.
constexpr unsigned master_channels = 18;

// Both triggers default to no trigger on channel -1.
struct trigger_plan {
    orvelapi_trigger_description_t a{TRG_NOTRIG, -1};
    orvelapi_trigger_description_t b{TRG_NOTRIG, -1};
    // Cleared only for the external falling trigger; capture copies it into ext_trig_out_polarity.
    bool out_polarity = true;  // follows the external input's polarity
};

// Prints type and channel as plain integers, such as "(t, -1)" for a trigger on no channel.
std::string describe(const orvelapi_trigger_description_t& t) {
    char text[32];
    std::snprintf(text, sizeof text, "(%d, %d)", int(t.type), int(t.channel));
    return text;
}

// The order matches the thresholds in capture, which draw each ending with its own share.
enum class ending {
    awaited,         // waited for and compared with the ground truth
    aborted,         // orvelapi_request_abort at a random moment
    abort_waiting,   // aborted while it waits for a trigger that cannot come
    closed_running,  // orvelapi_device_close while it runs
    freed_running,   // orvelapi_free while it runs
    // The instrument's endings (tests/endings), each healed afterwards.
    overflowed,           // a sample memory overflows halfway through the post-trigger part
    broken_bridge,        // every bridge fails from its third read on
    silent_link,          // the command link goes silent once the trigger is reported
    stop_unacknowledged,  // the stop of the running capture is never acknowledged
};

const char* name_of(ending e) {
    switch (e) {
        case ending::awaited:
            return "awaited";
        case ending::aborted:
            return "aborted";
        case ending::abort_waiting:
            return "aborted while waiting for the trigger";
        case ending::closed_running:
            return "closed while running";
        case ending::freed_running:
            return "freed while running";
        case ending::overflowed:
            return "overflowing";
        case ending::broken_bridge:
            return "broken-bridge";
        case ending::silent_link:
            return "silent-link";
        case ending::stop_unacknowledged:
            return "unacknowledged-stop";
    }
    return "?";
}

// The instrument's side of an ending, in place before the launch (a silent
// link comes later, at the trigger).
void inject(ov::instrument& inst, ending how) {
    // Endings not named here get no fault before the launch; silent_link gets its fault in
    // instrument_ending once the trigger is reported.
    switch (how) {
        case ending::overflowed: {
            ov::capture_options o = ov::get_capture_options(inst);
            o.overflow = true;
            ov::set_capture_options(inst, o);
            return;
        }
        case ending::broken_bridge:
            for (std::size_t b = 0; b < inst.bridge_count(); ++b) {
                ov::bridge_faults f = inst.bridge(b).faults();
                f.break_at_read = 3;
                inst.bridge(b).set_faults(f);
            }
            return;
        case ending::stop_unacknowledged:
            ov::control::firmware::of(inst).set_ack_fault(10, ov::control::ack_fault::stop_never);
            return;
        default:
            return;
    }
}

// Takes the faults of the instrument's endings off again.
void heal(ov::instrument& inst) {
    // Clears every fault that inject or instrument_ending can set, whatever the ending was, so it
    // can follow any capture.
    ov::capture_options o = ov::get_capture_options(inst);
    o.overflow = false;
    ov::set_capture_options(inst, o);
    for (std::size_t b = 0; b < inst.bridge_count(); ++b) inst.bridge(b).set_faults({});
    inst.set_faults({});
    ov::control::firmware::of(inst).set_ack_fault(10, ov::control::ack_fault::none);
}

// What a capture step left behind.
enum class outcome { go_on, closed, freed, failed };

// Holds the handle in h_, which is null before creation and after a free. The destructor frees a
// handle still held, for example after an early return on failure or when run leaves a handle open
// on purpose.
class handle_life {
public:
    handle_life(shared& s, const station& st, uint64_t seed, role r, const std::string& name)
        : s_(s), st_(st), rng_(seed), role_(r), name_(name + " " + st.serial) {}
    ~handle_life() {
        if (h_) free_handle();
    }
    handle_life(const handle_life&) = delete;
    handle_life& operator=(const handle_life&) = delete;

    void run();

private:
    // n must be nonzero; the result lies in [0, n). chance(25) is true for 25 of the 100 values of
    // below(100).
    unsigned below(unsigned n) { return unsigned(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // A failure recorded by any worker makes every worker stop at its next check.
    bool stopping() const { return s_.failure.failed(); }

    // Runs `f` (returning a code) inside a watchdog scope named `what`.
    template <typename F>
    ihwapi_err_code_t call(const std::string& what, F&& f) {
        // The scope ends when f returns, so only the call itself is timed.
        watchdog::scope guard(s_.dog, name_ + ": " + what);
        return f();
    }
    // Polls `cond` until it holds. A wait that outlasts the hang bound is a
    // failure that tells the state of the handle and the instrument; the
    // watchdog, a little later, catches a poll that never returns.
    template <typename F>
    bool wait_for(const std::string& what, F&& cond) {
        // The scope allows the bound plus 30 s, so this loop's own deadline (the bound) passes
        // first and fail can report the state. The watchdog fires only if a single poll call never
        // returns.
        watchdog::scope guard(s_.dog, name_ + ": waiting for " + what, std::chrono::seconds(30));
        const auto deadline = std::chrono::steady_clock::now() + s_.dog.bound();
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("waited " + std::to_string(s_.dog.bound().count()) + " s for " + what + " in vain; " + state());
                return false;
            }
            // Polls every 5 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // name_ holds the worker's name and the station's serial, so each failure says whose it was.
    void fail(const std::string& what) { s_.failure.set(name_ + ": " + what); }
    void trace(const std::string& what) {
        if (s_.opts.trace) s_.trace(name_ + ": " + what);
    }
    bool expect_ok(ihwapi_err_code_t code, const char* function);
    std::string error_text();

    void free_handle();
    bool open();
    bool open_from_list();
    void close();
    outcome capture();
    outcome await_and_check(const orvelapi_settings_t& settings, const std::string& what);
    outcome abort_at_random(bool waiting, const orvelapi_settings_t& settings, const std::string& what);
    outcome close_running(const orvelapi_settings_t& settings, const std::string& what);
    outcome instrument_ending(ending how, const orvelapi_settings_t& settings, const std::string& what);
    // After an ending other than success: with the capture-done flag the
    // stores hold a trimmed capture equal to the ground truth up to its
    // length; without it they are empty.
    bool check_ended_short(const orvelapi_settings_t& settings, const std::string& what);

    orvelapi_settings_t draw_settings();
    trigger_plan draw_trigger();
    std::string busy_signals(int quiet_channel);
    std::chrono::milliseconds draw_delay();
    bool ready();
    bool ended();
    std::string state();

    shared& s_;
    const station& st_;
    std::mt19937_64 rng_;
    const role role_;
    const std::string name_;
    void* h_ = nullptr;
};

// Any code other than OK is recorded with the library's error text.
bool handle_life::expect_ok(ihwapi_err_code_t code, const char* function) {
    if (code == OK) return true;
    fail(std::string(function) + " returned " + std::to_string(int(code)) + ": " + error_text());
    return false;
}

// The buffer is zeroed, so with no handle the text is empty.
std::string handle_life::error_text() {
    char text[512] = {};
    if (h_) orvelapi_get_last_error_text(h_, text, sizeof text);
    return text;
}

// False when the flag call itself fails, not only when the flag is clear.
bool handle_life::ready() {
    bool r = false;
    return orvelapi_get_ready_flag(h_, &r) == OK && r;
}

// The capture has ended: with a recorded failure, or done with the core idle.
bool handle_life::ended() {
    // When an error is recorded only the idle core is awaited; otherwise the capture-done flag
    // must be set as well.
    if (orvelapi_get_last_error(h_) != OK) return ready();
    bool done = false;
    return orvelapi_get_capture_done_flag(h_, &done) == OK && done && ready();
}

// Return codes are ignored here: a flag whose call fails is shown as 0. Used only in failure
// messages.
std::string handle_life::state() {
    bool config_done = false, triggered = false, done = false, open = false;
    orvelapi_get_config_done_flag(h_, &config_done);
    orvelapi_get_triggered_flag(h_, &triggered);
    orvelapi_get_capture_done_flag(h_, &done);
    orvelapi_get_device_open_flag(h_, &open);
    std::string text = "flags: configured " + std::to_string(config_done) + ", triggered " + std::to_string(triggered) +
                       ", done " + std::to_string(done) + ", ready " + std::to_string(ready()) + ", open " +
                       std::to_string(open) + "; last error " + std::to_string(int(orvelapi_get_last_error(h_))) +
                       " \"" + error_text() + "\"";
    if (const auto truth = ov::last_run(*st_.inst)) {
        text += "; instrument: running " + std::to_string(truth->running) + ", armed at " +
                std::to_string(truth->armed) + ", trigger " +
                (truth->trigger ? "at " + std::to_string(*truth->trigger) : std::string("none"));
    } else {
        text += "; the instrument has no run";
    }
    return text;
}

void handle_life::free_handle() {
    // h_ is cleared whatever the free returns, so the destructor never frees it a second time.
    call("orvelapi_free", [&] { return orvelapi_free(h_); });
    h_ = nullptr;
}

void handle_life::run() {
    if (!expect_ok(call("orvelapi_create_new_handle", [&] { return orvelapi_create_new_handle(&h_, st_.model); }),
                   "orvelapi_create_new_handle"))
        return;
    ++s_.count.handles;
    // One to three sessions, each with one to four captures.
    const unsigned sessions = 1 + below(3);
    for (unsigned session = 0; session < sessions && !stopping(); ++session) {
        if (!open()) return;
        bool still_open = true;
        const unsigned captures = 1 + below(4);
        for (unsigned c = 0; c < captures && !stopping(); ++c) {
            const outcome o = capture();
            // After freed, h_ is already null. After failed, the destructor frees what is left.
            if (o == outcome::freed || o == outcome::failed) return;
            if (o == outcome::closed) {
                still_open = false;
                break;
            }
        }
        // A capture closed while running leaves nothing to close; the next session opens again.
        if (!still_open || stopping()) continue;
        // Only in the last session, one time in four, the worker returns with the instrument still
        // open; the destructor's free closes it.
        if (session + 1 == sessions && chance(25)) {
            trace("freeing with the instrument open");
            ++s_.count.freed_open;  // the free closes it
            return;
        }
        close();
    }
}

bool handle_life::open() {
    ihwapi_err_code_t code;
    const unsigned way = below(3);
    // Way 0 opens with open_first only for a worker alone in its cycle whose station is the first
    // of its model; otherwise way 0 opens by serial, like way 2.
    if (way == 0 && role_.alone && st_.first_of_model) {
        code = call("orvelapi_device_open_first", [&] { return orvelapi_device_open_first(h_); });
    } else if (way == 1) {
        return open_from_list();
    } else {
        // The descriptor holds non-const char pointers, so the serial is copied into a
        // NUL-terminated buffer that outlives the call.
        std::vector<char> serial(st_.serial.begin(), st_.serial.end());
        serial.push_back('\0');
        char product[] = "ORVEL";
        code = call("orvelapi_device_open", [&] {
            return orvelapi_device_open(h_, orvelapi_descriptor_t{serial.data(), product});
        });
    }
    if (!expect_ok(code, "open")) return false;
    trace(way == 0 && role_.alone && st_.first_of_model ? "opened first" : "opened by serial");
    ++s_.count.opens;
    // One open in five also reads two version numbers; their values are dropped, and only the
    // calls' success is checked.
    if (chance(20)) {
        uint8_t v = 0;
        if (!expect_ok(orvelapi_get_mcu_version_major(h_, &v), "orvelapi_get_mcu_version_major") ||
            !expect_ok(orvelapi_get_fpga_version_minor(h_, &v), "orvelapi_get_fpga_version_minor"))
            return false;
    }
    return true;
}

// Enumerates, finds the station among the descriptors and opens it with its
// descriptor; the descriptor's strings belong to the caller.
bool handle_life::open_from_list() {
    if (!expect_ok(call("orvelapi_create_device_list", [&] { return orvelapi_create_device_list(h_); }),
                   "orvelapi_create_device_list"))
        return false;
    uint16_t count = 0;
    if (!expect_ok(orvelapi_get_devices_count(h_, &count), "orvelapi_get_devices_count")) return false;
    orvelapi_descriptor_t mine{nullptr, nullptr};
    for (uint16_t i = 0; i < count; ++i) {
        orvelapi_descriptor_t d{nullptr, nullptr};
        // The index is passed as uint8_t. A failing call records the failure and ends the scan;
        // the stopping check below then returns.
        if (!expect_ok(orvelapi_get_device_descriptor(h_, uint8_t(i), &d), "orvelapi_get_device_descriptor")) break;
        // Keeps the first descriptor matching the serial; every other descriptor's strings are
        // freed at once, so each string is freed exactly once.
        if (!mine.serial_number && st_.serial == d.serial_number) {
            mine = d;
        } else {
            std::free(d.serial_number);
            std::free(d.description);
        }
    }
    // The list is freed before the open, since the kept descriptor's strings belong to this code,
    // not to the list.
    orvelapi_free_device_list(h_);
    // Covers a failure from the loop above or from another worker, and frees the kept strings
    // first.
    if (stopping()) {
        std::free(mine.serial_number);
        std::free(mine.description);
        return false;
    }
    if (!mine.serial_number) {
        fail("the device list of " + std::to_string(count) + " entries lacks the instrument");
        return false;
    }
    const auto code = call("orvelapi_device_open", [&] { return orvelapi_device_open(h_, mine); });
    std::free(mine.serial_number);
    std::free(mine.description);
    if (!expect_ok(code, "orvelapi_device_open")) return false;
    trace("opened from the device list");
    ++s_.count.opens;
    return true;
}

void handle_life::close() {
    if (!expect_ok(call("orvelapi_device_close", [&] { return orvelapi_device_close(h_); }), "orvelapi_device_close"))
        return;
    // The close counts only once the open flag is clear and the core is idle.
    if (!wait_for("the close to end", [&] {
            bool open = true;
            return orvelapi_get_device_open_flag(h_, &open) == OK && !open && ready();
        }))
        return;
    trace("closed");
    ++s_.count.closes;
}

orvelapi_settings_t handle_life::draw_settings() {
    // 250 MHz appears twice, so it is drawn two times in six.
    static constexpr uint32_t clocks[] = {250'000'000, 250'000'000, 200'000'000, 100'000'000, 50'000'000, 25'000'000};
    orvelapi_settings_t s;
    // Zeroed so every field not set below is 0.
    std::memset(&s, 0, sizeof s);
    // Depths spread evenly over their orders of magnitude.
    const double low = std::log(20'000.0), high = std::log(double(s_.opts.max_depth));
    s.sampling_depth = uint64_t(std::exp(low + (high - low) * std::uniform_real_distribution<double>(0, 1)(rng_)));
    // Post-trigger depth lies between half and all of the depth: depth 1000 gives 500 + (draw mod
    // 501), so 500 to 1000.
    s.post_trig_depth = s.sampling_depth / 2 + rng_() % (s.sampling_depth / 2 + 1);
    s.s_clk = clocks[below(std::size(clocks))];
    // Thresholds from 800 to 1799 mV; every supply is set to 3300 mV.
    for (auto& t : s.thresh_capture_mv) t = uint16_t(800 + below(1000));
    for (auto& v : s.vcc_gen_mv) v = 3300;
    s.timebase_src = TIMEBASE_INTERNAL;
    return s;
}

trigger_plan handle_life::draw_trigger() {
    // Both channels are always drawn, used or not, so each call consumes the same number of draws;
    // c1 and c2 may be equal.
    const auto c1 = int8_t(below(master_channels)), c2 = int8_t(below(master_channels));
    trigger_plan p;
    switch (below(10)) {
        case 0:
            p.a = {TRG_RISING, c1};
            break;
        case 1:
            p.a = {TRG_FALLING, c1};
            break;
        case 2:
            p.a = {TRG_CHANGE, -1};
            break;
        case 3:
            p.a = {TRG_CHANGE, c1};
            break;
        case 4:
            p.a = {TRG_EXT_RISING, -1};
            break;
        case 5:
            p.a = {TRG_EXT_FALLING, -1};
            p.out_polarity = false;
            break;
        case 6:
            break;  // no trigger: the armed sample
        case 7:
            p.a = {TRG_RISING, c1};
            p.b = {TRG_FALLING, c2};
            break;
        case 8:
            p.a = {TRG_CHANGE, c1};
            p.b = {TRG_RISING, c2};
            break;
        default:
            // Draw 9 sets only trigger_b and leaves trigger a at no trigger.
            p.b = {TRG_RISING, c1};
            break;
    }
    return p;
}

// Random changes on every channel (but `quiet_channel`, held low, when not
// negative) and on the external input, with a drawn density.
std::string handle_life::busy_signals(int quiet_channel) {
    static constexpr unsigned min_gaps[] = {2, 4, 16, 100, 1000};
    const unsigned min_gap = min_gaps[below(std::size(min_gaps))];
    // max_gap is min_gap times 2 to 41; min_gap 4 with factor 10 gives 40.
    const unsigned max_gap = min_gap * (2 + below(40));
    const auto seed = std::to_string(rng_() % 100000);
    const std::string random = "=random:" + seed + "," + std::to_string(min_gap) + "," + std::to_string(max_gap);
    const int last = int(st_.channels) - 1;
    std::string spec;
    auto range = [&](int from, int to) {
        // Skips an empty range, as with quiet_channel 0, which leaves range(0, -1) unwritten.
        if (from <= to) spec += std::to_string(from) + "-" + std::to_string(to) + random + ";";
    };
    if (quiet_channel < 0) {
        range(0, last);
    } else {
        range(0, quiet_channel - 1);
        spec += std::to_string(quiet_channel) + "=low;";
        range(quiet_channel + 1, last);
    }
    // All ranges and ext share one seed. With 18 channels and quiet 5:
    // "0-4=random:S,a,b;5=low;6-17=random:S,a,b;ext=random:S,20,20000".
    return spec + "ext=random:" + seed + ",20,20000";
}

std::chrono::milliseconds handle_life::draw_delay() {
    // 0 ms appears twice, so an immediate action is twice as likely as any other delay.
    static constexpr int delays[] = {0, 0, 1, 2, 5, 10, 20, 50, 100, 200, 400};
    return std::chrono::milliseconds(delays[below(std::size(delays))]);
}

outcome handle_life::capture() {
    // Shares out of 100: awaited 45, aborted 20, abort_waiting 8, closed_running 6, freed_running
    // 6, overflowed 4, broken_bridge 4, silent_link 3, stop_unacknowledged 4.
    const unsigned pick = below(100);
    const ending how = pick < 45   ? ending::awaited
                       : pick < 65 ? ending::aborted
                       : pick < 73 ? ending::abort_waiting
                       : pick < 79 ? ending::closed_running
                       : pick < 85 ? ending::freed_running
                       : pick < 89 ? ending::overflowed
                       : pick < 93 ? ending::broken_bridge
                       : pick < 96 ? ending::silent_link
                                   : ending::stop_unacknowledged;
    orvelapi_settings_t settings = draw_settings();
    trigger_plan trig = draw_trigger();
    int quiet = -1;
    if (how == ending::abort_waiting) {
        // A rising edge on a channel held low never comes.
        quiet = int(below(master_channels));
        // The drawn trigger is replaced by a rising edge on the quiet channel, which is chosen
        // inside the master group so it can act as a trigger.
        trig = {{TRG_RISING, int8_t(quiet)}, {TRG_NOTRIG, -1}, true};
    }
    settings.ext_trig_out_polarity = trig.out_polarity;
    std::string signals = "the default signals";
    // Only captures without a quiet channel may use the default signals, one time in seven or so
    // (15%); abort_waiting always gets busy signals with its channel held low.
    if (quiet < 0 && chance(15)) {
        ov::set_signals(*st_.inst, ov::engine::default_signals(st_.channels));
    } else {
        signals = busy_signals(quiet);
        ov::set_signals(*st_.inst, signals);
    }

    // Names the ending and every drawn setting, so any failure message carries enough to reproduce
    // the capture.
    const std::string what = std::string(name_of(how)) + " capture of " + std::to_string(settings.sampling_depth) +
                             " samples (" + std::to_string(settings.post_trig_depth) + " after the trigger) at " +
                             std::to_string(settings.s_clk) + " Hz, trigger " + describe(trig.a) + ", trigger_b " +
                             describe(trig.b) + ", signals \"" + signals + "\"";
    // Faults go in before the launch so they are active from the capture's first command.
    inject(*st_.inst, how);
    const auto code = call("orvelapi_launch_new_capture_simple_trigger",
                           [&] { return orvelapi_launch_new_capture_simple_trigger(h_, trig.a, trig.b, settings); });
    if (!expect_ok(code, ("launch of the " + what).c_str())) return outcome::failed;
    trace("launched the " + what);
    ++s_.count.captures;

    switch (how) {
        case ending::awaited:
            return await_and_check(settings, what);
        case ending::aborted:
            return abort_at_random(false, settings, what);
        case ending::abort_waiting:
            return abort_at_random(true, settings, what);
        case ending::closed_running:
            return close_running(settings, what);
        case ending::freed_running:
            // Frees after a random delay while the capture runs; outcome::freed tells run that the
            // handle no longer exists.
            std::this_thread::sleep_for(draw_delay());
            free_handle();
            trace("freed while capturing");
            ++s_.count.freed_running;
            return outcome::freed;
        case ending::overflowed:
        case ending::broken_bridge:
        case ending::silent_link:
        case ending::stop_unacknowledged:
            return instrument_ending(how, settings, what);
    }
    // Reached only for a value outside the enum.
    return outcome::failed;
}

outcome handle_life::instrument_ending(ending how, const orvelapi_settings_t& settings, const std::string& what) {
    if (how == ending::silent_link) {
        // The link goes silent only once the trigger is reported, or once an error is already
        // recorded.
        const bool triggered = wait_for("the trigger of the " + what, [&] {
            bool t = false;
            return orvelapi_get_last_error(h_) != OK || (orvelapi_get_triggered_flag(h_, &t) == OK && t);
        });
        if (!triggered) return outcome::failed;
        ov::link_faults silent;
        silent.silent = true;
        st_.inst->set_faults(silent);
    }
    const bool finished = wait_for("the end of the " + what, [&] { return ready(); });
    const auto code = orvelapi_get_last_error(h_);
    // The last error is read first, and the instrument is healed even when the wait failed, so no
    // fault outlasts this capture.
    heal(*st_.inst);
    if (!finished) return outcome::failed;
    // What each ending may give: its own code, or OK when the capture was
    // whole before the fault could strike.
    constexpr auto usb3_io_error = ihwapi_err_code_t(USB3_ERRORS + 4);
    // Each ending accepts its own code or OK, except the unacknowledged stop, which accepts only
    // NOT_RESPONDING.
    const bool expected = how == ending::overflowed            ? code == NO_DATA || code == OK
                          : how == ending::broken_bridge       ? code == usb3_io_error || code == OK
                          : how == ending::silent_link         ? code == NOT_RESPONDING || code == OK
                          : how == ending::stop_unacknowledged ? code == NOT_RESPONDING
                                                               : false;
    if (!expected) {
        fail(what + ": ended with " + std::to_string(int(code)) + ": " + error_text());
        return outcome::failed;
    }
    // The faults strike while streaming, so the capture-done flag is set;
    // the unacknowledged stop may also be the first command of the
    // configuration, when the instrument still ran (after a silent link).
    bool done = false;
    orvelapi_get_capture_done_flag(h_, &done);
    // Only the unacknowledged stop may end without the capture-done flag.
    if (!done && how != ending::stop_unacknowledged) {
        fail(what + ": ended with " + std::to_string(int(code)) + " after its trigger, without the capture-done flag");
        return outcome::failed;
    }
    if (!check_ended_short(settings, what)) return outcome::failed;
    // Passing endings count as faulted, and the handle goes on to its next capture.
    trace("ended with " + std::to_string(int(code)) + ", trimmed and equal to the ground truth");
    ++s_.count.faulted;
    return outcome::go_on;
}

bool handle_life::check_ended_short(const orvelapi_settings_t& settings, const std::string& what) {
    bool done = false;
    if (!expect_ok(orvelapi_get_capture_done_flag(h_, &done), "orvelapi_get_capture_done_flag")) return false;
    if (!done) {
        // total starts at 1, so a reply that leaves it unwritten does not pass as empty stores.
        uint64_t total = 1, post = 0;
        if (!expect_ok(orvelapi_get_available_samples(h_, &total, &post), "orvelapi_get_available_samples"))
            return false;
        if (total != 0) {
            fail(what + ": ended before its trigger, yet the stores hold " + std::to_string(total) + " samples");
            return false;
        }
        return true;
    }
    const auto truth = ov::last_run(*st_.inst);
    // A done capture must have a trigger in the ground truth, or there is nothing to compare the
    // trimmed prefix with.
    if (!truth || !truth->trigger) {
        fail(what + ": capture done, but the instrument never triggered");
        return false;
    }
    const std::string wrong = test_support::compare_capture(
        h_, *truth, settings, {test_support::extent::trimmed, test_support::every_channel(st_.channels)});
    if (!wrong.empty()) {
        fail(what + " is not a trimmed prefix of the ground truth: " + wrong);
        return false;
    }
    return true;
}

outcome handle_life::await_and_check(const orvelapi_settings_t& settings, const std::string& what) {
    if (!wait_for("the end of the " + what, [&] { return ended(); })) return outcome::failed;
    if (const auto code = orvelapi_get_last_error(h_); code != OK) {
        fail(what + ": ended with " + std::to_string(int(code)) + ": " + error_text());
        return outcome::failed;
    }
    bool config_done = false, triggered = false;
    orvelapi_get_config_done_flag(h_, &config_done);
    orvelapi_get_triggered_flag(h_, &triggered);
    // Both flags are required for every awaited capture, whatever trigger was drawn.
    if (!config_done || !triggered) {
        fail(what + ": ended without its configuration-done or triggered flag");
        return outcome::failed;
    }
    const auto truth = ov::last_run(*st_.inst);
    if (!truth) {
        fail(what + ": the instrument has no run");
        return outcome::failed;
    }
    uint64_t changes = 0;
    const std::string wrong = test_support::compare_capture(
        h_, *truth, settings, {test_support::extent::whole, test_support::every_channel(st_.channels)}, &changes);
    if (!wrong.empty()) {
        fail(what + " differs from the ground truth: " + wrong);
        return outcome::failed;
    }
    trace("equal to the ground truth, " + std::to_string(changes) + " changes");
    ++s_.count.checked;
    s_.count.changes += changes;
    return outcome::go_on;
}

outcome handle_life::abort_at_random(bool waiting, const orvelapi_settings_t& settings, const std::string& what) {
    if (waiting) {
        // Waits for the configuration, or a recorded error, so the abort lands while the capture
        // waits for a trigger that cannot come.
        const bool configured = wait_for("the configuration of the " + what, [&] {
            bool done = false;
            return orvelapi_get_last_error(h_) != OK || (orvelapi_get_config_done_flag(h_, &done) == OK && done);
        });
        if (!configured) return outcome::failed;
    }
    std::this_thread::sleep_for(draw_delay());
    if (!expect_ok(call("orvelapi_request_abort", [&] { return orvelapi_request_abort(h_); }),
                   "orvelapi_request_abort"))
        return outcome::failed;
    ++s_.count.aborts;
    if (!wait_for("the end of the " + what + " after the abort", [&] { return ready(); })) return outcome::failed;
    const auto code = orvelapi_get_last_error(h_);
    // An aborted capture must leave either empty stores or a true trimmed prefix.
    if (code == ABORTED) {
        trace("aborted");
        ++s_.count.aborted;
        // What an aborted capture left is trimmed and true, or nothing.
        return check_ended_short(settings, what) ? outcome::go_on : outcome::failed;
    }
    // A capture without a quiet channel may finish before the abort arrives and then gets the full
    // check; for the waiting case OK is a failure, since its trigger cannot come.
    if (code == OK && !waiting) return await_and_check(settings, what + " (ended before the abort)");
    fail(what + ": ended with " + std::to_string(int(code)) + " after an abort: " + error_text());
    return outcome::failed;
}

outcome handle_life::close_running(const orvelapi_settings_t& settings, const std::string& what) {
    std::this_thread::sleep_for(draw_delay());
    if (!expect_ok(call("orvelapi_device_close", [&] { return orvelapi_device_close(h_); }), "orvelapi_device_close"))
        return outcome::failed;
    const bool closed = wait_for("the close during the " + what, [&] {
        bool open = true;
        return orvelapi_get_device_open_flag(h_, &open) == OK && !open && ready();
    });
    if (!closed) return outcome::failed;
    const auto code = orvelapi_get_last_error(h_);
    // Closing a running capture may leave OK or ABORTED; only ABORTED needs the short-ending
    // check.
    if (code != OK && code != ABORTED) {
        fail(what + ": ended with " + std::to_string(int(code)) + " when closed: " + error_text());
        return outcome::failed;
    }
    if (code == ABORTED && !check_ended_short(settings, what)) return outcome::failed;
    trace("closed while capturing, ended with " + std::to_string(int(code)));
    ++s_.count.closed_running;
    ++s_.count.closes;
    // Counted as both a close and a close while running; outcome::closed stops run from closing
    // the handle again.
    return outcome::closed;
}

}  // namespace

void run_worker(shared& s, const station& st, uint64_t seed, role r, const std::string& name) {
    // When run returns, the destructor frees any handle it still holds.
    handle_life life(s, st, seed, r, name);
    life.run();
}

}  // namespace soak
