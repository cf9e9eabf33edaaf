// The one table of the fault matrix. Each row: the phase, the fault, and what
// the C interface must show once the operation has ended:
//   call  - the phase's own call (the open; the launch; the firmware launch),
//   last  - orvelapi_get_last_error,
//   done  - capture-done or firmware-done flag,
//   data  - the stores: exact, short (the error says so) or empty,
//   open  - the open flag,
//   other - the second handle's call,
//   recovers - with the fault gone, the same handle captures exactly again.
// Every cell also checks: the operation ends within the guard, nothing stays
// open in the USB stand-ins after orvelapi_free, and no USB handle is misused.
#include "fault_cells.h"

#include <sstream>

namespace fault_matrix {

namespace {

constexpr auto usb3_io_error = ihwapi_err_code_t(USB3_ERRORS + 4);  // FT_IO_ERROR

// Outcomes that many cells share.
constexpr outcome opened_exact{.data = store::exact, .open = flag::yes};
constexpr outcome exact{.done = flag::yes, .data = store::exact, .open = flag::yes};
constexpr outcome unanswered{.last = NOT_RESPONDING, .done = flag::no, .data = store::empty, .open = flag::yes};
constexpr outcome gone{.last = NOT_RESPONDING, .done = flag::no, .data = store::empty, .open = flag::no};
constexpr outcome gone_back{
    .last = NOT_RESPONDING, .done = flag::no, .data = store::empty, .open = flag::no, .recovers = true};
constexpr outcome closed{.last = ABORTED, .done = flag::no, .data = store::empty, .open = flag::no, .recovers = true};
constexpr outcome freed{};
constexpr outcome refused_other{.done = flag::yes, .data = store::exact, .open = flag::yes, .other = BUSY};
constexpr outcome updated{.done = flag::yes, .open = flag::yes};
constexpr outcome update_failed{.last = FIRMWARE_ERROR, .done = flag::no, .open = flag::yes};

}  // namespace

const std::vector<cell>& cells() {
    static const std::vector<cell> table{
        // ---- open -------------------------------------------------------------------
        {phase::open, fault::none, opened_exact},
        {phase::open, fault::bad_crc, opened_exact},
        {phase::open, fault::garbage, opened_exact},
        {phase::open, fault::short_reports, opened_exact},
        {phase::open, fault::bad_report_version, opened_exact},
        {phase::open, fault::too_many_groups, opened_exact},
        {phase::open, fault::bridges_late, opened_exact},
        // The open's first try and its library fallback miss them: one recovery trial.
        {phase::open, fault::bridges_missing, opened_exact},
        {phase::open, fault::unplug, {.call = DEVICE_NOT_FOUND, .open = flag::no}},
        {phase::open, fault::replug, {.call = DEVICE_NOT_FOUND, .open = flag::no, .recovers = true}},
        {phase::open, fault::close_during, {.call = ABORTED, .open = flag::no, .recovers = true}},
        {phase::open, fault::second_handle, {.data = store::exact, .open = flag::yes, .other = BUSY}},
        {phase::open, fault::second_instrument, {.data = store::exact, .open = flag::yes, .other = OK}},

        // ---- configuration ------------------------------------------------------------
        {phase::configuration, fault::none, exact},
        {phase::configuration, fault::ack_lost, exact},
        {phase::configuration, fault::ack_slow, exact},
        {phase::configuration, fault::ack_late, unanswered},
        {phase::configuration, fault::ack_duplicated, exact},
        {phase::configuration, fault::ack_never, unanswered},
        {phase::configuration, fault::bad_crc, exact},
        {phase::configuration, fault::stray_frames, exact},
        {phase::configuration, fault::silent, unanswered},
        {phase::configuration, fault::unplug, gone},
        {phase::configuration, fault::replug, gone_back},
        {phase::configuration, fault::close_during, closed},
        {phase::configuration, fault::free_during, freed},
        {phase::configuration, fault::second_handle, refused_other},
        {phase::configuration, fault::second_instrument, {.done = flag::yes, .data = store::exact, .open = flag::yes}},

        // ---- pre-trigger countdown ------------------------------------------------------
        {phase::pre_trigger, fault::bad_crc, exact},
        {phase::pre_trigger, fault::malformed_reports, unanswered},
        {phase::pre_trigger, fault::silent, unanswered},
        {phase::pre_trigger, fault::unplug, gone},
        {phase::pre_trigger, fault::replug, gone_back},
        {phase::pre_trigger, fault::close_during, closed},
        {phase::pre_trigger, fault::free_during, freed},
        {phase::pre_trigger, fault::second_handle, refused_other},

        // ---- trigger wait ---------------------------------------------------------------
        {phase::trigger_wait,
         fault::never_trigger,
         {.last = ABORTED, .done = flag::no, .data = store::empty, .open = flag::yes}},
        {phase::trigger_wait, fault::short_reports, exact},
        {phase::trigger_wait, fault::malformed_reports, unanswered},
        {phase::trigger_wait, fault::silent, unanswered},
        {phase::trigger_wait, fault::unplug, gone},
        {phase::trigger_wait, fault::replug, gone_back},
        {phase::trigger_wait, fault::close_during, closed},
        {phase::trigger_wait, fault::free_during, freed},
        {phase::trigger_wait, fault::second_instrument, {.done = flag::yes, .data = store::exact, .open = flag::yes}},

        // ---- streaming ------------------------------------------------------------------
        {phase::streaming,
         fault::overflow,
         {.last = NO_DATA, .done = flag::yes, .data = store::short_prefix, .open = flag::yes}},
        {phase::streaming,
         fault::unplug,
         {.last = usb3_io_error, .done = flag::yes, .data = store::short_prefix, .open = flag::no}},
        {phase::streaming,
         fault::replug,
         {.last = usb3_io_error, .done = flag::yes, .data = store::short_prefix, .open = flag::no, .recovers = true}},
        {phase::streaming,
         fault::bridge_errors,
         {.last = usb3_io_error, .done = flag::yes, .data = store::empty, .open = flag::yes}},
        {phase::streaming,
         fault::bridge_breaks,
         {.last = usb3_io_error, .done = flag::yes, .data = store::short_prefix, .open = flag::yes, .recovers = true}},
        {phase::streaming, fault::short_reads, exact},
        {phase::streaming, fault::timeout_read, exact},
        {phase::streaming, fault::bad_crc, exact},
        {phase::streaming, fault::malformed_reports, exact},
        {phase::streaming, fault::ack_lost, exact},
        {phase::streaming, fault::ack_duplicated, exact},
        // The stop's acknowledgement comes 600 ms late: its resend's wait (500 ms) takes it.
        {phase::streaming, fault::ack_late, exact},
        {phase::streaming,
         fault::silent,
         {.last = NOT_RESPONDING, .done = flag::yes, .data = store::exact, .open = flag::yes}},
        {phase::streaming,
         fault::close_during,
         {.last = ABORTED, .done = flag::yes, .data = store::short_prefix, .open = flag::no, .recovers = true}},
        {phase::streaming, fault::free_during, freed},
        {phase::streaming, fault::second_handle, refused_other},
        {phase::streaming, fault::second_instrument, {.done = flag::yes, .data = store::exact, .open = flag::yes}},

        // ---- firmware write -------------------------------------------------------------
        {phase::firmware_write, fault::none, updated},
        {phase::firmware_write, fault::file_busy, updated},
        {phase::firmware_write, fault::file_lost_answers, updated},
        {phase::firmware_write, fault::bad_crc, updated},
        {phase::firmware_write, fault::file_crc_mismatch, update_failed},
        {phase::firmware_write,
         fault::file_unplug,
         {.last = FIRMWARE_ERROR, .done = flag::no, .open = flag::no, .recovers = true}},
        {phase::firmware_write, fault::silent, update_failed},
        // A close waits for the update (which cannot be aborted), then closes.
        {phase::firmware_write, fault::close_during, {.done = flag::yes, .open = flag::no}},
        {phase::firmware_write, fault::free_during, freed},
        {phase::firmware_write, fault::second_handle, {.done = flag::yes, .open = flag::yes, .other = BUSY}},
        {phase::firmware_write, fault::second_instrument, {.done = flag::yes, .open = flag::yes, .other = OK}},

        // ---- restart after an update ----------------------------------------------------
        {phase::restart, fault::none, updated},
        {phase::restart, fault::never_back, {.last = NOT_RESPONDING, .done = flag::no, .open = flag::no}},
        {phase::restart, fault::close_during, {.done = flag::yes, .open = flag::no}},
        {phase::restart, fault::free_during, freed},
        {phase::restart, fault::second_handle, {.done = flag::yes, .open = flag::yes, .other = BUSY}},

        // Not cells, for their run time or because they have no meaning:
        // - open, silent: the startup wait runs its 40 passes (25 s), then the
        //   open goes on with the bridges; bridges that never appear: three
        //   recovery trials of 4.6 s. Both are tested with short waits on the
        //   device core (test_capture, test_control).
        // - free during an open: the open runs on the caller's thread; freeing
        //   the handle while another thread is inside a call on it is the
        //   caller's use after free.
    };
    return table;
}

std::string name_of(phase p) {
    switch (p) {
        case phase::open:
            return "open";
        case phase::configuration:
            return "configuration";
        case phase::pre_trigger:
            return "pre_trigger";
        case phase::trigger_wait:
            return "trigger_wait";
        case phase::streaming:
            return "streaming";
        case phase::firmware_write:
            return "firmware_write";
        case phase::restart:
            return "restart";
    }
    return "?";
}

std::string name_of(fault f) {
    switch (f) {
#define FAULT_NAME(x) \
    case fault::x:    \
        return #x;
        FAULT_NAME(none)
        FAULT_NAME(ack_lost)
        FAULT_NAME(ack_slow)
        FAULT_NAME(ack_late)
        FAULT_NAME(ack_duplicated)
        FAULT_NAME(ack_never)
        FAULT_NAME(bad_crc)
        FAULT_NAME(garbage)
        FAULT_NAME(stray_frames)
        FAULT_NAME(silent)
        FAULT_NAME(short_reports)
        FAULT_NAME(bad_report_version)
        FAULT_NAME(too_many_groups)
        FAULT_NAME(malformed_reports)
        FAULT_NAME(bridges_late)
        FAULT_NAME(bridges_missing)
        FAULT_NAME(bridge_errors)
        FAULT_NAME(bridge_breaks)
        FAULT_NAME(short_reads)
        FAULT_NAME(timeout_read)
        FAULT_NAME(unplug)
        FAULT_NAME(replug)
        FAULT_NAME(overflow)
        FAULT_NAME(never_trigger)
        FAULT_NAME(never_back)
        FAULT_NAME(file_busy)
        FAULT_NAME(file_lost_answers)
        FAULT_NAME(file_crc_mismatch)
        FAULT_NAME(file_unplug)
        FAULT_NAME(close_during)
        FAULT_NAME(free_during)
        FAULT_NAME(second_handle)
        FAULT_NAME(second_instrument)
#undef FAULT_NAME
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

std::string name_of(store s) {
    switch (s) {
        case store::unchecked:
            return "-";
        case store::exact:
            return "exact";
        case store::short_prefix:
            return "short";
        case store::empty:
            return "empty";
    }
    return "?";
}

std::string name_of(flag f) {
    switch (f) {
        case flag::no:
            return "no";
        case flag::yes:
            return "yes";
        case flag::any:
            return "-";
    }
    return "?";
}

std::string name_of(const cell& c) { return name_of(c.where) + "_" + name_of(c.what); }

void PrintTo(const cell& c, std::ostream* os) {
    const outcome& e = c.expect;
    *os << name_of(c) << ": call " << name_of(e.call) << ", last " << name_of(e.last) << ", done " << name_of(e.done)
        << ", data " << name_of(e.data) << ", open " << name_of(e.open) << ", other " << name_of(e.other)
        << (e.recovers ? ", recovers" : "");
}

}  // namespace fault_matrix
