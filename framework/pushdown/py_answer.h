// A query's answer as Python objects: the rows, the statistics dict, the projection
// argument and the column types, shared by the codecs' query methods, the readers and
// the front ends.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/pushdown/answer.h"

namespace qz7::pushdown::py {

namespace py = pybind11;

// The ScanStats dict of a query, in the codec's key order: groups_scanned,
// total_groups, groups_skipped, blocks_read, bytes_read, total_block_bytes, matched,
// then not_searched when the table holds rows stored verbatim and unchecked when the
// archive has parts no checksum covers (no key when none).
py::dict stats_dict(const ScanStats& s);

// Prints not_searched_line on standard error when a stats dict counts rows no scan
// tested ("not_searched" above 0), then unchecked_line when it names unchecked parts
// ("unchecked"); nothing otherwise.
void print_not_searched(py::handle stats);

// The rows of a result: a list of tuples of Latin-1 cell texts in projection order, None
// for a field the row lacks; a column repeated in the projection shares one str per
// row. Rows of other widths (QueryResult::row_ends) are tuples of their own cells.
py::list rows_list(const QueryResult& r);
// Rows begin to end (end at most the result's rows) of the result, as rows_list gives them.
py::list rows_list(const QueryResult& r, size_t begin, size_t end);

// The rows of a result: nrows, or the rows of other widths (QueryResult::row_ends).
size_t row_count(const QueryResult& r);

// A projection argument: nullopt for None, else the column indices an iterable gives,
// each clamped to the 64-bit range (TypeError for a non-integer).
std::optional<std::vector<int64_t>> projection_of(py::handle projection);

// A column-type table as a list of ints.
py::list coltypes_list(const std::vector<uint8_t>& coltypes);

}  // namespace qz7::pushdown::py
