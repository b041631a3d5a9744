#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "tables/bundle/py_bundle.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_bundle");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object p = sub.attr("add_parser")("create");
  p.attr("add_argument")("out");
  p.attr("add_argument")("inputs", "nargs"_a = "+");
  p = sub.attr("add_parser")("list");
  p.attr("add_argument")("bundle");
  p = sub.attr("add_parser")("extract");
  p.attr("add_argument")("bundle");
  p.attr("add_argument")("entry", "nargs"_a = "?");
  p.attr("add_argument")("-C", "--outdir", "default"_a = ".");
  p = sub.attr("add_parser")("verify");
  p.attr("add_argument")("bundle");
  return parser;
}

}  // namespace

py::object main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  const std::string cmd = text_of(args.attr("cmd"));
  if (cmd == "create") {
    create(args.attr("out"), args.attr("inputs"), py::bool_(false));
  } else if (cmd == "list") {
    py::str line("{:<40} {:>12,} -> {:>10,} B  {}");
    for (py::handle e : list_entries(args.attr("bundle")))
      print_out(text_of(line.format(e["name"], e["size"], e["qz7_bytes"], e["codec"])));
  } else if (cmd == "extract") {
    extract(args.attr("bundle"), args.attr("outdir"), args.attr("entry"), py::bool_(false));
  } else if (cmd == "verify") {
    py::tuple result = verify(args.attr("bundle"));
    print_out("OK: " + text_of(result[1]));
    PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
    throw py::error_already_set();
  }
  return py::none();
}

}  // namespace qz7::py
