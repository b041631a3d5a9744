// Extraction of rows into a new container: the rows of a query, of an SQL scan or of
// a table scan written out and compressed by a queryable codec, so the extract passes
// the verification gate, carries its own integrity trailer and answers queries in
// place. Callers print their own confirmation line.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// _extract_rows(out_path, header, rows, backend=B_XZ, preset=9, source=None,
// quiet=False, records=False): writes the rows (an iterable of rows, each an iterable
// of cells) into a staging file (a temporary file of the run, support/run_scratch.h
// RunTempFile, in tempfile's folder) and
// compresses it to out_path with keep_queryable, the given preset and backend;
// compress's report is the only output, and quiet leaves it out (as compress's quiet:
// the same archive, only a refusal of the gate is printed). The staging file is removed on every way out, the verification gate's
// SystemExit and a failing row included (an OS error of the removal is ignored);
// out_path is only ever written by compress.
//
// source is the reader the rows come from (its kind, _meta and _streams are read), or
// None for rows of values. With records, each row is one record whole (its one cell,
// as the reader's _scan_records gives it), written as it is and ended by a line feed:
//  - of a table whose cells are CSV fields (extracts_records), under the table's
//    header record (the reader's _header_record) when it has one, compressed by the
//    queryable columnar codec in the table's own dialect (delimiter, quote rule), so
//    the extract decodes to the file's header and the matching records byte for byte;
//  - of an NDJSON archive, as below.
// Otherwise:
//  - a table: CSV records, CR LF line ends (query/csv_records.h), compressed by the
//    queryable columnar codec with delimiter ",". The header (a list of names) is the
//    first record when it is not empty, and the archive's header row then; an empty
//    header writes no names line, and every record is data. Cells are written as CSV
//    fields of their values, or, from a table whose cells are stored as their text (a
//    layout without the cell record), as the fields they are.
//  - an NDJSON archive: one JSON record a line, compressed by the queryable NDJSON
//    codec. With records, each row is one record whole (its one cell, as the reader's
//    _scan_records gives it), written as it is. Otherwise a row that holds the values
//    of the archive's stored columns in their order and no other is the record the
//    template writes; any other row is the object of the fields it holds, named by the
//    header (their paths, nested as query/json_records.h append_json_object nests
//    them). No names line.
// A cell is None (an empty field), a str or anything else (its str()). A str whose
// characters are all at most U+00FF is written as its Latin-1 bytes, so cells of the
// readers (one character per source byte) are written as the source bytes; any other
// str as UTF-8 (surrogate escapes give back their bytes). REQUIRES: the GIL.
void extract_rows(py::handle out_path, py::handle header, py::handle rows, py::handle backend, py::handle preset,
                  py::handle source, py::handle quiet, bool records = false);

// Refuses an extract at out_path that would be written over what it is taken from: the
// archive at path, or the schema sidecar beside it that names its columns (ValueError,
// pybridge/io.h refuse_output_over_input). Called before anything is read or written.
void refuse_extract_over_source(py::handle path, py::handle out_path);

// How every front end (qz7 query, qz7 sql) writes the rows of an extract from the
// archive at path, read by reader.
struct ExtractForm {
  // Each row is one record whole, as the file holds it (extract_rows with records).
  bool records = false;
  // Otherwise the names of the archive's columns, as the reader holds names: those of
  // its schema sidecar where one names the columns of a table without a header row,
  // else the reader's (None or empty: the table has none, and the extract has no names
  // line either).
  py::object names = py::none();
};

// The form of an extract of every column (every_column) or of some: whole records for
// every column of NDJSON records, or of a table whose cells are read as CSV fields
// unless a schema sidecar names its columns (its records hold no names); otherwise
// rows of cells under the archive's names. The archive's sidecar and its names are
// those qz7_sql reads (_whole_records, _column_names), so that a statement and a query
// extract alike.
ExtractForm extract_form(py::handle path, py::handle reader, bool every_column);

// The rows of first (a list of rows), then those of each list batches gives, as one
// iterable taken as it goes (for extract_rows: a scan's rows a few row groups at a time).
py::object rows_of_batches(py::handle first, py::handle batches);

}  // namespace qz7::py
