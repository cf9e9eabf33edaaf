#pragma once
// Pieces of the _orvel_py module, registered in this order by module.cpp.
#include <pybind11/pybind11.h>

#include <string>

#include "orvel_api.h"

namespace orvel_py {

namespace py = pybind11;

void bind_enums(py::module_& m);
void bind_records(py::module_& m);
// orvel.Error, raised for every failed call (a RuntimeError subclass).
void bind_errors(py::module_& m);
void bind_handle(py::module_& m);
// capture_chain: one capture across several instruments.
void bind_chain(py::module_& m);
// Routes the library's log lines to the `logging` logger "orvel".
void bind_log(py::module_& m);
// set_memory_limit, get_memory_limit, get_memory_use: the host memory budget.
void bind_memory(py::module_& m);

// Two owned strings: the binding's side of orvelapi_descriptor_t.
struct device_descriptor {
    std::string serial_number;
    std::string description;
};

}  // namespace orvel_py
