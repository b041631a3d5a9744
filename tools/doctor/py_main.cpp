// The savings scan's command line: qz7-tool qz7_doctor scan DIR [--sample-mb N]
// [--max-files N] [--rate-storage R] [--report FILE].
#include <string>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "tools/common/py_error_names.h"
#include "tools/doctor/py_doctor.h"

namespace qz7::py::doctor {

using namespace pybind11::literals;

namespace {

py::object build_parser() {
  py::object builtins = py::module_::import("builtins");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_doctor");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object scan = sub.attr("add_parser")("scan");
  scan.attr("add_argument")("path");
  scan.attr("add_argument")("--sample-mb", "type"_a = builtins.attr("int"), "default"_a = 8);
  scan.attr("add_argument")("--max-files", "type"_a = builtins.attr("int"), "default"_a = 200);
  scan.attr("add_argument")("--rate-storage", "type"_a = builtins.attr("float"), "default"_a = 0.023,
                            "help"_a = "$/GB-month (default 0.023 = standard S3 storage price)");
  scan.attr("add_argument")("--report", "default"_a = py::none(), "help"_a = "write a self-contained HTML report here");
  return parser;
}

}  // namespace

py::object main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  // A folder that is not there would scan as an empty one: a mistyped path is an error.
  require_folder(args.attr("path"));
  const ReportsAside reports({args.attr("report")});  // an HTML report written to a pipe goes there alone
  try {
    py::module_::import("qz7_doctor")
        .attr("scan")(args.attr("path"), args.attr("sample_mb"), args.attr("max_files"), args.attr("rate_storage"),
                      args.attr("report"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    print_traceback_when_debugging(e);
    print_err("error: " + failure_text(e));
    return py::int_(1);
  }
  return py::none();
}

}  // namespace qz7::py::doctor
