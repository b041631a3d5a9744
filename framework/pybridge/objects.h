// The interpreter's object protocol where pybind11 has no short form: new references
// from the C API, comparison and truth tests with the interpreter's own semantics.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// A new reference from the C API as an object; the pending Python error when it is
// null.
py::object steal(PyObject* o);

// a == b as the interpreter compares them (its errors pass through).
bool equals(py::handle a, py::handle b);

// bool(value) (its errors pass through).
bool truthy(py::handle value);

}  // namespace qz7::py
