// Module codec_qjson2: the multi-template NDJSON codec (domain qjson2, codec id 11),
// built on the queryable NDJSON codec.
#include <pybind11/pybind11.h>

#include "codecs/qjson2/layout.h"
#include "codecs/qjson2/py_codec.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace qj2 = qz7::qjson2;

QZ7_MODULE(codec_qjson2, m) {
  m.doc() = "Multi-template NDJSON codec (domain qjson2): one queryable sub-encoding per frequent template.";
  qz7::py::install_error_translators();

  // Bound when the module loads: it does not load without them.
  py::module_ qjson = py::module_::import("codec_qjson");
  m.attr("QueryableJSON") = qjson.attr("QueryableJSON");
  m.attr("split_line") = qjson.attr("split_line");
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  m.attr("_MAX_TEMPLATES") = py::int_(qj2::MAX_TEMPLATES);
  m.attr("_MIN_ROWS") = py::int_(qj2::MIN_ROWS);

  qj2::py::add_codec_class(m);
}
