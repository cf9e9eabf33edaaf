#pragma once
// The fault matrix: one cell per (phase, fault) pair that makes sense, each
// with the outcome the C interface must show. One table (fault_cells.cpp),
// one test body (fault_matrix_test.cpp).
#include <ostream>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace fault_matrix {

// Where the fault strikes.
enum class phase {
    open,            // orvelapi_device_open_first, startup handshake, USB3 bridges
    configuration,   // trigger words, configuration packet, run flag
    pre_trigger,     // the host's pre-trigger countdown
    trigger_wait,    // waiting for the instrument to report its trigger
    streaming,       // draining the sample memories over the bridges
    firmware_write,  // orvelapi_launch_fw_update writing an image
    restart,         // the instrument off the bus after a reboot request
};

enum class fault {
    none,
    // Acknowledgements of commands (every command endpoint).
    ack_lost,        // the first copy of every command goes unacknowledged
    ack_slow,        // 150 ms late: after the host's shortest wait, within its resend
    ack_late,        // 600 ms late: after the host's longest wait
    ack_duplicated,  // every acknowledgement twice
    ack_never,
    // Frames towards the host.
    bad_crc,       // the next frame carries a corrupted CRC
    garbage,       // the next three frames are preceded by garbage bytes
    stray_frames,  // every status report is preceded by a frame for an unknown endpoint
    silent,        // the instrument answers nothing on the command link from now on
    // Status reports.
    short_reports,       // the next reports lack their last byte, then they are well-formed again
    bad_report_version,  // the next reports carry version 2
    too_many_groups,     // the next reports carry one group entry too many
    malformed_reports,   // every report from now on lacks its last byte
    // USB3 bridges.
    bridges_late,     // the bridges are missing from the host's next device list
    bridges_missing,  // the bridges are missing from the host's next three device lists
    bridge_errors,    // every bridge read fails
    bridge_breaks,    // the third read of each bridge and every later one fail
    short_reads,      // bridge reads return at most 4096 bytes
    timeout_read,     // the next read of the first bridge times out
    // The instrument.
    unplug,         // unplugged (I/O errors on its handles and bridges)
    replug,         // unplugged and plugged in again at once
    overflow,       // a sample memory overflows halfway through the post-trigger part
    never_trigger,  // the trigger never comes
    never_back,     // a restarted instrument never comes back
    // File system.
    file_busy,          // the next three file requests are answered "busy"
    file_lost_answers,  // the answers of the next two write pieces are lost
    file_crc_mismatch,  // the next CRC answer is wrong
    file_unplug,        // unplugged at the fifth write piece
    // The caller.
    close_during,       // orvelapi_device_close while the phase runs
    free_during,        // orvelapi_free while the phase runs
    second_handle,      // another handle tries to open the same instrument
    second_instrument,  // another handle captures on another instrument at the same time
};

// Whether a flag is expected set, clear, or not looked at.
enum class flag { no, yes, any };

// What the transition stores must hold once the operation has ended.
enum class store {
    unchecked,
    exact,         // the whole capture, equal to the instrument's ground truth
    short_prefix,  // less than asked, maybe nothing (the error says so), equal to the ground truth as far as it goes
    empty,         // no sample
};

struct outcome {
    ihwapi_err_code_t call = OK;  // what the phase's own call returns
    ihwapi_err_code_t last = OK;  // orvelapi_get_last_error once the operation has ended
    flag done = flag::any;        // capture-done (capture phases) or firmware-done flag
    store data = store::unchecked;
    flag open = flag::any;  // open flag once the operation has ended
    // The other handle's call: its open of the same instrument, or its
    // capture on another instrument (then compared with its ground truth).
    ihwapi_err_code_t other = OK;
    // Afterwards, with the fault gone (and the instrument opened again when
    // it was closed), a capture on the same handle is exact.
    bool recovers = false;
};

struct cell {
    phase where;
    fault what;
    outcome expect;
};

const std::vector<cell>& cells();

std::string name_of(phase p);
std::string name_of(fault f);
std::string name_of(ihwapi_err_code_t code);
std::string name_of(store s);
std::string name_of(flag f);
// "streaming_overflow": the test name of a cell.
std::string name_of(const cell& c);
// One line per cell for failure messages.
void PrintTo(const cell& c, std::ostream* os);

}  // namespace fault_matrix
