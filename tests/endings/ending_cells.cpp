// The one table of endings. Each row: the phase, the ending, and what the C
// interface shows once the capture has ended:
//   code - orvelapi_get_last_error,
//   done - the capture-done flag: set by every ending once streaming has
//          begun, the stores then trimmed to one common length; never before,
//          the stores then empty,
//   data - what the stores hold,
//   rule - how long the ending may take by the rules (the test allows three
//          times that and a second more: a loaded machine must not fail it).
// A freed handle shows nothing: its rows only bound orvelapi_free.
// Every cell also checks that a clean capture follows on the same handle
// (reopened after a close or an unplug, a new handle after a free).
#include "ending_cells.h"

namespace endings {

namespace {

using namespace std::chrono_literals;

constexpr auto usb3_io_error = ihwapi_err_code_t(USB3_ERRORS + 4);  // FT_IO_ERROR

// The rules.
// An abort is seen at the next step of a wait or between two bridge reads.
constexpr auto abort_rule = 500ms;
// While the configuration loads, an abort waits for the command in flight.
constexpr auto loading_rule = 1000ms;
// A link gone for a second fails the capture; no stop is sent over it.
constexpr auto unplug_rule = 2000ms;
// No status report for a second: the host asks; none for two: not responding.
constexpr auto report_rule = 2000ms;
// A bridge that delivers nothing for five seconds while its memory holds a
// block, or nothing at all since the trigger once the capture's duration at
// its clock (at most 0.2 s in these cells) and five seconds have passed; both
// count from the trigger.
constexpr auto no_data_rule = 5000ms + 200ms;
// A stop that is never acknowledged costs its two sends of 500 ms.
constexpr auto stop_rule = abort_rule + 1000ms;
// orvelapi_free: an abort, then every thread of the handle joined.
constexpr auto free_rule = 1000ms;

}  // namespace

const std::vector<cell>& cells() {
    using enum phase;
    using enum ending;
    static const std::vector<cell> table{
        // ---- configuration ------------------------------------------------------------
        {configuration, abort, ABORTED, false, stores::empty, loading_rule},
        {configuration, close, ABORTED, false, stores::empty, loading_rule},
        {configuration, free, OK, false, stores::empty, free_rule},
        {configuration, unplug, NOT_RESPONDING, false, stores::empty, unplug_rule},
        // The command in flight is not acknowledged: two sends of up to 500 ms.
        {configuration, silent_link, NOT_RESPONDING, false, stores::empty, loading_rule},

        // ---- pre-trigger countdown ------------------------------------------------------
        {countdown, abort, ABORTED, false, stores::empty, abort_rule},
        {countdown, close, ABORTED, false, stores::empty, abort_rule},
        {countdown, free, OK, false, stores::empty, free_rule},
        {countdown, unplug, NOT_RESPONDING, false, stores::empty, unplug_rule},
        {countdown, silent_link, NOT_RESPONDING, false, stores::empty, report_rule},
        {countdown, stop_unacknowledged, ABORTED, false, stores::empty, stop_rule},

        // ---- trigger wait ---------------------------------------------------------------
        {trigger_wait, abort, ABORTED, false, stores::empty, abort_rule},
        {trigger_wait, close, ABORTED, false, stores::empty, abort_rule},
        {trigger_wait, free, OK, false, stores::empty, free_rule},
        {trigger_wait, unplug, NOT_RESPONDING, false, stores::empty, unplug_rule},
        {trigger_wait, silent_link, NOT_RESPONDING, false, stores::empty, report_rule},
        {trigger_wait, stop_unacknowledged, ABORTED, false, stores::empty, stop_rule},

        // ---- streaming ------------------------------------------------------------------
        {streaming, abort, ABORTED, true, stores::trimmed, abort_rule},
        {streaming, close, ABORTED, true, stores::trimmed, abort_rule},
        {streaming, free, OK, false, stores::empty, free_rule},
        {streaming, unplug, usb3_io_error, true, stores::trimmed, unplug_rule},
        {streaming, silent_link, NOT_RESPONDING, true, stores::trimmed, report_rule},
        {streaming, silent_bridge, NO_DATA, true, stores::trimmed, no_data_rule},
        {streaming, silent_bridge_small, NO_DATA, true, stores::trimmed, no_data_rule},
        {streaming, silent_bridge_sparse, NO_DATA, true, stores::trimmed, no_data_rule},
        {streaming, broken_bridge, usb3_io_error, true, stores::trimmed, abort_rule},
        {streaming, overflow, NO_DATA, true, stores::trimmed, abort_rule},
        // The capture is whole; the instrument's silence about the stop is
        // the one failure left to report.
        {streaming, stop_unacknowledged, NOT_RESPONDING, true, stores::whole, stop_rule},
        {streaming, abort_on_silent_link, ABORTED, true, stores::trimmed, stop_rule},
        {streaming, abort_on_silent_bridges, ABORTED, true, stores::trimmed, abort_rule},
        {streaming, overflow_stop_unacknowledged, NO_DATA, true, stores::trimmed, stop_rule},

        // Not cells: the bridges are read only while streaming (silent or
        // broken bridges, overflows); the configuration's run flag stops no
        // running capture (an unacknowledged stop).
    };
    return table;
}

bool rule_from_trigger(ending e) {
    return e == ending::silent_bridge || e == ending::silent_bridge_small || e == ending::silent_bridge_sparse;
}

std::string name_of(phase p) {
    switch (p) {
        case phase::configuration:
            return "configuration";
        case phase::countdown:
            return "countdown";
        case phase::trigger_wait:
            return "trigger_wait";
        case phase::streaming:
            return "streaming";
    }
    return "?";
}

std::string name_of(ending e) {
    switch (e) {
#define ENDING_NAME(x) \
    case ending::x:    \
        return #x;
        ENDING_NAME(abort)
        ENDING_NAME(close)
        ENDING_NAME(free)
        ENDING_NAME(unplug)
        ENDING_NAME(silent_link)
        ENDING_NAME(silent_bridge)
        ENDING_NAME(silent_bridge_small)
        ENDING_NAME(silent_bridge_sparse)
        ENDING_NAME(broken_bridge)
        ENDING_NAME(overflow)
        ENDING_NAME(stop_unacknowledged)
        ENDING_NAME(abort_on_silent_link)
        ENDING_NAME(abort_on_silent_bridges)
        ENDING_NAME(overflow_stop_unacknowledged)
#undef ENDING_NAME
    }
    return "?";
}

std::string name_of(ihwapi_err_code_t code) {
    switch (int(code)) {
        case OK:
            return "OK";
#define API_ERROR_NAME(name, lib_name, n) \
    case 1000 + (n):                      \
        return #name;
            ORVEL_HW_ERROR_LIST(API_ERROR_NAME)
#undef API_ERROR_NAME
    }
    if (code > USB3_ERRORS) return "USB3_ERRORS+" + std::to_string(int(code) - USB3_ERRORS);
    if (code > USB_ERRORS) return "USB_ERRORS+" + std::to_string(int(code) - USB_ERRORS);
    return std::to_string(int(code));
}

std::string name_of(const cell& c) { return name_of(c.where) + "_" + name_of(c.what); }

void PrintTo(const cell& c, std::ostream* os) {
    static const char* const data[] = {"empty", "trimmed", "whole"};
    *os << name_of(c) << ": code " << name_of(c.code) << ", done " << (c.done ? "yes" : "no") << ", stores "
        << data[int(c.data)] << ", within " << c.rule.count() << " ms";
}

}  // namespace endings
