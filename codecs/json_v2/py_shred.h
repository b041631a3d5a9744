// Python surface of module codec_json_v2 (class ShredJSON and the module functions),
// over the plain C++ codec in shred.h.
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/json_common/bench_report.h"
#include "codecs/json_common/py_shred_state.h"

namespace qz7::json::py {

// ShredJSON: strict UTF-8 text; its tables grow over every encode of the object.
class ShredCodec : public ShredState {
 public:
  ShredCodec();
  // (streams, stats, raw) of the file at input_path, its first max_lines lines.
  py::tuple encode(py::handle input_path, py::handle max_lines);
  Encoded encode_file(py::handle input_path, py::handle max_lines);
};

// decode(streams): the bytes a stream set of ShredJSON stands for.
py::bytes decode_shred_streams(py::handle streams, py::handle max_output);

py::tuple run_shred(py::handle input_path, py::handle preset, py::handle max_lines);
py::object main_shred(py::handle argv);

}  // namespace qz7::json::py
