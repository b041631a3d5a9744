// Module codec_log: the generic log codec (domain log, codec id 3) and its developer
// command line.
#include <pybind11/pybind11.h>

#include "codecs/log/harness.h"
#include "codecs/log/py_log.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
using qz7::py::LogCodec;
using qz7::py::SplitPattern;

// Binds the C++ functions and classes to their Python names when the module is imported. The
// constants set here are part of the interface too: decoding looks up _MAX_DECODE_OUT on the
// loaded module at each call.
QZ7_MODULE(codec_log, m) {
  m.doc() =
      "Generic lossless log codec -- auto-templating, no hand-written patterns.\n"
      "\n"
      "Every line is cut at its runs of white space; each token that holds a digit is a\n"
      "variable and is replaced by a marker (NUL), the rest of the line is its template.\n"
      "Distinct templates are stored once, numbered in order of first appearance, and\n"
      "each line keeps only its template id and its variables, which go to a stream of\n"
      "their own; a line that does not refill to exactly itself (one holding NUL) is\n"
      "stored whole. Decoding fills each template with the next variables and joins the\n"
      "lines again, byte for byte.";
  qz7::py::install_error_translators();

  // Bound when the module loads: without either name the module does not load.
  m.attr("encode_varint") = qz7::py::import_name("qz7_core", "encode_varint");
  m.attr("decode_varint") = qz7::py::import_name("codec_ssh", "decode_varint");

  // Offers the parts of a compiled re pattern that are bound here: split, pattern, flags and
  // groups. No constructor is bound, so Python code gets its instance from SPLIT_RE instead of
  // making one.
  py::class_<SplitPattern>(m, "_SplitPattern",
                           "The pattern (\\s+): splits text at runs of white space, keeping the runs.")
      .def("split", &SplitPattern::split, py::arg("string"), py::arg("maxsplit") = 0,
           "The split of string: its tokens and the white-space runs between them.")
      .def_property_readonly("pattern", [](const SplitPattern&) { return py::str("(\\s+)"); })
      .def_property_readonly("flags", [](const SplitPattern&) {
        // A str pattern compiled by re without flags reports re.UNICODE, so the same value is
        // returned here.
        return py::module_::import("re").attr("UNICODE");
      })
      .def_property_readonly("groups", [](const SplitPattern&) { return 1; })
      .def("__repr__", [](const SplitPattern&) { return py::str("_SplitPattern('(\\\\s+)')"); });
  m.attr("SPLIT_RE") = SplitPattern{};
  // Built from a count and a character, because a C string literal would end at its NUL and give
  // empty text.
  m.attr("MARK") = py::str(std::string(1, '\0'));

  {
    // The option lasts until this block closes: templatize gets just the text below as its
    // docstring, while the functions bound afterwards keep their generated signatures.
    py::options options;
    options.disable_function_signatures();
    m.def("templatize", &qz7::py::templatize, py::arg("line"),
          "Return (template, [variable tokens]). Variable = token containing a digit.");
  }
  // The keyword is vars_ with the underscore; callers that pass it by name depend on that
  // spelling.
  m.def("fill", &qz7::py::fill, py::arg("template"), py::arg("vars_"),
        "The template with its markers replaced by the variables, in order.");

  // The methods work from their arguments, and decode also from the module's ceiling, so nothing
  // carries over from one call to the next and a stream set from one instance decodes with
  // another.
  py::class_<LogCodec>(m, "LosslessLog", "Lossless codec for any line-oriented log (domain log, codec id 3).")
      .def(py::init<>())
      .def("encode", &LogCodec::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
           "(stream set, statistics, raw bytes) of a file; max_lines keeps that many lines.")
      .def("encode_lines", &LogCodec::encode_lines, py::arg("lines"), py::arg("trailing_nl"),
           "(stream set, statistics) of Latin-1 lines without line feeds.")
      .def("decode", &LogCodec::decode, py::arg("streams"), "The exact bytes a stream set stands for.");

  m.def("serialize", &qz7::py::serialize, py::arg("streams"), py::arg("preset") = 9,
        "(blob, sizes): the stream set packed with each stream xz-compressed.");
  m.def("deserialize", &qz7::py::deserialize, py::arg("blob"), "The stream set of a harness blob.");
  // Here max_lines is a slice bound, so None means all lines and 0 keeps none. Only the command
  // line below turns 0 into None.
  m.def("run", &qz7::py::run, py::arg("input_path"), py::arg("preset") = 9, py::arg("max_lines") = py::none(),
        "Measure the codec on a file against plain xz, print the report; (lossless, blob size, xz size).");
  qz7::py::def_main(m, &qz7::py::main, "Command line: LOG [PRESET [MAX_LINES]]; MAX_LINES 0 means all lines.",
                    {"usage: qz7-tool codec_log LOG [PRESET [MAX_LINES]]\n"
                     "Measures the codec on the first MAX_LINES lines of LOG (0 or none: all) against plain xz at "
                     "PRESET (default 9)."});

  // Largest output one decode (or the unpacking of one harness blob) may produce.
  m.attr("_MAX_DECODE_OUT") = py::int_(qz7::log::kMaxDecodeOutput);
}
