// Module codec_osm_v2: ColumnarOSM, the codec of the osm domain (codec id 2), and its
// developer benchmark.
#include <pybind11/pybind11.h>

#include "codecs/osm/py_encode.h"
#include "codecs/osm/py_framing.h"
#include "codecs/osm/py_osm_errors.h"
#include "codecs/osm_v2/columnar_encoder.h"
#include "codecs/osm_v2/py_columnar.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace osm = qz7::osm::py;

// The body runs when the module is imported: error translators, names taken over from other
// modules, the class, then the module functions. The order matters where a later step uses an
// earlier one, as the class does with its base.
QZ7_MODULE(codec_osm_v2, m) {
  m.doc() =
      "OSM XML codec, second version. It keeps the first version's verified parse, canonical "
      "reconstruction and verbatim fallback unchanged and changes only serialization: every field "
      "becomes its own stream, coordinates and refs are delta-coded, tags are flattened into shared "
      "key and value streams, and the decoder reads the columns in lockstep. Its benchmark verifies "
      "that the decoded bytes equal the input bytes before it reports a size.";
  qz7::py::install_error_translators();
  osm::install_osm_error_translators();

  // Bound when the module loads, in this order: any missing module makes this import fail.
  m.attr("Counter") = py::module_::import("collections").attr("Counter");
  // These attributes are the same objects as in the modules they come from, bound here under the
  // same names. Rebinding one in its home module later does not change it here.
  py::module_ core = py::module_::import("qz7_core");
  for (const char* name : {"encode_varint", "encode_signed_varint", "encode_vocab"}) m.attr(name) = core.attr(name);
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  py::module_ v1 = py::module_::import("codec_osm");  // registers CodecOSM, the base class below
  for (const char* name : {"CodecOSM", "decode_signed_varint", "decode_vocab", "parse_ts", "fmt_ts", "quant",
                           "fmt_coord", "OP_VERBATIM", "OP_NODE", "OP_WAY", "OP_REL", "MEMBER_TYPE", "MEMBER_TYPE_INV"})
    m.attr(name) = v1.attr(name);

  // dynamic_attr gives each instance a __dict__, so attributes that are not declared here can be
  // set on it.
  py::class_<osm::ColumnarOSM, osm::CodecOSM> cls(m, "ColumnarOSM", py::dynamic_attr(),
                                                  "Reuses v1 parsing/reconstruction; columnar serialization.");
  osm::define_counter_init(cls, "A codec object with empty tag_key_counter and role_counter.");
  cls.def(
      "encode",
      [](py::handle self, py::handle input_path, py::handle max_lines) {
        // The layout is chosen by the function pointer: encode_document does the work around it,
        // and write_columnar turns the scan into streams.
        return osm::encode_document(self, input_path, max_lines, &qz7::osm::write_columnar);
      },
      py::arg("input_path"), py::arg("max_lines") = py::none(),
      "(stream set, counts, represented bytes) of an OSM XML file in the 31 columnar streams.");
  // The function takes self as well as the streams, because it reads the output limit from the
  // codec object.
  cls.def("decode", &osm::decode_columnar, py::arg("streams"), "The bytes a columnar stream set represents.");

  // The lambda fills the third parameter of osm::serialize with null, so Python callers see just
  // streams and preset.
  m.def(
      "serialize", [](py::handle streams, py::handle preset) { return osm::serialize(streams, preset, nullptr); },
      py::arg("streams"), py::arg("preset") = 9, "(developer stream file, sizes): every stream compressed with xz.");
  // Takes the first item of the tuple that serialize returns, not the whole tuple.
  m.def("deserialize", &osm::deserialize, py::arg("blob"), "The stream set of a developer stream file.");
  // run fetches ColumnarOSM, serialize and deserialize as attributes of this module, and passes
  // max_lines and preset by keyword. Renaming any of these here breaks the benchmark when it runs,
  // not when it is compiled.
  m.def("run", &osm::run, py::arg("input_path"), py::arg("preset") = 9, py::arg("max_lines") = py::none(),
        py::arg("pbf_size") = py::none(), "Round trip of one file with a grouped size report; returns (lossless, size).");
  qz7::py::def_main(m, &osm::main,
                    "Command line: [input [preset [max_lines [pbf_size]]]]; 1 when the round trip is not lossless.",
                    {"usage: qz7-tool codec_osm_v2 [INPUT [PRESET [MAX_LINES [PBF_SIZE]]]]\n"
                     "Round trip of the first MAX_LINES lines of INPUT (default data_sets/luxembourg.osm; 0 or none: "
                     "all) at xz PRESET (default 9), its sizes beside PBF_SIZE bytes when given; status 1 when it is "
                     "not lossless."});
}
