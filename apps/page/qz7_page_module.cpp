// Binding of qz7_page: the searchable page builder's module constants.
#include <pybind11/pybind11.h>

#include "page_template.h"

namespace py = pybind11;

PYBIND11_MODULE(qz7_page, m) {
  m.doc() = "Searchable page builder: one self-contained HTML page that searches an archive offline.";

  // HERE goes first on the module search path, so the modules installed beside this
  // one (qz7, qz7_bundle) are the ones the page build imports.
  py::module_ os_path = py::module_::import("os.path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  py::module_::import("sys").attr("path").attr("insert")(0, here);

  const std::string_view site = qz7::page::site();
  m.attr("SITE") = py::str(site.data(), site.size());
  const std::string_view page = qz7::page::page_template();
  m.attr("TEMPLATE") = py::str(page.data(), page.size());
}
