// decode_varint on Python objects: the system's shared varint reader.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// (value, new position) of the varint of buf at pos. buf is any bytes-like object
// or, failing that, any sequence of integers 0..255 (of a larger integer only the
// low eight bits count; an element that is not an integer is a TypeError). Errors:
// ValueError "truncated varint" and "varint too long" (a tenth byte still flagged).
py::tuple decode_varint(py::handle buf, py::handle pos);

}  // namespace qz7::py
