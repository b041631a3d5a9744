// Module codec_ssh: the OpenSSH log codec and the system's shared varint reader.
#include <pybind11/pybind11.h>

#include "codecs/ssh/py_codec.h"
#include "codecs/ssh/py_decode_varint.h"
#include "codecs/ssh/py_harness.h"
#include "codecs/ssh/py_patterns.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
using qz7::py::SshCodec;

// Runs when the module is imported. A def only registers a function to be called later, while the
// two assignments to m.attr do their work at once, so an exception from either one ends the
// import.
QZ7_MODULE(codec_ssh, m) {
  m.doc() = "OpenSSH syslog codec (domain ssh, codec id 0) and the shared varint reader.";
  qz7::py::install_error_translators();
  // Bound when the module loads: a missing qz7_core makes this import fail.
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");

  m.def("decode_varint", &qz7::py::decode_varint, py::arg("buf"), py::arg("pos"),
        "(value, new position) of the varint of buf at pos.");

  qz7::py::bind_patterns(m);
  {
    // Options apply to each def made while this object lives, and its destructor restores the
    // earlier setting. The braces therefore confine the change to load_templates, whose docstring
    // is then the given text alone, without the signature line pybind11 would put in front.
    py::options pinned;
    pinned.disable_function_signatures();
    m.def("load_templates", &qz7::py::load_templates, py::arg("csv_path"),
          "Return list of (template_str, compiled_regex). <*> -> non-greedy group.");
  }
  m.attr("PREFIX_RE") = qz7::py::make_prefix_pattern();

  // dynamic_attr gives each instance a __dict__, so Python code can set attributes beyond the two
  // bound below.
  py::class_<SshCodec> codec(m, "LosslessSSH", py::dynamic_attr(),
                            "OpenSSH syslog codec: twelve column streams, templates from a CSV.");
  // Both attributes are py::object fields, so an assignment from Python stores whatever object it
  // is given; a value of the wrong kind shows up only when a later method reads it.
  codec.def(py::init(&qz7::py::make_codec), py::arg("template_csv") = py::none())
      .def_readwrite("templates", &SshCodec::templates)
      .def_readwrite("template_strs", &SshCodec::template_strs);
  {
    py::options pinned;
    pinned.disable_function_signatures();
    codec.def("match_template", &qz7::py::match_template, py::arg("msg"),
              "Return (template_index, [vars]) or (None, None).");
  }
  // match_template calls the C++ fill_template directly, not through Python attribute lookup, so a
  // subclass that overrides _fill_template does not change which messages match.
  codec.def("_fill_template", &qz7::py::fill_template, py::arg("tindex"), py::arg("vars_"),
            "The template text of id tindex with its markers filled from vars_.")
      .def("encode", &qz7::py::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
           "(streams, stats, raw bytes covered) of a log file.")
      .def("encode_lines", &qz7::py::encode_lines, py::arg("lines"), py::arg("trailing_nl"),
           "(streams, stats) of a list of Latin-1 lines.")
      .def("decode", &qz7::py::decode, py::arg("streams"), "The bytes a stream set stands for.");

  m.def("serialize", &qz7::py::serialize, py::arg("streams"), py::arg("preset") = 9,
        "(blob, sizes): the twelve streams, each compressed with xz at preset.");
  m.def("deserialize", &qz7::py::deserialize, py::arg("blob"), "The stream set of a harness blob.");
  m.def("run", &qz7::py::run, py::arg("input_path"), py::arg("template_csv"), py::arg("preset") = 9,
        "Measure the codec on a log against plain xz; print the report; (lossless, blob size, xz size).");
  qz7::py::def_main(m, &qz7::py::main,
                    "Command line: [LOG [TEMPLATE_CSV [PRESET]]] (argv without the program name; None: sys.argv[1:]).",
                    {"usage: qz7-tool codec_ssh [LOG [TEMPLATE_CSV [PRESET]]]\n"
                     "Measures the codec on LOG (default data_sets/SSH.log) with the templates of TEMPLATE_CSV "
                     "(default data_sets/OpenSSH_2k.log_templates.csv) against plain xz at PRESET (default 9)."});
}
