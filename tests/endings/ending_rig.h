#pragma once
// One cell's bench: a 54-channel virtual instrument, a handle of the C
// interface, the settings and faults that bring the capture to the cell's
// phase, the ending struck at the phase's moment, and the checks of what the
// handle holds afterwards against the instrument's ground truth.
//
// The library is seen only through orvel_api.h; the virtual instrument
// through its control interface and fault names.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ending_cells.h"
#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "support/virtual_checks.h"

namespace endings {

namespace ov = orvel_virtual;

// What the capture showed once it had ended.
struct observed {
    bool ended = false;  // within the guard (a hang otherwise)
    std::chrono::milliseconds took{0};
    ihwapi_err_code_t code = OK;
    std::string text;  // orvelapi_get_last_error_text
    bool done = false;
};

class rig {
public:
    static constexpr orvelapi_model_t model = ORVEL_L;
    static constexpr unsigned channels = 54;

    explicit rig(const cell& c);
    ~rig();
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    // Opens the instrument, launches the cell's capture, strikes its ending
    // at the phase's moment and waits (bounded) until the capture has ended.
    observed run();
    // The stores against the ground truth of the instrument's run, as the
    // cell says.
    void expect_stores();
    // With every fault gone, a capture on the same handle (reopened after a
    // close or an unplug; a new handle after a free) equals the ground truth.
    void expect_clean_capture();

private:
    // The settings and faults of the phase, in place before the launch.
    void prepare();
    // Waits for the phase's moment; false (and a failure) when it never comes.
    bool reach_moment();
    // Strikes the ending; for a free, times it.
    void strike(observed& o);
    void heal();

    const cell& c_;
    test_support::checked_bench bench_;
    ov::instrument_ptr inst_;
    void* h_ = nullptr;
    orvelapi_settings_t settings_{};
    std::optional<ov::run_truth> truth_;
};

}  // namespace endings
