// Module codec_qcolumnar: the queryable columnar codec (domain qcolumnar, codec id 7)
// and the block, typing, bloom and pool functions the queryable NDJSON codec shares.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "codecs/qcolumnar/bloom.h"
#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/py_blocks.h"
#include "codecs/qcolumnar/py_bloom.h"
#include "codecs/qcolumnar/py_cells.h"
#include "codecs/qcolumnar/py_codec.h"
#include "codecs/qcolumnar/py_stream_lines.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace qc = qz7::qcolumnar;

namespace {

// A worker count from the environment: the processor count (2 when unknown), at most
// 8, unless the variable holds text; an empty or blank value counts as unset.
py::object worker_count(const char* variable) {
  py::object environ = py::module_::import("os").attr("environ");
  py::object text = environ.attr("get")(variable);
  if (!text.is_none() && py::len(text.attr("strip")()) > 0) {
    return qz7::py::whole_number_arg(text, std::string("the setting ") + variable);
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus <= 0) cpus = 2;
  return py::int_(cpus < 8 ? cpus : 8);
}

}  // namespace

QZ7_MODULE(codec_qcolumnar, m) {
  m.doc() = "Queryable columnar codec (domain qcolumnar): typed row-group blocks with zone maps and bloom filters.";
  qz7::py::install_error_translators();

  // Bound when the module loads: it does not load without them.
  py::module_ core = py::module_::import("qz7_core");
  m.attr("encode_varint") = core.attr("encode_varint");
  m.attr("encode_signed_varint") = core.attr("encode_signed_varint");
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  m.attr("decode_signed_varint") = py::module_::import("codec_osm").attr("decode_signed_varint");

  m.attr("T_TEXT") = qc::T_TEXT;
  m.attr("T_INT") = qc::T_INT;
  m.attr("T_DEC") = qc::T_DEC;
  m.attr("B_BLK_XZ") = qc::B_BLK_XZ;
  m.attr("B_BLK_ZSTD") = qc::B_BLK_ZSTD;
  m.attr("_BLOOM_K") = qc::BLOOM_K;
  m.attr("_U64") = py::int_(UINT64_MAX);
  m.attr("_MAX_BLOCK_OUT") = py::int_(qc::MAX_BLOCK_OUT);
  m.attr("_MAX_DECODE_OUT") = py::int_(qc::MAX_DECODE_OUT);
  m.attr("ENCODE_WORKERS") = worker_count("QZ7_ENCODE_WORKERS");
  m.attr("DECODE_WORKERS") = worker_count("QZ7_DECODE_WORKERS");

  qc::py::add_codec_class(m);
  qc::py::bind_cell_functions(m);
  qc::py::bind_bloom_functions(m);
  qc::py::bind_block_functions(m);
  qc::py::bind_stream_lines(m);
}
