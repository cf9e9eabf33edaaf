/*
 * Builds the _orvel_py extension module by running each bind_ function on it in turn, then setting
 * six fixed integer counts as module attributes.
 */
#include "bindings.h"

PYBIND11_MODULE(_orvel_py, m) {
    m.doc() = "Python bindings for ORVEL Logic Analyzer API";
    orvel_py::bind_enums(m);
    orvel_py::bind_records(m);
    orvel_py::bind_errors(m);
    orvel_py::bind_handle(m);
    orvel_py::bind_chain(m);
    orvel_py::bind_log(m);
    orvel_py::bind_memory(m);
    // Plain Python ints, fixed at import.
    m.attr("GROUPS_COUNT") = 3;
    m.attr("CHANNELS_COUNT") = 54;
    m.attr("TRIG_ENGINES_COUNT") = 2;
    m.attr("THRESHOLDS_COUNT") = 6;
    m.attr("MAX_TRIG_STEPS_COUNT") = 256;
    m.attr("OCI_CLOCK_COUNT") = 2;
}
