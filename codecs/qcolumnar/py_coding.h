// The codec's encode, encode_streaming and decode on Python stream sets.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// QueryableColumnar.encode: (streams, stats, the bytes the streams stand for).
py::tuple encode_method(py::handle self, py::handle input_path, py::handle max_lines, py::handle row_group);

// QueryableColumnar.encode_streaming: (streams, stats, None).
py::tuple encode_streaming_method(py::handle self, py::handle input_path, py::handle row_group);

// QueryableColumnar.decode: the input bytes.
py::bytes decode_method(py::handle self, py::handle streams);

}  // namespace qz7::qcolumnar::py
