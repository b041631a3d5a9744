// The interpreter's object protocol where pybind11 has no short form: new references
// from the C API, comparison and truth tests with the interpreter's own semantics,
// sequence unpacking ("a, b = value").
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace qz7::py {

namespace py = pybind11;

// A new reference from the C API as an object; the pending Python error when it is
// null.
py::object steal(PyObject* o);

// a == b as the interpreter compares them (its errors pass through).
bool equals(py::handle a, py::handle b);

// bool(value) (its errors pass through).
bool truthy(py::handle value);

// float(text) for a str, with the interpreter's grammar; a null object when it reads
// no number (other errors pass through).
py::object float_or_null(py::handle text);

// int(text) when it reads as one, else float(text), for a str; a null object when
// neither reads it (other errors pass through).
py::object number_or_null(py::handle text);

// The n items of value, iterated once. A value that is not iterable is the
// interpreter's TypeError "cannot unpack non-iterable T object"; a count other than n
// its ValueError "not enough values to unpack (expected n, got k)" or "too many
// values to unpack (expected n)" (at most n + 1 items are taken).
std::vector<py::object> unpack_exact(py::handle value, size_t n);

}  // namespace qz7::py
