// Module parquet_bridge's functions, between the binding file and the plain C++ parts.
//
// The Arrow library (pyarrow) is loaded inside the functions that need it, never when
// the module loads: the module, load_schema and the CSV form of from_qz7 work without
// it. Module qz7 is loaded with the module; compress and decompress are looked up in
// it at each call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py::parquet {

namespace py = pybind11;

// _read_table(path): the whole Arrow table of a Parquet or ORC file. Loads both
// readers first, on every call; a path whose extension is ".orc" in any case is read
// as ORC, every other one as Parquet. The path names a local file, opened as such: it
// is never taken for a URI or a dataset folder. The reader's errors pass through.
py::object read_table(py::handle path);

// to_qz7(src, out=None, row_group=None, cluster_by=None) -> {"rows", "cols",
// "source_bytes", "qz7", "ratio", "out", "schema_path"}. Renders the table as
// header-less CSV (pyarrow's writer, header off) in a temporary ".parqcsv" file
// (a temporary file of the run in tempfile's folder, support/run_scratch.h
// RunTempFile: exclusive, mode 0600; removed on every path, a request to end the
// process included), has
// qz7.compress encode it as a queryable "qcolumnar" archive at out (preset 9,
// quote-aware cells, row_group passed on, queryable encoding kept), then writes the
// typed sidecar beside it through a temporary file and a rename. out None: src
// without its extension, plus ".qz7". cluster_by (truth-tested) sorts the rows
// stably by those columns, ascending, nulls last; names the table lacks raise
// ValueError "cluster_by columns not in table: [...]" before anything is written. An
// out or sidecar that is src itself raises ValueError before anything is read.
py::dict to_qz7(py::handle src, py::handle out, py::handle row_group, py::handle cluster_by);

// load_schema(qz7_path): the JSON value of the sidecar qz7_path + ".schema.json", or
// None when nothing exists there (an entry that cannot be examined counts as absent).
// Reads at most 1,048,576 characters after newline translation, in strict UTF-8
// (UnicodeDecodeError), parses them with json.loads (a longer document fails to
// parse); an entry that cannot be opened raises the OSError of its errno. Nothing is
// validated or cached.
py::object load_schema(py::handle qz7_path);

// Whether anything exists where the sidecar of qz7_path would be (it is not read).
bool has_sidecar(py::handle qz7_path);

// from_qz7(qz7_path, out=None, as_table=False): an archive that holds no table (a
// log, a JSON document, NDJSON records stored without the queryable layout, ...:
// container::non_table_contents) and has no sidecar is refused, in either form and
// before anything is written, with a ValueError naming what it holds. Otherwise decodes the archive with
// qz7.decompress into out (None: qz7_path + ".csv") and returns that path; with
// as_table (truth-tested), returns the CSV read back as an Arrow table instead, the
// names and types taken from the sidecar, and without out the CSV goes to a temporary
// ".qz7csv" file removed on every path. A sidecar with "header" false (the form
// to_qz7 writes) names the columns and reads null as null, "" as "", NaN as NaN, line
// breaks inside values, and a table without rows as zero rows of its names and types.
// Without a sidecar, a queryable table that records how its cells are read is the
// table qz7_duckdb.read_qz7 builds (typed and filled as a SQL engine reads the CSV),
// named by its recorded header row or c0, c1, ...; any other archive's lines are rows
// of columns named c0, c1, ...
py::object from_qz7(py::handle qz7_path, py::handle out, py::handle as_table);

// _write_parquet(qz7_path, out): the table of from_qz7(qz7_path, as_table=True) as a
// Parquet file at out (pyarrow.parquet's defaults), written a piece at a time and laid
// out by the table alone, so that an archive gives the same bytes at any budget: a
// queryable table without a sidecar a row group of the archive at a time, each one row
// group of the file (qz7_duckdb._TableStream; a MemoryError naming its size and the
// budget when not even its largest group fits); any other table's CSV, decompressed to
// a temporary, 16 MiB at a time, each block's rows one row group, with the types the
// reader infers learnt over the whole file first (a column at a time for a large file).
void write_parquet(py::handle qz7_path, py::handle out);

// _type_from_str(s): the Arrow type of a sidecar's type text ("int64", "date32[day]",
// "timestamp[us, tz=UTC]", "decimal128(38, 9)", ...), or None for a text without a
// mapping. A timestamp keeps its time zone, a decimal its width, precision and
// scale. A text that is not str raises TypeError.
py::object type_from_str(py::handle s);

// main(argv=None): the command line, argv the full vector with the program name first
// (None: sys.argv itself). "to SRC [OUT] [--cluster-by a,b]" and "from QZ7 [CSV]"
// print a summary line and return 0; too few arguments or another command print the
// usage text and return 2. The first "--cluster-by" with a value after it is removed
// from the caller's list. Errors pass through.
int bridge_main(py::handle argv);

// Shared by the parts above.
// A path argument as str: a str, or the str an os.PathLike gives; TypeError otherwise.
py::str path_text(py::handle path);
// a + b for two str.
py::str concat(py::handle a, py::handle b);

}  // namespace qz7::py::parquet
