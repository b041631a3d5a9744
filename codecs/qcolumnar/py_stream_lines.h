// _stream_lines: the bounded line reader as a lazy Python iterator.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qcolumnar::py {

namespace py = pybind11;

void bind_stream_lines(py::module_& m);

}  // namespace qz7::qcolumnar::py
