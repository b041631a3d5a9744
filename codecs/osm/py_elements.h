// CodecOSM's element operations on Python objects: parse_block, the three static
// builders and _reconstruct. These are the interpreter-facing forms; the encoders and
// decoders use the same C++ parser and rendering directly (block_parser.h,
// canonical_render.h) without building Python objects.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::osm::py {

namespace py = pybind11;

// (opcode, record) of one element block, or (None, None). The record is a dict:
// node id, version, ts, lat, lon, tags; way id, version, ts, nds, tags; relation id,
// version, ts, members, tags. Head fields are texts or None, references ints.
py::tuple parse_block(py::handle lines);

// The canonical lines of a record (keys read as the builders read them; every field
// written as format(value, "")). KeyError for a missing key, ValueError/TypeError for
// an entry that does not unpack into its two (tags) or three (members) items.
py::list build_node(py::handle rec);
py::list build_way(py::handle rec);
py::list build_rel(py::handle rec);

// self.build_node / build_way / build_rel of rec by op (compared with ==), else None.
py::object reconstruct(py::handle self, py::handle op, py::handle rec);

}  // namespace qz7::osm::py
