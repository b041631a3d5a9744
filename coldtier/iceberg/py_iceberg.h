// Module iceberg_front's parts, between the binding file and the plain C++ libraries.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py::iceberg {

namespace py = pybind11;

// RangeNotSatisfiable (base Exception) and parse_byte_range(rng, total).
void bind_byte_range(py::module_& m);

}  // namespace qz7::py::iceberg
