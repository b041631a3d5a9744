// Module codec_json_v3: the json domain's codec (id 1), NDJSON path shredding with
// derivation rules, and its developer benchmark.
#include <pybind11/pybind11.h>

#include "codecs/json_common/canonical.h"
#include "codecs/json_common/py_codec.h"
#include "codecs/json_common/py_json.h"
#include "codecs/json_common/shredder.h"
#include "codecs/json_v3/py_shred_derive.h"
#include "codecs/json_v3/shred_derive.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace jp = qz7::json::py;

QZ7_MODULE(codec_json_v3, m) {
  m.doc() = "NDJSON shredding codec with derivation rules (domain json, codec id 1).";
  qz7::py::install_error_translators();
  jp::install_json_error_translators();
  // Bound when the module loads: a missing qz7_core or codec_ssh makes this import fail.
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");
  // Offered to Python callers only as a name bound at load time; a later change to codec_ssh's own
  // attribute is not seen here.
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");

  m.attr("T_LEAF") = qz7::json::kLeaf;
  m.attr("T_OBJECT") = qz7::json::kObject;
  m.attr("T_ARRAY") = qz7::json::kArray;
  m.attr("T_DERIVED") = qz7::json::kDerived;
  m.attr("API_ROOT") = std::string(qz7::json::kApiRoot);
  m.attr("WEB_ROOT") = std::string(qz7::json::kWebRoot);
  m.attr("AVATAR_ROOT") = std::string(qz7::json::kAvatarRoot);
  m.attr("MAX_DEPTH") = qz7::json::kMaxDepth;
  // Both tables are built from derivation_rules() as new Python objects. Changing them from Python
  // therefore alters neither the encoder nor the decoder, which work on the C++ side.
  m.attr("RULES") = jp::rules_list();
  // The values are positions in RULES, so RULES[RULE_BY_PATH[t]][0] == t holds for each target t.
  m.attr("RULE_BY_PATH") = jp::rule_by_path();

  m.def("cdump", &jp::cdump, py::arg("v"), "Canonical compact JSON text of a value.");
  m.def("leaf_content", &jp::leaf_content, py::arg("text"),
        "Content of a leaf given its canonical text: a string's characters, any other text unchanged.");

  py::class_<jp::DeriveCodec> cls(m, "ShredDeriveJSON");
  cls.def(py::init<>());
  // true goes with the rule table that DeriveCodec passes to its base class.
  jp::bind_shred_state(cls, /*derivation=*/true);
  cls.def("encode", &jp::DeriveCodec::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
          "(streams, stats, raw) of an NDJSON file, or of its first max_lines lines.");
  // Takes lines that are already split, so there is no file to read. The result has no raw part,
  // unlike that of encode, since the caller already has the lines.
  cls.def("encode_lines", &jp::DeriveCodec::encode_lines, py::arg("lines"), py::arg("trailing_nl"),
          "(streams, stats) of one list of lines.");
  // The instance is ignored, so what it has encoded before cannot affect the result. Passing
  // max_output by position is refused.
  cls.def(
      "decode", [](jp::DeriveCodec&, py::handle streams, py::handle max_output) { return jp::decode(streams, max_output); },
      py::arg("streams"), py::kw_only(), py::arg("max_output") = py::none(),
      "The bytes a json stream set stands for (at most max_output, default 2**34).");

  m.def(
      "serialize",
      [](py::handle streams, py::handle preset) {
        // Has to agree with latin1_names in deserialize below. For the codec's own stream names,
        // which are ASCII, Latin-1 and UTF-8 give the same bytes; the choice matters only for
        // other names.
        return qz7::py::serialize_streams(streams, preset, qz7::py::NameEncoding::latin1);
      },
      py::arg("streams"), py::arg("preset") = 9, "(blob, sizes): every stream compressed with xz on its own.");
  m.def(
      "deserialize", [](py::handle blob) { return jp::deserialize_blob(blob, /*latin1_names=*/true); },
      py::arg("blob"), "The stream set a blob of serialize holds.");
  m.def("run", &jp::run, py::arg("input_path"), py::arg("preset") = 9, py::arg("max_lines") = py::none(),
        "Benchmark one NDJSON file: prints a report, returns (lossless, framed size, plain xz size).");
  // The defaults named here are text only. They have to be kept in step with bench_main, which
  // receives the arguments.
  qz7::py::def_main(m, &jp::main, "Command line: [input_path [preset [max_lines]]].",
                    {"usage: qz7-tool codec_json_v3 [INPUT [PRESET [MAX_LINES]]]\n"
                     "Measures the codec on the first MAX_LINES lines (0 or none: all) of the NDJSON file INPUT "
                     "(default 2024-01-01-12.json/2024-01-01-12.json) against plain xz at PRESET (default 9)."});
}
