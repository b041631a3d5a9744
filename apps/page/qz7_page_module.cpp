// Binding of qz7_page: the searchable page builder.
#include <pybind11/pybind11.h>

#include "apps/page/page_template.h"
#include "apps/page/py_page.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace qp = qz7::py;

// Exposes the page builder to Python. Loading the module installs the error translators, puts the
// module's folder on sys.path, then attaches SITE, the functions, the command line and TEMPLATE.
// The bindings stay thin: they hand Python objects to the C++ functions and turn C++ structs into
// tuples.
QZ7_MODULE(qz7_page, m) {
  m.doc() = "Searchable page builder: one self-contained HTML page that searches an archive offline.";
  qp::install_error_translators();

  // HERE goes first on the module search path, so the modules installed beside this
  // one (qz7, qz7_bundle) are the ones the page build imports.
  py::module_ os_path = py::module_::import("os.path");
  // abspath comes before dirname: the folder of a bare file name would be empty, and a relative
  // one would go wrong once the process changes directory.
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);

  const std::string_view site = qz7::page::site();
  // The length is passed along because a string_view need not end in a NUL.
  m.attr("SITE") = py::str(site.data(), site.size());

  // A py::handle parameter takes any object, so _is_number(None) reaches the float conversion,
  // whose TypeError becomes False.
  m.def("_is_number", &qp::is_number, py::arg("s"), "True when float(s) succeeds.");
  m.def("_sniff_header", &qp::sniff_header, py::arg("path"), py::arg("delim"),
        "The labels of the first line of a delimited table, or None when it is no header row.");
  m.def("clean", &qp::clean, py::arg("s"), "str(s) with every TAB, CR and LF replaced by one space.");
  m.def(
      "_extract_document",
      [](py::handle src) {
        qp::ExtractedTable t = qp::extract_document(src);
        // release() gives the temporary file up to the Python caller, who owns it from here on.
        return py::make_tuple(t.path.release(), t.cols);
      },
      py::arg("src"), "A PDF or DOCX document as a temporary tab-separated table: (path, column names).");
  m.def(
      "_extract_bundle_documents",
      [](py::handle bundle_path) {
        qp::ExtractedTable t = qp::extract_bundle_documents(bundle_path);
        return py::make_tuple(t.path.release(), t.cols);
      },
      py::arg("bundle_path"), "Every PDF and DOCX document of a bundle as one temporary table: (path, column names).");
  m.def(
      "build",
      [](py::object src, py::object out_html, py::object title, py::object subtitle) {
        return qp::build(src, out_html, title, subtitle);
      },
      py::arg("src"), py::arg("out_html"), py::arg("title") = py::none(), py::arg("subtitle") = py::none(),
      "Writes one self-contained searchable HTML page for src to out_html; returns "
      "{archive_bytes, html_bytes, name, cols}.");
  qz7::py::def_main(m, &qp::main, "The command line: qz7-tool qz7_page INPUT OUTPUT [--title T] [--subtitle S].",
                    {qp::kPageUsage});

  const std::string_view page = qz7::page::page_template();
  m.attr("TEMPLATE") = py::str(page.data(), page.size());
}
