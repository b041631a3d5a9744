// Module qz7_catalog: QZ7Catalog, a set of queryable archives scanned as one table,
// whole files skipped by the bounds of their zone maps.
#include <pybind11/pybind11.h>

#include "framework/pybridge/module.h"
#include "readers/catalog/py_catalog.h"
#include "readers/common/py_readers.h"

namespace py = pybind11;
namespace rp = qz7::readers::py;

QZ7_MODULE(qz7_catalog, m) {
  m.doc() = "Zone-map catalogue: many queryable QZ-7 archives scanned as one table, skipping whole files whose "
            "bounds cannot match.";
  rp::install_reader_error_translators();

  // Bound when the module loads: it does not load without them.
  m.attr("RangeReader") = py::module_::import("qz7_rangereader").attr("RangeReader");
  m.attr("NotQueryable") = py::module_::import("qz7reader").attr("NotQueryable");
  py::module_ qcolumnar = py::module_::import("codec_qcolumnar");
  m.attr("T_INT") = qcolumnar.attr("T_INT");
  m.attr("T_DEC") = qcolumnar.attr("T_DEC");

  m.def("_num", &rp::catalog_num, py::arg("x"),
        "float(x) (a text in double quotes without them), or None when it is no number.");
  rp::bind_catalog(m);
}
