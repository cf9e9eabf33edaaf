#pragma once
// The table of endings: every way a capture can end, in every phase where it
// can strike, with what the C interface must show once the capture has
// ended. One table (ending_cells.cpp), one test body (endings_test.cpp).
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace endings {

// Where the capture stands when its ending strikes.
enum class phase {
    configuration,  // trigger words, configuration packet, run flag
    countdown,      // the host's pre-trigger countdown
    trigger_wait,   // waiting for the instrument to report its trigger
    streaming,      // draining the sample memories over the bridges
};

enum class ending {
    abort,                 // orvelapi_request_abort
    close,                 // orvelapi_device_close
    free,                  // orvelapi_free
    unplug,                // the instrument leaves the bus
    silent_link,           // the instrument answers nothing on the command link from now on
    silent_bridge,         // the first bridge delivers nothing while its memory holds a block
    silent_bridge_small,   // the first bridge delivers nothing on a capture of 1 M samples
    silent_bridge_sparse,  // the first bridge delivers nothing on a sparse capture: never a block waits
    broken_bridge,         // every bridge fails from its third read on
    overflow,              // a sample memory overflows halfway through the post-trigger part
    stop_unacknowledged,   // the stop of a running capture is never acknowledged
    // Two at once, as they were reported.
    abort_on_silent_link,          // an abort while the command link is silent
    abort_on_silent_bridges,       // an abort while every bridge's reads time out
    overflow_stop_unacknowledged,  // an overflow, then a stop that is never acknowledged
};

// What the stores hold once the capture has ended.
enum class stores {
    empty,    // no sample: the capture ended before its trigger
    trimmed,  // one common length, the ground truth up to it (test_support::extent::trimmed)
    whole,    // the whole capture, equal to the ground truth
};

struct cell {
    phase where;
    ending what;
    ihwapi_err_code_t code;  // orvelapi_get_last_error once the capture has ended
    bool done;               // the capture-done flag then
    stores data;
    // How long the ending may take by the rules, from the moment its rule
    // starts to the ready flag (to the return of orvelapi_free for `free`).
    // The moment is when the test strikes, or for the instrument's own
    // endings that count from its trigger (the silent bridges) the instant
    // the instrument found the trigger: a loaded machine that is slow to
    // reach the cell's moment does not eat into the bound.
    std::chrono::milliseconds rule;
};

const std::vector<cell>& cells();

// The ending's rule counts from the instrument's trigger, not from the strike.
bool rule_from_trigger(ending e);

std::string name_of(phase p);
std::string name_of(ending e);
std::string name_of(ihwapi_err_code_t code);
// "streaming_overflow": the test name of a cell.
std::string name_of(const cell& c);
void PrintTo(const cell& c, std::ostream* os);

}  // namespace endings
