// Module codec_qjson: the queryable NDJSON codec (domain qjson, codec id 8) and the
// line splitter the multi-template codec shares.
#include <pybind11/pybind11.h>

#include "codecs/qjson/encoder.h"
#include "codecs/qjson/py_codec.h"
#include "codecs/qjson/py_split.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace qj = qz7::qjson;

QZ7_MODULE(codec_qjson, m) {
  m.doc() = "Queryable NDJSON codec (domain qjson): template segments, typed value columns in row-group blocks.";
  qz7::py::install_error_translators();
  // Registered last, so tried first.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qj::NotSeekable& e) {
      py::object cls = py::module_::import("io").attr("UnsupportedOperation");
      PyErr_SetString(cls.ptr(), e.what());
    }
  });

  // Bound when the module loads: it does not load without them.
  py::module_ core = py::module_::import("qz7_core");
  m.attr("encode_varint") = core.attr("encode_varint");
  m.attr("encode_signed_varint") = core.attr("encode_signed_varint");
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  m.attr("decode_signed_varint") = py::module_::import("codec_osm").attr("decode_signed_varint");
  py::module_ qc = py::module_::import("codec_qcolumnar");
  for (const char* name : {"T_TEXT", "T_INT", "T_DEC", "_block_compress", "_block_decompress", "_col_type",
                           "_encode_zonemap", "_as_float", "_unquote", "_make_pool", "_compress_many",
                           "_stream_lines", "_is_canonical_int"})
    m.attr(name) = qc.attr(name);

  qj::py::bind_split_functions(m);
  qj::py::add_codec_class(m);
}
