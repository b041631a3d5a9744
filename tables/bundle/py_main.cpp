#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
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
  py::object parser = build_parser();
  py::tuple known = parser.attr("parse_known_args")(cli_args(argv));
  py::object args = known[0];
  py::list extra = known[1];
  // "-C DIR" between the bundle and the entry name leaves the name over: it is the entry.
  if (extra.size() == 1 && text_of(args.attr("cmd")) == "extract" && args.attr("entry").is_none() &&
      !text_of(extra[0]).starts_with("-")) {
    args.attr("entry") = extra[0];
    extra = py::list();
  }
  if (extra.size()) parser.attr("error")("unrecognized arguments: " + text_of(py::str(" ").attr("join")(extra)));
  const std::string cmd = text_of(args.attr("cmd"));
  // A bundle read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy
  // read at the offsets its directory gives.
  StreamInputs streams;
  if (cmd != "create") args.attr("bundle") = streams.once(args.attr("bundle"));
  if (cmd == "create") {
    const ReportsAside reports({args.attr("out")});  // a bundle written to a pipe goes there alone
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
