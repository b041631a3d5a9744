// QueryableColumnar.query on Python stream sets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/query.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// The ScanStats dict of a query, in the codec's key order: groups_scanned,
// total_groups, groups_skipped, blocks_read, bytes_read, total_block_bytes, matched,
// then not_searched when the table holds rows stored verbatim (no key when none).
py::dict stats_dict(const ScanStats& s);

// The rows of a result: a list of tuples of Latin-1 cell texts in projection order; a
// column repeated in the projection shares one str per row.
py::list rows_list(const QueryResult& r);

// A projection argument: nullopt for None, else the column indices an iterable gives,
// each clamped to the 64-bit range (TypeError for a non-integer).
std::optional<std::vector<int64_t>> projection_of(py::handle projection);

// (rows, stats): rows a list of tuples of cell texts in projection order, stats the
// ScanStats dict (not_searched: the verbatim_rows of the "verbatim" stream).
// read_block, when given, is called on this thread as read_block(off, clen) and must
// return clen bytes.
py::tuple query_method(py::handle self, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block);

}  // namespace qz7::qcolumnar::py
