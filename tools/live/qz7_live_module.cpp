// Binding of qz7_live: lines of standard input sealed into an appendable table in
// batches, each queryable as soon as it is sealed.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "tools/live/py_live.h"

namespace py = pybind11;
namespace lp = qz7::live::py;

QZ7_MODULE(qz7_live, m) {
  m.doc() = "Live ingestion: the lines of standard input sealed into an appendable table in batches.";
  qz7::py::install_error_translators();

  // HERE goes first on the module search path, so the table module installed beside
  // this one is the one run() uses.
  py::module_ os_path = py::module_::import("os.path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);

  m.def("run", &lp::run, py::arg("table_dir"), py::arg("batch_lines") = 50000, py::arg("batch_secs") = 30.0,
        py::arg("row_group") = py::none(), py::arg("quiet") = false,
        "Seals the lines of standard input into the table at table_dir, in batches of batch_lines lines or\n"
        "batch_secs seconds, the rest at the end of the input or on Ctrl-C; returns the table.");
  qz7::py::def_main(m, &lp::main,
                    "The command line: qz7-tool qz7_live TABLE_DIR [--batch-lines N] [--batch-secs S] "
                    "[--row-group N].");
}
