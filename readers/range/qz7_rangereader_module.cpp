// Module qz7_rangereader: the seek reader of queryable containers on a local file.
#include <pybind11/pybind11.h>

#include "framework/pybridge/module.h"
#include "readers/common/py_readers.h"
#include "readers/range/py_range_reader.h"

namespace py = pybind11;
namespace rp = qz7::readers::py;

QZ7_MODULE(qz7_rangereader, m) {
  m.doc() = "Seek reader of queryable QZ-7 containers: reads only the directory, the small streams and the blocks "
            "a query touches.";
  rp::install_reader_error_translators();

  // Bound when the module loads, in this order: it does not load without them.
  m.attr("os") = py::module_::import("os");
  py::module_ qz7 = py::module_::import("qz7");
  for (const char* name : {"MAGIC", "CODEC_ID", "_backend_decompress"}) m.attr(name) = qz7.attr(name);
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  m.attr("QueryableColumnar") = py::module_::import("codec_qcolumnar").attr("QueryableColumnar");
  m.attr("QueryableJSON") = py::module_::import("codec_qjson").attr("QueryableJSON");
  m.attr("NotQueryable") = py::module_::import("qz7reader").attr("NotQueryable");

  m.def("_read_uvarint", &rp::read_uvarint, py::arg("f"),
        "An unsigned varint of any length read from a binary file through f.read(1).");
  rp::bind_scan_batches(m);
  rp::bind_range_reader(m);
}
