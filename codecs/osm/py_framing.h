// serialize / deserialize of codec_osm and codec_osm_v2: the benchmark framing
// (framework/pybridge/bench_framing.h) with ASCII stream names.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qz7::osm::py {

namespace py = pybind11;

// (framed bytes, sizes). Writes the streams named in *order, in that order, or, when
// order is null, every stream of the mapping in its iteration order (taken once at
// the start). For each stream in turn: the lookup (KeyError), the preset as the xz
// compressor reads it (None is the default preset 6; TypeError, OverflowError), the
// value as a bytes-like object (TypeError), the name's str.encode("ascii")
// (UnicodeEncodeError); then the compression of them all, without the GIL
// (lzma.LZMAError "Invalid or unsupported options" for a preset liblzma refuses).
// sizes maps each written name to (raw length, payload length).
py::tuple serialize(py::handle streams, py::handle preset, const std::vector<std::string>* order);

// The stream set of a framing: names read as strict ASCII, each payload decoded to
// at most the container's ceiling of 2^34 bytes (ValueError beyond it); otherwise as
// qz7::py::deserialize_streams.
py::dict deserialize(py::handle blob);

}  // namespace qz7::osm::py
