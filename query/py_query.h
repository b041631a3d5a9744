// The query command and the VCF region extract of module qz7.
//
// Both print through sys.stdout / sys.stderr and end the process, where they must,
// by raising SystemExit; temporary files go on every way out, that request included.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "query/vcf_region.h"

namespace qz7::py {

namespace py = pybind11;

// query(input_path, where=None, eq=None, select=None, limit=50, extract=None,
// backend=B_XZ) -> (rows, stats): predicate and projection pushdown through
// qz7reader.QZ7Reader, bound at every call. Range texts "COL:LO:HI" split at every
// ":", equality texts "COL:VALUE" at the first, the selection "C0,C1,..." at every
// ","; parts are taken as written (ValueError for a wrong number of parts). Prints
// the first `limit` rows (a slice bound) and a truncation line, or writes every
// matching row into a new container at extract, in the form extract_form gives (an
// extract of every column of NDJSON records writes each record whole, as the file
// holds it: the reader's _scan_records); then the statistics line on stderr. An
// extract that is the input or its schema sidecar is refused first
// (refuse_extract_over_source). The rows come a few row groups at a time (the reader's
// _scan_batches) and are printed or written as they come; with keep_rows, every one of
// them is also returned as rows of cells, the same with an extract as without, else
// rows is None and what the call holds does not grow with the rows it matches (the
// command line's way).
// A file the reader refuses, an unknown column or a column index outside
// 0..ncols - 1: "error: ..." on stderr and SystemExit(2).
py::tuple query(py::handle input_path, py::handle where, py::handle eq, py::handle select, py::handle limit,
                py::handle extract, py::handle backend, bool keep_rows = true);

// The region of a "CHR:START-END" text (the whole text matching
// ([^:]+):(\d+)-(\d+)$, \d any decimal digit, one LF allowed at the end); QZ7Error
// "bad region '<region>', expected CHR:START-END" otherwise.
query::Region parse_region(py::handle region);

// extract_vcf_region(input_qz7, region, out_qz7, backend=B_XZ, preset=9) -> the number
// of data lines kept: checks the region, and refuses an out_qz7 that is the input
// (pybridge/io.h refuse_output_over_input), before any file exists; rebuilds the source
// with qz7.decompress into a temporary file, filters it on bytes into a second one
// and compresses that with qz7.compress("vcf", ...).
py::int_ extract_vcf_region(py::handle input_qz7, py::handle region, py::handle out_qz7, py::handle backend,
                            py::handle preset);

}  // namespace qz7::py
