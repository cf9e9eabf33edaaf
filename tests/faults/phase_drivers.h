#pragma once
// One driver per phase: it brings the cell's handle to its phase, injects the
// fault there (on the instrument, or through the C interface for the caller's
// faults), and waits, bounded, until the operation has ended.
#include "cell_rig.h"

namespace fault_matrix {

// Runs the cell's phase on the rig; what it saw. A handle freed by the cell
// is null afterwards.
observed drive(rig& r);

}  // namespace fault_matrix
