// The iceberg_front command line: serve a folder of archives, or tier one.
#include <string>

#include "coldtier/iceberg/py_iceberg.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stop_signals.h"
#include "framework/pybridge/text.h"

namespace qz7::py::iceberg {

using namespace pybind11::literals;

namespace {

py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "iceberg_front",
      "description"_a = "QZ-7 cold-tier gateway: store Parquet 2-7x smaller as QZ-7, serve it on read.");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object builtins_int = py::module_::import("builtins").attr("int");
  py::object p = sub.attr("add_parser")("serve", "help"_a = "run the HTTP gateway over a directory of *.parquet.qz7 files");
  p.attr("add_argument")("root");
  p.attr("add_argument")("--host", "default"_a = "127.0.0.1");
  p.attr("add_argument")("--port", "type"_a = builtins_int, "default"_a = 8088);
  p.attr("add_argument")("--cache", "default"_a = py::none());
  p.attr("add_argument")("--max-cache-mb", "type"_a = builtins_int, "default"_a = 2048);
  add_memory_budget_option(p);
  p = sub.attr("add_parser")("tier", "help"_a = "cold-tier every *.parquet under a directory to *.parquet.qz7");
  p.attr("add_argument")("root");
  p.attr("add_argument")("--row-group", "type"_a = builtins_int, "default"_a = py::none());
  return parser;
}

bool loopback(py::handle host) {
  if (py::str(host).equal(py::str("localhost"))) return true;
  try {
    return py::bool_(py::module_::import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

void serve(py::module_& m, py::handle args) {
  qz7::http::ServingHold hold;
  // SIGTERM and SIGHUP end the service through its stop, as Ctrl-C does, and then the
  // process (status 143, 129), so that no staged file of the disk cache stays.
  StopSignalsEndWork stops;
  py::object gateway = m.attr("ColdTierGateway")(args.attr("root"), "host"_a = args.attr("host"),
                                                   "port"_a = args.attr("port"), "cache_dir"_a = args.attr("cache"),
                                                   "max_cache_mb"_a = args.attr("max_cache_mb"));
  py::object url = gateway.attr("start")();
  // From here on an interrupt (Ctrl-C) stops the service, also one that arrives while
  // the banner is printed.
  bool interrupted = false;
  try {
    if (!loopback(args.attr("host")))
      print_err("warning: serving " + text_of(args.attr("root")) + " on " + text_of(args.attr("host")) +
                " without authentication");
    print_out("QZ-7 cold-tier gateway serving " + text_of(args.attr("root")) + " at " + text_of(url));
    print_out("  e.g.  DuckDB:  SELECT * FROM '" + text_of(url) + "/<name>.parquet';   (cache: " +
              text_of(gateway.attr("cache_dir")) + ")");
    interrupted = hold.wait();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) {
      gateway.attr("stop")();
      throw;
    }
    interrupted = true;
  }
  gateway.attr("stop")();
  if (interrupted) print_out("\nstopped");
}

}  // namespace

void run_main(py::module_& m, py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  const std::string cmd = text_of(args.attr("cmd"));
  // Served or tiered, a folder that is not there is a mistyped path: refused before
  // anything is bound or written.
  require_folder(args.attr("root"));
  if (cmd == "serve") {
    apply_memory_budget(args);
    serve(m, args);
  } else {
    py::dict s = tier_dir(args.attr("root"), args.attr("row_group"));
    print_out(text_of(py::str("tiered {} file(s): {:,} -> {:,} B = {}x smaller")
                          .format(s["files"], s["parquet_bytes"], s["qz7_bytes"], s["ratio"])));
  }
}

}  // namespace qz7::py::iceberg
