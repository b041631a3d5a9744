// Python surface of module codec_json_v3 (class ShredDeriveJSON and the module
// functions), over the plain C++ codec in shred_derive.h.
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/json_common/bench_report.h"
#include "codecs/json_common/py_shred_state.h"

namespace qz7::json::py {

// ShredDeriveJSON: the json domain's codec object. Latin-1 text.
class DeriveCodec : public ShredState {
 public:
  DeriveCodec();
  // (streams, stats, raw) of the file at input_path, its first max_lines lines.
  py::tuple encode(py::handle input_path, py::handle max_lines);
  // (streams, stats) of a list of lines (str, characters up to U+00FF).
  py::tuple encode_lines(py::handle lines, py::handle trailing_nl);
  Encoded encode_file(py::handle input_path, py::handle max_lines);
};

// decode(streams): the bytes a json stream set stands for.
py::bytes decode(py::handle streams, py::handle max_output);

// RULES and RULE_BY_PATH as Python values.
py::list rules_list();
py::dict rule_by_path();

// The developer benchmark: run and the module command line.
py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines);
py::object main(py::handle argv);

}  // namespace qz7::json::py
