// QueryableColumnar.query on Python stream sets.
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/qcolumnar/query.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// (rows, stats): rows a list of tuples of cell texts in projection order, stats the
// ScanStats dict. read_block, when given, is called on this thread as
// read_block(off, clen) and must return clen bytes.
// The ScanStats dict of a query, in the codec's key order: groups_scanned,
// total_groups, groups_skipped, blocks_read, bytes_read, total_block_bytes, matched.
py::dict stats_dict(const ScanStats& s);

py::tuple query_method(py::handle self, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block);

}  // namespace qz7::qcolumnar::py
