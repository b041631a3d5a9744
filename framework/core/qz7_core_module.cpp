// Module qz7_core: the byte-level writers every codec shares.
#include <pybind11/pybind11.h>

#include "framework/core/py_primitives.h"
#include "framework/pybridge/errors.h"

namespace py = pybind11;

PYBIND11_MODULE(qz7_core, m) {
  m.doc() = "Core encoding primitives: varints, signed varints and vocabularies.";
  qz7::py::install_error_translators();

  m.def("encode_varint", &qz7::py::encode_varint, py::arg("value"),
        "Unsigned LEB128 varint of a non-negative integer of any size.");
  m.def("encode_signed_varint", &qz7::py::encode_signed_varint, py::arg("value"),
        "Zigzag-mapped varint of an integer of any sign and size.");
  m.def("build_vocab", &qz7::py::build_vocab, py::arg("items"), py::arg("min_count") = 1,
        "(vocab_dict, vocab_list): items by count, highest first, ties in order of first appearance.");
  m.def("encode_vocab", &qz7::py::encode_vocab, py::arg("vocab_list"),
        "Vocabulary block: varint(count), then each item as UTF-8 and one 0x00 byte.");
}
