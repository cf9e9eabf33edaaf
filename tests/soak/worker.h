#pragma once
// One handle's life in the soak, on one virtual instrument: create the
// handle, one to three open/close sessions of one to four captures each,
// free it. Each capture draws its signals, settings and trigger
// kind, and an ending: awaited and compared with the ground truth, aborted at a random moment (also while it waits for
// a trigger that cannot come), closed or freed while it runs, or ended by the instrument (an overflow, a broken
// bridge, a silent link, an unacknowledged stop). A capture that ends short holds a trimmed prefix of the ground
// truth when its capture-done flag is set, nothing otherwise. Sessions end with a close, or with the free of a handle
// whose instrument is still open.
//
// Every call that may block runs inside a watchdog scope, and every wait
// has the watchdog's bound; every unexpected result goes to the failure
// record and ends the worker (its handle freed).
#include <cstdint>
#include <functional>
#include <string>

#include "options.h"
#include "orvel_api.h"
#include "orvel_virtual/instrument.h"
#include "tally.h"
#include "watchdog.h"

namespace soak {

// An instrument of the bench and what the soak knows of it.
struct station {
    orvel_virtual::instrument_ptr inst;
    orvelapi_model_t model = ORVEL_L;
    unsigned channels = 54;
    std::string serial;
    // The instrument orvelapi_device_open_first picks for its model when no
    // other handle holds one.
    bool first_of_model = false;
};

struct shared {
    const options& opts;
    watchdog& dog;
    tally& count;
    failure_record& failure;
    std::function<void(const std::string&)> trace;  // with --trace: prints a line
};

// How a worker shares its cycle with the others.
struct role {
    bool alone = true;  // no other worker runs meanwhile
};

// Runs one handle's life on `st`. `name` prefixes every message ("cycle 12
// worker 1").
void run_worker(shared& s, const station& st, uint64_t seed, role r, const std::string& name);

}  // namespace soak
