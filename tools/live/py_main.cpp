// The program entry: qz7-tool qz7_live TABLE_DIR [--batch-lines N] [--batch-secs S] [--row-group N].
#include "framework/pybridge/io.h"
#include "tools/live/py_live.h"

namespace qz7::live::py {

using namespace pybind11::literals;

py::object main(py::handle argv) {
  py::module_ builtins = py::module_::import("builtins");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_live");
  parser.attr("add_argument")("table_dir");
  // These defaults repeat the ones in the module's binding of run; main passes all three options
  // explicitly, so a default changed only there would not reach the command line.
  parser.attr("add_argument")("--batch-lines", "type"_a = builtins.attr("int"), "default"_a = 50000);
  parser.attr("add_argument")("--batch-secs", "type"_a = builtins.attr("float"), "default"_a = 30.0);
  parser.attr("add_argument")("--row-group", "type"_a = builtins.attr("int"), "default"_a = py::none());
  // A bad option or a missing table_dir raises SystemExit here, before any table is opened or
  // input read.
  py::object args = parser.attr("parse_args")(qz7::py::cli_args(argv));
  // Called through the Python module, so a run replaced there is the one used; quiet is left at
  // False, so progress and summary are printed.
  py::module_::import("qz7_live").attr("run")(args.attr("table_dir"), args.attr("batch_lines"),
                                              args.attr("batch_secs"), args.attr("row_group"));
  return py::none();
}

}  // namespace qz7::live::py
