// The program entry: qz7-tool qz7_desktop [--port N] [--key K] [--outdir D] [--no-browser].
#include <chrono>
#include <string>

#include "apps/desktop/py_desktop.h"
#include "apps/desktop/upload_runs.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stop_signals.h"
#include "framework/pybridge/text.h"

namespace qz7::desktop::py {

namespace qp = qz7::py;
using namespace pybind11::literals;

namespace {

// The variable a key comes from when --key is not given; an empty value is no key.
constexpr const char* kKeyVariable = "QZ7_DESKTOP_KEY";
// How long a stop waits for the uploads it calls off to unwind.
constexpr std::chrono::seconds kUploadsPatience{10};

py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_desktop");
  parser.attr("add_argument")("--port", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 8181);
  parser.attr("add_argument")("--key", "default"_a = py::none(), "help"_a = "require this key on every API call");
  parser.attr("add_argument")("--outdir", "default"_a = py::none(),
                              "help"_a = "where .qz7 files are written (default ~/QZ7)");
  parser.attr("add_argument")("--no-browser", "action"_a = "store_true");
  return parser;
}

}  // namespace

py::object main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(qp::cli_args(argv));
  py::object key = args.attr("key");
  if (key.is_none()) {
    py::object from_env = py::module_::import("os").attr("environ").attr("get")(kKeyVariable);
    if (PyObject_IsTrue(from_env.ptr()) == 1) key = from_env;
  }
  const bool dev = PyObject_IsTrue(key.ptr()) != 1;
  py::module_ desktop = desktop_module();
  py::object cfg = desktop.attr("CFG");
  cfg["key"] = key;
  cfg["outdir"] = args.attr("outdir");
  cfg["dev"] = dev;

  // What uploads of a program killed outright left in the output folder goes first.
  remove_uploads_left();
  start_uploads();
  http::ServingHold hold;
  // SIGTERM and SIGHUP end the program through its stop, as Ctrl-C does, and then the
  // process (status 143, 129), so that no upload leaves its run folder behind.
  qp::StopSignalsEndWork stops;
  // The services' frame: request heads are read before a thread is taken, with
  // deadlines and per-address bounds, so slow or idle connections hold no thread.
  http::FrameOptions options;
  options.module = "qz7_desktop";
  py::object server = http::bind_server(py::str("127.0.0.1"), args.attr("port"), desktop.attr("Handler"), options);
  const std::string url = "http://127.0.0.1:" + qp::text_of(server.attr("server_address")[py::int_(1)]);
  py::print(qp::utf8_str("QZ-7 Desktop at " + url + "  (auth=" + (dev ? "dev/none" : "key") + ")"),
            "flush"_a = true);
  if (!PyObject_IsTrue(args.attr("no_browser").ptr())) {
    py::object timer = py::module_::import("threading")
                           .attr("Timer")(0.4, py::module_::import("webbrowser").attr("open"),
                                          py::make_tuple(qp::utf8_str(url)));
    timer.attr("daemon") = true;
    timer.attr("start")();
  }
  http::serve_in_background(server);
  // The uploads under way are called off once the service no longer takes requests;
  // what they made goes with them.
  const auto stop = [&] {
    http::stop_server(server);
    py::gil_scoped_release nogil;
    stop_uploads(kUploadsPatience);
  };
  bool interrupted = false;
  try {
    interrupted = hold.wait();
  } catch (py::error_already_set&) {
    stop();
    throw;
  }
  stop();
  // An interrupt ends the program as it came.
  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  return py::none();
}

}  // namespace qz7::desktop::py
