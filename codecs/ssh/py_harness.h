// The developer harness of module codec_ssh on Python objects: serialize,
// deserialize, run and the command line main.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// (blob, sizes) of the twelve streams of a stream set, each xz-compressed at preset.
py::tuple serialize(py::handle streams, py::handle preset);

// {name: bytes} of a harness blob, in blob order.
py::dict deserialize(py::handle blob);

// Encodes, packs, unpacks and decodes input_path, prints the size report and returns
// (lossless, blob length, plain xz length).
py::tuple run(py::handle input_path, py::handle template_csv, py::handle preset);

// The command line: [input log [template CSV [preset]]]. Returns the exit status 0.
int main(py::handle argv);

}  // namespace qz7::py
