// Module qz7reader: the in-memory reader of queryable containers (QZ7Reader), the
// NotQueryable error both readers raise, and a program entry printing a schema.
//
// Load order: NotQueryable is defined before anything is imported, because qz7
// imports this module while it loads and binds NotQueryable from it (when this
// module is the one loading, qz7 meets it half loaded, with the class in place).
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/module.h"
#include "readers/common/py_readers.h"
#include "readers/memory/py_file_schema.h"
#include "readers/memory/py_memory_reader.h"

namespace py = pybind11;
namespace rp = qz7::readers::py;

QZ7_MODULE(qz7reader, m) {
  m.doc() = "In-memory reader of queryable QZ-7 containers (qcolumnar, qjson).";
  PyObject* not_queryable =
      PyErr_NewExceptionWithDoc("qz7reader.NotQueryable", rp::NOT_QUERYABLE_DOC, PyExc_Exception, nullptr);
  if (!not_queryable) throw py::error_already_set();
  m.attr("NotQueryable") = py::reinterpret_steal<py::object>(not_queryable);
  rp::install_reader_error_translators();

  // Bound when the module loads: it does not load without them.
  py::module_ qz7 = py::module_::import("qz7");
  m.attr("unpack") = qz7.attr("unpack");
  m.attr("MAGIC") = qz7.attr("MAGIC");
  m.attr("CODEC_ID") = qz7.attr("CODEC_ID");
  py::module_ qcolumnar = py::module_::import("codec_qcolumnar");
  for (const char* name : {"QueryableColumnar", "T_TEXT", "T_INT", "T_DEC"}) m.attr(name) = qcolumnar.attr(name);
  m.attr("QueryableJSON") = py::module_::import("codec_qjson").attr("QueryableJSON");

  rp::bind_scan_batches(m);
  rp::bind_memory_reader(m);
  m.def("_schema_of_file", &rp::schema_of_file, py::arg("path"),
        "QZ7Reader(path).schema, read without the column blocks.");
  m.def("_unchecked_parts", &rp::unchecked_parts_of_file, py::arg("path"),
        "The column blocks and streams of a queryable file that carry no checksum.");
  qz7::py::def_main(m, &rp::reader_main,
                    "Prints the schema of the file named by the first argument (sys.argv[1:] when argv is None).",
                    {rp::kReaderUsage});
}
