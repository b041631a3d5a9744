// Extraction of rows into a new container: the rows of a query, of an SQL scan or of
// a table scan written as CSV and compressed by the queryable columnar codec, so the
// extract passes the verification gate, carries its own integrity trailer and answers
// queries in place. Callers print their own confirmation line.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "query/csv_records.h"

namespace qz7::py {

namespace py = pybind11;

// Writes the records after the header into the staging file.
using RowWriter = std::function<void(query::CsvFile& staging)>;

// The common path of every extract: makes a staging file (a unique name ending in
// ".csv", mode 0600, in the folder tempfile.mkstemp uses), writes header as its first record (always, also when no row follows),
// lets write_rows add the rows, then calls qz7.compress("qcolumnar", staging,
// out_path, preset, delimiter ",", quote_aware True, backend, keep_queryable True),
// looked up at call time; its report is the only output. The staging file is removed
// on every way out, the verification gate's SystemExit and a failing write_rows
// included (an OS error of the removal is ignored); out_path is only ever written by
// compress. The header's cells are converted as extract_rows converts cells.
// REQUIRES: the GIL.
void extract_records(py::handle out_path, py::handle header, const RowWriter& write_rows, py::handle backend,
                     py::handle preset);

// _extract_rows(out_path, header, rows, backend=B_XZ, preset=9): extract_records with
// the rows of an iterable, each an iterable of cells, written as they are iterated.
// A cell is None (an empty field), a str or anything else (its str()). A str whose
// characters are all at most U+00FF is written as its Latin-1 bytes, so cells of the
// readers (one character per source byte) are written as the source bytes; any other
// str as UTF-8 (surrogate escapes give back their bytes).
void extract_rows(py::handle out_path, py::handle header, py::handle rows, py::handle backend, py::handle preset);

}  // namespace qz7::py
