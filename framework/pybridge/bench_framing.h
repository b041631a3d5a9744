// serialize / deserialize of the codec modules' developer commands: the benchmark
// framing of framework/support/bench_framing.h on Python stream sets.
//
// Each codec module binds its own pair with its name encoding and stream choice:
//   m.def("serialize", [](py::handle s, py::handle p) {
//           return qz7::py::serialize_streams(s, p, qz7::py::NameEncoding::ascii, &kOrder); },
//         py::arg("streams"), py::arg("preset") = 9);
//   m.def("deserialize", [](py::handle b) {
//           return qz7::py::deserialize_streams(b, qz7::py::NameEncoding::ascii); },
//         py::arg("blob"));
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qz7::py {

namespace py = pybind11;

// How stream names become bytes and back; every one is strict.
enum class NameEncoding { ascii, utf8, latin1 };

// (framed bytes, sizes) of a stream set. The streams written are those named in
// order (a missing one raises KeyError(name)) or, with order null, every key of the
// mapping in its order. sizes maps each written name to (raw length, payload length).
// Errors: TypeError for a value that is not bytes-like, lzma.LZMAError for a preset
// xz refuses, UnicodeEncodeError for a name the encoding cannot hold. The GIL is
// released while a stream compresses.
py::tuple serialize_streams(py::handle streams, py::handle preset, NameEncoding names,
                            const std::vector<std::string>* order = nullptr);

// The stream set a framing holds, as a dict in framing order (a repeated name keeps
// its first place and takes the later bytes). Errors in framing order: "truncated
// varint" / "varint too long", UnicodeDecodeError for a name the encoding cannot
// read, lzma.LZMAError for a payload that is no complete xz stream.
py::dict deserialize_streams(py::handle blob, NameEncoding names);

}  // namespace qz7::py
