// Module codec_json_v2: NDJSON path shredding (no derivation) and its developer
// benchmark. Not a container codec: no codec id, no encode_lines.
#include <pybind11/pybind11.h>

#include "codecs/json_common/canonical.h"
#include "codecs/json_common/py_codec.h"
#include "codecs/json_common/py_json.h"
#include "codecs/json_common/shredder.h"
#include "codecs/json_v2/py_shred.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace jp = qz7::json::py;

QZ7_MODULE(codec_json_v2, m) {
  m.doc() = "NDJSON path-shredding codec and its developer benchmark.";
  qz7::py::install_error_translators();
  jp::install_json_error_translators();
  // Bound when the module loads: a missing qz7_core or codec_ssh makes this import fail.
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");
  // This stores a reference to the function object, so replacing decode_varint in codec_ssh later
  // leaves this attribute as it is. The decoder in shred.cpp reads its varints with read_varint
  // and does not go through it.
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");

  // kDerived has no counterpart here: the codec runs with an empty rule table, so its tapes never
  // hold that token.
  m.attr("T_LEAF") = qz7::json::kLeaf;
  m.attr("T_OBJECT") = qz7::json::kObject;
  m.attr("T_ARRAY") = qz7::json::kArray;
  m.attr("MAX_DEPTH") = qz7::json::kMaxDepth;

  m.def("cdump", &jp::cdump, py::arg("v"), "Canonical compact JSON text of a value.");

  py::class_<jp::ShredCodec> cls(m, "ShredJSON");
  cls.def(py::init<>());
  // false goes with the empty rule table that ShredCodec passes to its base class; the two must
  // agree.
  jp::bind_shred_state(cls, /*derivation=*/false);
  cls.def("encode", &jp::ShredCodec::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
          "(streams, stats, raw) of an NDJSON file (strict UTF-8), or of its first max_lines lines.");
  cls.def(
      "decode",
      [](jp::ShredCodec&, py::handle streams, py::handle max_output) {
        // The codec argument is unnamed because decoding takes nothing from the object: an
        // instance that has encoded nothing can decode a set made by another. max_output has to be
        // passed by keyword.
        return jp::decode_shred_streams(streams, max_output);
      },
      py::arg("streams"), py::kw_only(), py::arg("max_output") = py::none(),
      "The bytes a stream set stands for (at most max_output, default 2**34).");

  m.def(
      "serialize",
      [](py::handle streams, py::handle preset) {
        // The name encoding has to match the latin1_names flag of deserialize below, so change
        // both together.
        return qz7::py::serialize_streams(streams, preset, qz7::py::NameEncoding::utf8);
      },
      py::arg("streams"), py::arg("preset") = 9, "(blob, sizes): every stream compressed with xz on its own.");
  m.def(
      "deserialize", [](py::handle blob) { return jp::deserialize_blob(blob, /*latin1_names=*/false); },
      py::arg("blob"), "The stream set a blob of serialize holds.");
  m.def("run", &jp::run_shred, py::arg("input_path"), py::arg("preset") = 9, py::arg("max_lines") = py::none(),
        "Benchmark one NDJSON file: prints a report, returns (lossless, framed size, plain xz size).");
  // The defaults in this help are plain text. The command line is handled by bench_main, so a
  // default changed there must be changed here too.
  qz7::py::def_main(m, &jp::main_shred, "Command line: [input_path [preset [max_lines]]].",
                    {"usage: qz7-tool codec_json_v2 [INPUT [PRESET [MAX_LINES]]]\n"
                     "Measures the codec on the first MAX_LINES lines (0 or none: all) of the NDJSON file INPUT "
                     "(default 2024-01-01-12.json/2024-01-01-12.json) against plain xz at PRESET (default 9)."});
}
