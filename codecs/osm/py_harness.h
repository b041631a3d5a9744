// The developer benchmark of codec_osm: run and its command line.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::osm::py {

namespace py = pybind11;

// Encodes input_path with a new CodecOSM, frames the streams with serialize at
// preset, reads them back, decodes with the same object, compares byte for byte and
// prints the report to sys.stdout. Returns (lossless, framed size). Every error
// reaches the caller before the first report line.
py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines, py::handle pbf_size);

// The command line: [input [preset [max_lines [pbf_size]]]]; max_lines 0 means the
// whole file. Calls the module's run and returns 0, or 1 when the round trip was
// not lossless.
int main(py::handle argv);

}  // namespace qz7::osm::py
