// Module qz7_arrow: queryable archives to Arrow tables, pandas and Polars dataframes,
// record batches, Arrow IPC stream files and Feather files.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"
#include "framework/support/memory.h"
#include "interop/arrow/py_bridge.h"

namespace py = pybind11;
namespace ap = qz7::py::arrow;

QZ7_MODULE(qz7_arrow, m) {
  m.doc() = "Bridge of queryable QZ-7 archives to the Arrow ecosystem: tables, dataframes, batches, IPC and Feather.";
  qz7::py::install_error_translators();

  // The modules installed beside this one come first on the search path.
  py::object os_path = py::module_::import("os.path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);
  // Required: qz7_duckdb (and with it pyarrow) loads with this module.
  m.attr("read_qz7") = qz7::py::import_name("qz7_duckdb", "read_qz7");
  m.attr("schema_of") = qz7::py::import_name("qz7_duckdb", "schema_of");

  py::list all;
  for (const char* name : {"to_arrow", "to_pandas", "to_polars", "write_ipc", "write_feather", "batches", "schema_of"})
    all.append(name);
  m.attr("__all__") = all;

  // The program's process (qz7-tool): large blocks mapped on their own, so that what an
  // export frees run after run goes back to the system (memory.h).
  qz7::py::def_tune_allocator(m, [] { qz7::map_large_blocks_on_their_own(size_t{128} << 10); });
  ap::bind_batches(m);
  m.def("to_arrow", &ap::to_arrow, py::arg("path"), py::arg("columns") = py::none(), py::arg("where") = py::none(),
        py::arg("names") = py::none(), py::arg("types") = py::none(), py::arg("with_stats") = false,
        "The archive's Arrow table, or (table, stats) with with_stats.");
  m.def("to_pandas", &ap::to_pandas, py::arg("path"), "The archive as a pandas DataFrame (read options by keyword).");
  m.def("to_polars", &ap::to_polars, py::arg("path"), "The archive as a Polars DataFrame (read options by keyword).");
  m.def("batches", &ap::batches, py::arg("path"), py::arg("max_chunksize") = 65536,
        "An iterator of the archive's record batches of at most max_chunksize rows, decoded at the first next().");
  m.def("write_ipc", &ap::write_ipc, py::arg("path"), py::arg("out_path"),
        "Writes the archive's table as an Arrow IPC stream file; returns its size in bytes.");
  m.def("write_feather", &ap::write_feather, py::arg("path"), py::arg("out_path"),
        "Writes the archive's table as a Feather file; returns its size in bytes.");
  qz7::py::def_main(m, &ap::arrow_main,
                    "The command line: qz7-tool qz7_arrow QZ7 [--to ipc|feather|pandas|polars] [--out OUT] [--columns "
                    "...].");
}
