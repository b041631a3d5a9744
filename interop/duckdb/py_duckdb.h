// Module qz7_duckdb's functions, between the binding file and the plain C++ parts.
//
// The module loads pyarrow and qz7reader.QZ7Reader with itself; duckdb is loaded only
// by the demonstration (main). Every error passes through to the caller unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qz7::py::duckdb {

namespace py = pybind11;

// _resolve(col, names): resolve_reference without paths.
py::object resolve(py::handle col, py::handle names);

// The column index of a reference as the readers resolve one (a column by its name, or
// by number: 0, 1, ... and c0, c1, ...): anything but a str is int(col); a str of
// digits its number (the readers' digit rule); else its position in names (the
// refusal of readers::ambiguous_name_message, a ValueError, when names holds it more
// than once; with paths, a key that ends exactly one path names that path, as
// readers::py::name_position says); else c or C and digits that number. ValueError
// "unknown column/field 'x'; available: [...]" for any other str. No range check.
py::object resolve_reference(py::handle col, py::handle names, bool paths);

// The column names of an archive of n columns: list(names) when names is true, else
// "c0" .. "c{n-1}".
py::list column_names(py::handle names, int64_t n);

// The reader of the archive at path that read_qz7 and the exports' names read: the
// in-memory reader (QZ7Reader), or, for an archive larger than a quarter of the budget
// that decides an export's route (readers::py::reads_by_seeking within hard_budget),
// the seek reader (qz7_rangereader.RangeReader), so that a table or a frame made of a
// large archive holds only the blocks its scan decodes, never the archive beside them.
py::object table_reader(py::handle path);

// The names the exports give the n columns of the archive reader (table_reader) reads
// when their caller gives none: a table whose header decision the archive records
// (a queryable table with a "cells" record) names them by its header row, a repeated
// name taking the engine's suffix (a, a_1: readers::engine_column_names); NDJSON
// records by their fields' paths; any other table "c0" .. "c{n-1}". Names leave as
// their bytes decoded as UTF-8 (U+FFFD where they are not).
py::list default_names(py::handle reader, int64_t n);

// read_qz7(path, columns=None, where=None, names=None, types=None) -> (table, stats).
// Opens the archive with table_reader; names (truth-tested) or default_names name the
// columns; columns and the keys of where are resolved with resolve_reference (paths
// for NDJSON records named by default), and an index outside 0..n-1 is a ValueError
// before the scan. The scan runs in C++ without the interpreter lock on the reader's
// streams (the seek reader's blocks read from the file as it needs them), with the
// reader's decode workers; its
// cells become int64, float64 or UTF-8 string arrays, an empty cell null, as a SQL
// engine reading the CSV types and fills a column (types[name] when non-empty, else
// "int" -> int64, "dec" and a table's "text" -> as the column's cells read over the
// whole file (arrow_export::engine_type: int64, float64, or string when a cell keeps
// text a number loses, such as a leading zero, or when no cell holds a value), others
// -> string), handed to pyarrow without a copy through the Arrow C data interface, one
// array per column unless a text column passes the module's _MAX_CHUNK_BYTES of data
// (then a chunked array). A name given twice keeps its first place and the last
// array. stats is the scan's ScanStats (of the filtered scan alone).
py::tuple read_qz7(py::handle path, py::handle columns, py::handle where, py::handle names, py::handle types);

// Defines on m the module-private class _TableStream(path, columns=None, where=None,
// names=None, types=None): the table read_qz7 makes of the same request, made a run of
// row groups at a time (interop/duckdb/table_stream.h) for exports larger than the
// memory budget: _route(keeper, into=None) says whether read_qz7 reads it whole within
// the budget ("whole") or the runs do ("runs"), or refuses with a MemoryError naming
// the table's size and the budget (keeper "groups": "runs" of one row group each at
// any budget, or that refusal); __arrow_c_stream__ hands out a new pass over its
// record batches; _stats() the scan statistics of the last pass that ended. The
// archive is opened with qz7_rangereader.RangeReader.
void bind_table_stream(py::module_& m);

// _runs_of(path, keeper="batches", into=None, columns=None, where=None, names=None,
// types=None): the _TableStream of the request when read_qz7 would not read its table
// whole within the memory budget beside what keeper keeps, else None (also when the
// request fails: read_qz7 then meets the failure and raises it as ever); the
// MemoryError of _route when not even a run fits.
py::object runs_of(py::handle path, py::handle keeper, py::handle into, py::handle columns, py::handle where,
                   py::handle names, py::handle types);

// schema_of(path, names=None): [{"name", "qz7_type", "duckdb_type"}] per column (named
// as read_qz7 names them), from the schema of the archive's table_reader (its checks and
// errors); the DuckDB type is that of the column read_qz7 builds by default, so the
// columns whose cells decide it ("dec", and a table's "text") are decoded to tell (a run
// of row groups at a time when read_qz7 would not read them whole within the memory
// budget). A names list shorter than the columns raises IndexError.
py::list schema_of(py::handle path, py::handle names);

// attach_qz7(con, name, path, columns=None, where=None, names=None, types=None):
// read_qz7 of the archive registered on con as the view name through
// con.register(name, table); returns the scan's stats. A table that read_qz7 would not
// read whole within the memory budget is registered as its _TableStream (an object of
// the Arrow stream interface, whose record batches every query reads anew, a run of row
// groups each); the stats are then those known before a scan.
py::object attach_qz7(py::handle con, py::handle name, py::handle path, py::handle columns, py::handle where,
                      py::handle names, py::handle types);

// The demonstration's usage line.
extern const std::string_view kUsage;

// main(argv=None): the demonstration. argv the arguments after the program name (None:
// sys.argv[1:]): FILE [SQL]. Prints "schema: " and the JSON of schema_of (indent 0),
// registers the archive as t on a new in-memory DuckDB connection and prints the rows
// of SQL (default "SELECT count(*) FROM t"); returns 0. Without FILE, the usage line on
// stdout and 2.
int duckdb_main(py::handle argv);

}  // namespace qz7::py::duckdb
