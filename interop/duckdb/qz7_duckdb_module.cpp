// Module qz7_duckdb: queryable archives as Arrow tables, their DuckDB column types,
// and their registration on a DuckDB connection.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"
#include "framework/support/memory.h"
#include "interop/arrow/arrow_export.h"
#include "interop/arrow/py_arrow_capsules.h"
#include "interop/duckdb/py_duckdb.h"
#include "readers/common/py_readers.h"

namespace py = pybind11;
namespace dp = qz7::py::duckdb;

QZ7_MODULE(qz7_duckdb, m) {
  m.doc() = "Queryable QZ-7 archives as Arrow tables, with projection and filter pushdown, for DuckDB.";
  qz7::readers::py::install_reader_error_translators();

  // The modules installed beside this one come first on the search path.
  py::object os_path = py::module_::import("os.path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);
  // Required, unguarded: without them the module does not load.
  m.attr("pa") = py::module_::import("pyarrow");
  m.attr("QZ7Reader") = qz7::py::import_name("qz7reader", "QZ7Reader");
  // The most string data one Arrow array of a text column holds (its offsets are
  // 32-bit); past it the column is a chunked array.
  m.attr("_MAX_CHUNK_BYTES") = py::int_(qz7::arrow_export::MAX_STRING_CHUNK);

  // The program's process (qz7-tool): large blocks mapped on their own, so that what an
  // export frees run after run goes back to the system (memory.h).
  qz7::py::def_tune_allocator(m, [] { qz7::map_large_blocks_on_their_own(size_t{128} << 10); });
  qz7::py::arrow::bind_exported_array(m);
  dp::bind_table_stream(m);
  m.def("_runs_of", &dp::runs_of, py::arg("path"), py::arg("keeper") = "batches", py::arg("into") = py::none(),
        py::arg("columns") = py::none(), py::arg("where") = py::none(), py::arg("names") = py::none(),
        py::arg("types") = py::none(),
        "The _TableStream of the request when read_qz7 would not read its table whole within the memory budget "
        "beside what keeper keeps, else None.");
  m.def("_resolve", &dp::resolve, py::arg("col"), py::arg("names"),
        "The column index of a reference: a str is its number (digits, or c and digits) or its position in names, "
        "anything else int(col).");
  m.def("read_qz7", &dp::read_qz7, py::arg("path"), py::arg("columns") = py::none(), py::arg("where") = py::none(),
        py::arg("names") = py::none(), py::arg("types") = py::none(),
        "Decodes a queryable archive into (pyarrow.Table, scan stats), with columns and where pushed down to the "
        "scan.");
  m.def(
      "attach_qz7",
      [](py::handle con, py::handle name, py::handle path, py::handle columns, py::handle where, py::handle names,
         py::handle types) { return dp::attach_qz7(con, name, path, columns, where, names, types); },
      py::arg("con"), py::arg("name"), py::arg("path"), py::arg("columns") = py::none(), py::arg("where") = py::none(),
      py::arg("names") = py::none(), py::arg("types") = py::none(),
      "Registers the archive's table on the DuckDB connection con as name; returns the scan stats.");
  m.def("schema_of", &dp::schema_of, py::arg("path"), py::arg("names") = py::none(),
        "[{name, qz7_type, duckdb_type}] for every column of the archive.");
  qz7::py::def_main(m, &dp::duckdb_main,
                    "The demonstration: qz7-tool qz7_duckdb FILE [SQL] prints the schema and the rows of SQL over the "
                    "table t.",
                    {dp::kUsage});
}
