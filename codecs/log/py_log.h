// The generic log codec on Python objects, as module codec_log offers it.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// SPLIT_RE: splits text at every maximal run of white space and keeps the runs, as
// re.compile(r"(\s+)").split does (Unicode classes; Latin-1 text by table).
struct SplitPattern {
  // re.split semantics, maxsplit included (0: no limit, negative: no split).
  py::list split(py::handle string, long long maxsplit) const;
};

// (template, [variables]) of a line.
py::tuple templatize(py::handle line);

// The template with its markers filled by the variables, in order.
py::str fill(py::handle tmpl, py::handle vars);

// The codec class LosslessLog: no state; every call stands alone.
struct LogCodec {
  // (stream set, statistics, raw) of a file, with an optional line limit.
  py::tuple encode(py::handle input_path, py::handle max_lines) const;
  // (stream set, statistics) of a list of Latin-1 lines.
  py::tuple encode_lines(py::handle lines, py::handle trailing_nl) const;
  // The bytes a stream set stands for.
  py::bytes decode(py::handle streams) const;
};

// The developer harness.
py::tuple serialize(py::handle streams, py::handle preset);
py::dict deserialize(py::handle blob);
py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines);
int main(py::handle argv);

}  // namespace qz7::py
