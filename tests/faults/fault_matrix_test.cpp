// The fault matrix through the C interface: every cell brings a handle to its
// phase on the virtual instrument, injects its fault there, and checks that
// the operation ends (no hang), with the cell's error code and flags, with
// stores that are exact or reported short, and with nothing of the host left
// open in the USB stand-ins once the handles are freed (no leak); the bench
// checks that no USB handle was misused.
#include <gtest/gtest.h>

#include "cell_rig.h"
#include "fault_cells.h"
#include "phase_drivers.h"

namespace fault_matrix {
namespace {

std::string error_text(void* h) {
    char text[512] = {};
    if (orvelapi_get_last_error_text(h, text, sizeof text) != OK) return {};
    return text;
}

void expect_flag(flag expected, bool got, const char* what) {
    if (expected == flag::any) return;
    EXPECT_EQ(got, expected == flag::yes) << what;
}

class FaultMatrix : public ::testing::TestWithParam<cell> {};

TEST_P(FaultMatrix, EndsAsTheCellSays) {
    const cell& c = GetParam();
    const outcome& e = c.expect;
    rig r(c);
    const observed o = drive(r);

    EXPECT_EQ(name_of(o.call), name_of(e.call)) << "the phase's own call";
    if (c.what == fault::second_handle || c.what == fault::second_instrument) {
        EXPECT_EQ(name_of(o.other), name_of(e.other)) << "the other handle";
    }
    if (r.h) {
        EXPECT_EQ(name_of(o.last), name_of(e.last)) << "last error: " << error_text(r.h);
        const bool firmware = c.where == phase::firmware_write || c.where == phase::restart;
        expect_flag(e.done, o.done, firmware ? "firmware-done flag" : "capture-done flag");
        expect_flag(e.open, o.open, "open flag");
        expect_store(r.h, r.truth(), r.settings, e.data);
        if (e.recovers) r.expect_recovery();
    }
    r.free_all();
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(cells()),
                         [](const auto& param_info) { return name_of(param_info.param); });

}  // namespace
}  // namespace fault_matrix
