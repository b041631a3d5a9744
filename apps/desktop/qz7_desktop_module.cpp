// Binding of qz7_desktop: the local web application (a loopback HTTP server, its
// JSON API and its page).
#include <pybind11/pybind11.h>

#include "apps/desktop/desktop_page.h"
#include "apps/desktop/py_desktop.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace dp = qz7::desktop::py;

QZ7_MODULE(qz7_desktop, m) {
  m.doc() = "QZ-7 Desktop: compress dropped files and query archives from a page served on 127.0.0.1.";
  qz7::py::install_error_translators();

  // HERE goes first on the module search path, so the modules installed beside this
  // one (qz7, qz7reader, qz7remote, qz7_page) are the ones the endpoints import.
  py::module_ os_path = py::module_::import("os.path");
  // abspath comes before dirname so that a relative __file__ still yields an absolute folder, and
  // a later change of working directory does not move the search path.
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);

  // The endpoints read this dict at call time. configured_output_folder tests "outdir" for truth,
  // so None and an empty string both lead to ~/QZ7.
  py::dict cfg;
  cfg["key"] = py::none();
  cfg["outdir"] = py::none();
  cfg["dev"] = true;
  m.attr("CFG") = cfg;
  // 2147483648 is 2 GiB. too_large compares with ">", so an upload of exactly that many bytes
  // passes; it reads the attribute on each call, and a negative value refuses every upload.
  m.attr("MAX_UPLOAD") = py::int_(2147483648LL);
  // While this is None, api_progress answers 0 for both figures. api_compress puts its meter here
  // and does not take it away, so the last figures stay readable until the next compression
  // replaces them.
  m.attr("_JOB") = py::none();
  const std::string_view page = qz7::desktop::desktop_page();
  // The length is passed explicitly because a string_view need not end in a NUL.
  m.attr("PAGE") = py::str(page.data(), page.size());

  dp::bind_handler(m);
  m.def("_key_ok", &dp::key_ok, py::arg("headers"),
        "True when the request may use the API: no key is configured, or X-QZ7-Key holds it.");
  m.def("_reader", &dp::open_reader, py::arg("path"),
        "A QZ7Reader on path; FileNotFoundError(path) when path names no regular file.");
  m.def("api_compress", &dp::api_compress, py::arg("body"), py::arg("headers"),
        "Compresses an upload through the verification gate into the output folder: (status, answer).");
  m.def("api_progress", &dp::api_progress,
        "How far the latest compression of an upload is: {\"done\": bytes, \"total\": bytes}.");
  m.def("api_page", &dp::api_page, py::arg("body"), py::arg("headers"),
        "Writes the searchable page of an upload into the output folder: (status, answer).");
  m.def("api_schema", &dp::api_schema, py::arg("params"),
        "The schema of a local (\"path\") or remote (\"url\") queryable archive: (status, answer).");
  m.def("api_query", &dp::api_query, py::arg("body"),
        "A predicate scan of a local or remote queryable archive, from a JSON request body: (status, answer).");
  qz7::py::def_service_main(m, &dp::main,
                    "The command line: qz7-tool qz7_desktop [--port N] [--key K] [--outdir D] [--no-browser].");
  qz7::py::def_tune_allocator(m, &qz7::http::tune_allocator_for_service);
}
