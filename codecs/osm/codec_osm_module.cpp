// Module codec_osm: the row-major OpenStreetMap XML codec CodecOSM, its element
// parser, canonical builders and value forms, the signed-varint and vocabulary
// readers the other codecs import, and the developer benchmark.
#include <pybind11/pybind11.h>

#include "codecs/osm/decoding.h"
#include "codecs/osm/py_codec_class.h"
#include "codecs/osm/py_decode.h"
#include "codecs/osm/py_elements.h"
#include "codecs/osm/py_encode.h"
#include "codecs/osm/py_framing.h"
#include "codecs/osm/py_harness.h"
#include "codecs/osm/py_osm_errors.h"
#include "codecs/osm/py_values.h"
#include "codecs/osm/row_encoder.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace osm = qz7::osm::py;

namespace {

// Stands at namespace scope because the serialize binding hands out its address, which must stay
// valid for every call.
const std::vector<std::string> kRowMajorOrder = {"meta",  "opcodes", "tag_keys",  "roles",
                                                 "nodes", "ways",    "relations", "verbatim"};

}  // namespace

// Runs from top to bottom on import: error translators, functions taken from other modules,
// patterns and value forms, code tables, the codec class, then framing and the command line.
QZ7_MODULE(codec_osm, m) {
  m.doc() = "Row-major OpenStreetMap XML codec: element blocks re-rendered canonically or kept verbatim.";
  qz7::py::install_error_translators();
  osm::install_osm_error_translators();

  // Bound when the module loads: a missing qz7_core or codec_ssh makes this import fail.
  py::module_ core = py::module_::import("qz7_core");
  // These four names are bound to the other modules' own function objects, not to wrappers. The
  // lookup happens once, so replacing a function in its home module later does not change the name
  // here.
  m.attr("encode_varint") = core.attr("encode_varint");
  m.attr("encode_signed_varint") = core.attr("encode_signed_varint");
  m.attr("encode_vocab") = core.attr("encode_vocab");
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");

  // Zigzag order maps 0, 1, 2, 3 to 0, -1, 1, -2, which keeps numbers near zero short whatever
  // their sign.
  m.def("decode_signed_varint", &osm::decode_signed_varint, py::arg("buf"), py::arg("pos"),
        "(value, new position) of the signed (zigzag) varint of buf at pos.");

  py::object compile = py::module_::import("re").attr("compile");
  // The delimiter "re" is needed because the patterns contain a parenthesis followed by a quote,
  // which would end a plain raw string early.
  m.attr("ATTR_RE") = compile(R"re((\w+)="([^"]*)")re");
  m.attr("TAG_RE") = compile(R"re(^    <tag k="([^"]*)" v="([^"]*)"/>$)re");
  // In a Python str pattern \d takes decimal digits of any script, and leading zeros as well, so a
  // matched reference need not be in canonical form.
  m.attr("ND_RE") = compile(R"re(^    <nd ref="(\d+)"/>$)re");
  m.attr("MEMBER_RE") = compile(R"re(^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$)re");
  // The final Z is a literal character, not the zone directive %Z. A time that Python's strptime
  // reads with this format therefore carries no zone, and the caller has to treat it as UTC.
  m.attr("EPOCH_FMT") = "%Y-%m-%dT%H:%M:%SZ";

  m.def("parse_ts", &osm::parse_ts, py::arg("ts"), "Epoch seconds (UTC) of a timestamp in EPOCH_FMT.");
  m.def("fmt_ts", &osm::fmt_ts, py::arg("epoch"), "EPOCH_FMT text (UTC, four-digit year) of epoch seconds.");
  m.def("quant", &osm::quant, py::arg("s"), "Coordinate text to an integer count of 1e-7 degrees.");
  m.def("fmt_coord", &osm::fmt_coord, py::arg("q"), "Integer count of 1e-7 degrees to coordinate text.");

  // These numbers repeat the Opcode enum by hand and must change together with it, since they are
  // the byte values of the "opcodes" stream.
  m.attr("OP_VERBATIM") = 0;
  m.attr("OP_NODE") = 1;
  m.attr("OP_WAY") = 2;
  m.attr("OP_REL") = 3;
  py::dict member_type, member_type_inv;
  // One loop fills both directions, so they cannot disagree: code 1 gives MEMBER_TYPE["way"] = 1
  // and MEMBER_TYPE_INV[1] = "way". A fourth name would need a higher bound here too.
  for (int code = 0; code < 3; ++code) {
    const py::str name(std::string(qz7::osm::kMemberTypeNames[code]));
    member_type[name] = code;
    member_type_inv[py::int_(code)] = name;
  }
  m.attr("MEMBER_TYPE") = member_type;
  m.attr("MEMBER_TYPE_INV") = member_type_inv;

  // dynamic_attr gives each object its own attribute dictionary, so Python code can set attributes
  // that are not bound here.
  py::class_<osm::CodecOSM> cls(m, "CodecOSM", py::dynamic_attr(),
                                "Row-major OSM XML codec: one opcode per block, records per element kind.");
  osm::define_counter_init(cls, "A codec object with empty tag_key_counter and role_counter.");
  // Placed on the class, so objects share this value until one is assigned its own max_output,
  // which then hides the class value for that object alone.
  cls.attr("max_output") = py::int_(qz7::osm::kDefaultMaxOutput);
  cls.def_static("build_node", &osm::build_node, py::arg("rec"), "Canonical lines of a node record.");
  cls.def_static("build_way", &osm::build_way, py::arg("rec"), "Canonical lines of a way record.");
  cls.def_static("build_rel", &osm::build_rel, py::arg("rec"), "Canonical lines of a relation record.");
  // Called on an object, but self is dropped: the result depends on the lines alone.
  cls.def(
      "parse_block", [](py::handle, py::handle lines) { return osm::parse_block(lines); }, py::arg("lines"),
      "(opcode, record) of one element block, or (None, None).");
  cls.def(
      "encode",
      [](py::handle self, py::handle input_path, py::handle max_lines) {
        // The writer passed as the last argument is where the row-major layout is chosen; self
        // goes along with the path and the line limit.
        return osm::encode_document(self, input_path, max_lines, &qz7::osm::write_row_major);
      },
      py::arg("input_path"), py::arg("max_lines") = py::none(),
      "(stream set, counts, represented bytes) of an OSM XML file in row-major streams.");
  cls.def("_reconstruct", &osm::reconstruct, py::arg("op"), py::arg("rec"),
          "The canonical lines of a record by opcode, or None.");
  cls.def("decode", &osm::decode_row_major, py::arg("streams"), "The bytes a row-major stream set represents.");

  m.def("decode_vocab", &osm::decode_vocab, py::arg("buf"), "The texts of the vocabulary block at the start of buf.");
  // The lambda fixes the stream order, so Python callers choose only the streams and the preset.
  m.def(
      "serialize",
      [](py::handle streams, py::handle preset) { return osm::serialize(streams, preset, &kRowMajorOrder); },
      py::arg("streams"), py::arg("preset") = 9,
      "(framed bytes, sizes): the eight row-major streams, each compressed with xz.");
  m.def("deserialize", &osm::deserialize, py::arg("blob"), "The stream set of framed bytes.");
  m.def("run", &osm::run, py::arg("input_path"), py::arg("preset") = 9, py::arg("max_lines") = py::none(),
        py::arg("pbf_size") = py::none(), "Round trip of one file with a size report; returns (lossless, framed size).");
  // Arguments go by position, as the nested brackets show: PBF_SIZE can be given only after the
  // other three, with 0 as MAX_LINES to keep the whole file.
  qz7::py::def_main(m, &osm::main,
                    "Command line: [input [preset [max_lines [pbf_size]]]]; 1 when the round trip is not lossless.",
                    {"usage: qz7-tool codec_osm [INPUT [PRESET [MAX_LINES [PBF_SIZE]]]]\n"
                     "Round trip of the first MAX_LINES lines of INPUT (default data_sets/luxembourg.osm; 0 or none: "
                     "all) at xz PRESET (default 9), its sizes beside PBF_SIZE bytes when given; status 1 when it is "
                     "not lossless."});
}
