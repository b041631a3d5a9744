// Module parquet_bridge: Parquet and ORC files to queryable archives with a schema
// sidecar, and back to value-exact CSV or typed Arrow tables.
#include <pybind11/pybind11.h>

#include <string>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "interop/parquet/bridge_text.h"
#include "py_bridge.h"

namespace py = pybind11;
namespace pb = qz7::py::parquet;

QZ7_MODULE(parquet_bridge, m) {
  m.doc() = std::string(qz7::parquet::kUsage);
  qz7::py::install_error_translators();
  // Required: the module does not load without qz7. The Arrow library is loaded only
  // by the functions that use it.
  m.attr("qz7") = py::module_::import("qz7");

  m.def("_read_table", &pb::read_table, py::arg("path"), "The Arrow table of a Parquet or ORC file (.orc: ORC).");
  m.def("to_qz7", &pb::to_qz7, py::arg("src"), py::arg("out") = py::none(), py::arg("row_group") = py::none(),
        py::arg("cluster_by") = py::none(),
        "Converts a Parquet or ORC file into a queryable qcolumnar archive with a schema sidecar; returns "
        "{rows, cols, source_bytes, qz7, ratio, out, schema_path}.");
  m.def("load_schema", &pb::load_schema, py::arg("qz7_path"),
        "The parsed schema sidecar (qz7_path + '.schema.json'), or None when there is none.");
  m.def("from_qz7", &pb::from_qz7, py::arg("qz7_path"), py::arg("out") = py::none(), py::arg("as_table") = false,
        "Decodes an archive to its CSV (returns the path) or, with as_table, to a typed Arrow table.");
  m.def("_write_parquet", &pb::write_parquet, py::arg("qz7_path"), py::arg("out"),
        "Writes the table of from_qz7(qz7_path, as_table=True) as a Parquet file at out, a run of row groups at a "
        "time when it would not be read whole within the memory budget.");
  m.def("_type_from_str", &pb::type_from_str, py::arg("s"),
        "The Arrow type of a sidecar type text, or None when it has no mapping.");
  qz7::py::def_main(m, &pb::bridge_main,
                    "The command line: argv with the program name first (None: sys.argv); returns the exit status.",
                    {qz7::parquet::kUsage, true});
}
