// Module codec_ssh: the OpenSSH log codec and the system's shared varint reader.
#include <pybind11/pybind11.h>

#include "codecs/ssh/py_decode_varint.h"
#include "framework/pybridge/errors.h"

namespace py = pybind11;

PYBIND11_MODULE(codec_ssh, m) {
  m.doc() = "OpenSSH syslog codec (domain ssh, codec id 0) and the shared varint reader.";
  qz7::py::install_error_translators();
  // Bound when the module loads: a missing qz7_core makes this import fail.
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");

  m.def("decode_varint", &qz7::py::decode_varint, py::arg("buf"), py::arg("pos"),
        "(value, new position) of the varint of buf at pos.");
}
