// The row-major decode of CodecOSM on Python objects, and what the columnar one shares.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace qz7::osm::py {

namespace py = pybind11;

// The final-newline flag of a "meta" stream: its first byte equals 1. IndexError
// "index out of range" when it is empty.
bool meta_flag(std::string_view meta);

// The decode ceiling of a codec object: its max_output attribute.
uint64_t max_output_of(py::handle self);

// CodecOSM.decode: the row-major stream set back to its bytes.
py::bytes decode_row_major(py::handle self, py::handle streams);

}  // namespace qz7::osm::py
