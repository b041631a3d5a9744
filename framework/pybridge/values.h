// Python values as the interpreter's statements see them: truth testing ("if value:")
// and sequence unpacking ("a, b = value").
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace qz7::py {

namespace py = pybind11;

// Truth testing (PyObject_IsTrue); what __bool__ or __len__ raises propagates.
bool truthy(py::handle value);

// The n items of value, iterated once. A value that is not iterable is the
// interpreter's TypeError "cannot unpack non-iterable T object"; a count other than n
// its ValueError "not enough values to unpack (expected n, got k)" or "too many
// values to unpack (expected n)" (at most n + 1 items are taken).
std::vector<py::object> unpack_exact(py::handle value, size_t n);

}  // namespace qz7::py
