// codec_osm_v2 on Python objects: ColumnarOSM's decode, the developer benchmark run
// and its command line. (encode is the shared road of codecs/osm/py_encode.h with
// the columnar writer.)
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/osm/py_codec_class.h"

namespace qz7::osm::py {

namespace py = pybind11;

// The C++ side of ColumnarOSM, which extends CodecOSM across the two modules.
struct ColumnarOSM : CodecOSM {};

// ColumnarOSM.decode: the stream set's bytes. meta, opcodes, tag_keys, roles and
// verbatim are looked up first, in this order; every other stream when first read.
py::bytes decode_columnar(py::handle self, py::handle streams);

// Encodes with a new ColumnarOSM, frames the streams at preset, decodes the framing
// with a second, fresh ColumnarOSM, compares byte for byte and prints the grouped
// report to sys.stdout. Returns (lossless, framed size).
py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines, py::handle pbf_size);

// The command line: [input [preset [max_lines [pbf_size]]]]; max_lines 0 means the
// whole file. Returns 0, or 1 when the round trip was not lossless.
int main(py::handle argv);

}  // namespace qz7::osm::py
