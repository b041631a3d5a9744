// Module delta_qz7: the active data files of a Delta Lake table tiered into verified
// archives beside them, each recorded in the table's hash-chained ledger, and
// rehydrated offline at the sizes the log records.
#include <pybind11/pybind11.h>

#include "coldtier/delta/py_delta.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace dq = qz7::py::delta;

QZ7_MODULE(delta_qz7, m) {
  m.doc() = "QZ-7 Delta Lake tiering: active data files to verified archives with a record-chain ledger, and back.";
  qz7::py::install_error_translators();
  // Required at load; the reader library is looked up at each call, Arrow by the functions that use it.
  m.attr("parquet_bridge") = py::module_::import("parquet_bridge");

  m.attr("QZ7_SUFFIX") = dq::kSuffix;
  m.attr("LEDGER_NAME") = dq::kLedgerName;
  m.def("_ledger_path", &dq::ledger_path, py::arg("table_path"), "The table's ledger file (absolute, normalised).");
  m.def("_append_ledger", &dq::append_ledger, py::arg("table_path"), py::arg("recs"),
        "Appends one chained line per record to the table's ledger.");
  m.def("active_data_files", &dq::active_data_files, py::arg("table_path"),
        "The absolute paths of the data files of the table's current version.");
  m.def("_active_from_log", &dq::active_from_log, py::arg("table_path"),
        "The active data files from the table's JSON commit files alone.");
  m.def("_sha256_file", &dq::sha256_file, py::arg("path"), "The SHA-256 of a file in lower-case hex.");
  py::object print = py::module_::import("builtins").attr("print");
  m.def("tier_table", &dq::tier_table, py::arg("table_path"), py::kw_only(), py::arg("delete_original") = false,
        py::arg("dry_run") = false, py::arg("row_group") = py::none(), py::arg("log") = print,
        "Tiers every active data file of the table into a verified archive; returns the run's records.");
  m.def("rehydrate", &dq::rehydrate, py::arg("table_path"), py::arg("log") = print,
        "Writes every cold active data file again as Parquet at its recorded size; returns the count.");
  qz7::py::def_main(m, &dq::run_main, "The delta-qz7 command line: tier, rehydrate or list a table's active files.");
}
