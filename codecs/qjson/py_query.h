// QueryableJSON.query: predicate and projection queries on a queryable NDJSON stream
// set, run by the queryable columnar query (same matchers, pruning and statistics).
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qjson::py {

namespace py = pybind11;

// (rows, stats): rows a list of tuples of cell texts in projection order, stats the
// ScanStats dict. read_block, when given, is called on this thread as
// read_block(off, clen) and must return clen bytes.
py::tuple query_method(py::handle self, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block);

}  // namespace qz7::qjson::py
