#pragma once
// One cell's bench: a 36-channel virtual instrument (and a second one for
// the cells that need it), handles of the C interface, small capture
// settings, the faults the virtual instrument can show, and the checks of
// what a handle holds against the instrument's ground truth.
//
// The library is seen only through orvel_api.h; the virtual instrument
// through its control interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fault_cells.h"
#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "support/eventually.h"
#include "support/ground_truth.h"
#include "support/virtual_checks.h"

namespace fault_matrix {

namespace ov = orvel_virtual;
using namespace std::chrono_literals;

// Guard of waits for an operation that ends by itself: generous, it only
// catches hangs on a loaded machine.
inline constexpr std::chrono::milliseconds end_guard = 90s;

// What a phase driver saw of the operation it ran.
struct observed {
    ihwapi_err_code_t call = OK;
    ihwapi_err_code_t last = OK;
    bool done = false;
    bool open = false;
    ihwapi_err_code_t other = OK;
};

class rig {
public:
    static constexpr orvelapi_model_t model = ORVEL_M;
    static constexpr unsigned channels = 36;

    explicit rig(const cell& c);
    ~rig();
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    const cell& c;
    test_support::checked_bench bench;
    ov::instrument_ptr inst;        // the instrument the cell is about
    ov::instrument_ptr other_inst;  // the second instrument of second_instrument cells
    void* h = nullptr;              // the handle the cell is about
    void* other_h = nullptr;        // the second handle of second_* cells
    orvelapi_settings_t settings{};
    // The ground truth of a run that a replug ended (the instrument forgets
    // its runs when it powers up again).
    std::optional<ov::run_truth> kept_truth;

    // The ground truth of the cell's instrument's last run.
    std::optional<ov::run_truth> truth() const;

    // Applies the virtual instrument's side of the cell's fault.
    void inject(ov::instrument& target);
    // Takes every fault off the instrument (plugging it in again if needed).
    void heal(ov::instrument& target);

    // Launches the cell's capture on `handle` (simple rising trigger on channel 1).
    ihwapi_err_code_t launch(void* handle) const;
    // Opens the second instrument with the second handle.
    void open_other();
    // Launches a capture on the second instrument (opened first if need be).
    void launch_other();
    // A clean capture after the fault: reopened when closed, exact.
    void expect_recovery();
    // Frees the handles; nothing of the host may stay open in the stand-ins.
    void free_all();
    // orvelapi_free of the cell's handle, as a fault of its own.
    void free_now();

    // The last error, flags and open state once the operation has ended.
    void observe(observed& o, bool firmware) const;
};

// The handle's ready flag within the guard; false means a hang.
bool ended(void* h, std::chrono::milliseconds guard = end_guard);
// A new handle of the rig's model; null (and a test failure) when refused.
void* new_handle();
// Five channels' stores (the first and last of each group) compared with the
// ground truth of the instrument's last run, over the whole capture or as
// far as every store reaches (which may be nothing).
void expect_matches_truth(void* h, const std::optional<ov::run_truth>& truth, const orvelapi_settings_t& s,
                          test_support::extent span);
// What `data` says of the handle's stores.
void expect_store(void* h, const std::optional<ov::run_truth>& truth, const orvelapi_settings_t& s, store data);

}  // namespace fault_matrix
