// Module qz7_core: the byte-level writers every codec shares, and the typed-record
// adapter framework with its component file.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "framework/core/component_file.h"
#include "framework/core/core_errors.h"
#include "framework/core/py_adapter.h"
#include "framework/core/py_component.h"
#include "framework/core/py_primitives.h"
#include "framework/core/py_records.h"
#include "framework/core/report.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
using qz7::py::Component;

namespace {

// Rethrowing inside the try lets the catch clauses sort the exception by type. One that matches
// neither clause leaves the lambda, and pybind11 offers it to the next translator.
void install_core_error_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qz7::StructError& e) {
      // The class is looked up when an error is translated, so Python code can catch it as
      // struct.error.
      py::object cls = qz7::py::exception_class("struct", "error");
      PyErr_SetString(cls.ptr(), e.what());
    } catch (const qz7::CheckFailed& e) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    }
  });
}

// None or 0 as baseline_size means no baseline; an input_size of 0 prints "n/a".
void print_results(const std::string& label, long long input_size, long long output_size,
                   std::optional<long long> baseline_size) {
  // The qz7:: qualifier selects the report function, which takes the printer as its first
  // argument, and not this wrapper of the same name.
  qz7::print_results(qz7::py::print_out, label, input_size, output_size, baseline_size);
}

}  // namespace

QZ7_MODULE(qz7_core, m) {
  m.doc() =
      "Core encoding primitives: varints, signed varints and vocabularies, and the "
      "typed-record adapter framework with its component file.";
  qz7::py::install_error_translators();
  // pybind11 tries the translator registered last first. Installed after the general ones, this
  // one sees StructError and CheckFailed before a handler for their base class Error could.
  install_core_error_translators();

  m.def("encode_varint", &qz7::py::encode_varint, py::arg("value"),
        "Unsigned LEB128 varint of a non-negative integer of any size.");
  m.def("encode_signed_varint", &qz7::py::encode_signed_varint, py::arg("value"),
        "Zigzag-mapped varint of an integer of any sign and size.");
  // The default of 1 keeps all items, as anything that was seen has a count of at least 1.
  m.def("build_vocab", &qz7::py::build_vocab, py::arg("items"), py::arg("min_count") = 1,
        "(vocab_dict, vocab_list): items by count, highest first, ties in order of first appearance.");
  m.def("encode_vocab", &qz7::py::encode_vocab, py::arg("vocab_list"),
        "Vocabulary block: varint(count), then each item as UTF-8 and one 0x00 byte.");

  // A constant's value equals its own name, so specs may use the attribute ENUM or the plain text
  // "ENUM" alike.
  for (const char* name : qz7::py::kFieldTypes) m.attr(name) = py::str(name);
  // The default None suits the types without a delta. For DELTA_INT and TIMESTAMP_DELTA the caller
  // passes one mapping to successive calls, so that each difference is taken from the value before
  // it.
  m.def("encode_field", &qz7::py::encode_field, py::arg("value"), py::arg("field_type"),
        py::arg("state") = py::none(), "Bytes of one value of the given field type.");
  m.def("encode_records", &qz7::py::encode_records, py::arg("records"), py::arg("field_specs"),
        py::arg("state") = py::none(),
        "Row-major bytes of records (mappings) under field_specs [(name, field type), ...].");

  // Exposed as bytes, not str, so that it compares equal to the first 7 bytes of a file opened in
  // binary mode.
  m.attr("MAGIC") = py::bytes(qz7::kComponentMagic.data(), qz7::kComponentMagic.size());
  {
    // The options object restores the earlier settings when its block ends, so the signatures are
    // left out of the docstrings in this block alone; print_results below has its signature again.
    py::options options;
    options.disable_function_signatures();
    m.def("compress_stream", &qz7::py::compress_stream, py::arg("data"), py::arg("preset") = 9,
          "LZMA compress a byte stream.");
    m.def("write_qz7_file", &qz7::py::write_qz7_file, py::arg("output_path"), py::arg("components"),
          "Write QZ-7 binary format.\n\ncomponents: list of Component objects (must be compressed first)");
    m.def("read_qz7_file", &qz7::py::read_qz7_file, py::arg("input_path"),
          "Read QZ-7 binary format.\n\nReturns: list of (name, raw_data) tuples");

    // dynamic_attr gives instances a __dict__, so Python code can attach attributes of its own.
    // The constructor takes both arguments as plain objects without converting or checking them;
    // unsuitable data shows up when a size is read or compress runs.
    py::class_<Component>(m, "Component", "A named, compressible data stream.", py::dynamic_attr())
        .def(py::init<py::object, py::object>(), py::arg("name"), py::arg("data"))
        .def_readwrite("name", &Component::name)
        .def_readwrite("raw", &Component::raw)
        .def_readwrite("compressed", &Component::compressed)
        .def_property_readonly("raw_size", &Component::raw_size)
        .def_property_readonly("comp_size", &Component::comp_size)
        .def_property_readonly("ratio", &Component::ratio)
        .def("compress", &Component::compress, py::arg("preset") = 9,
             "Compress raw with xz at preset; keeps and returns the result.");
  }

  // The Adapter pipeline calls the C++ functions directly, so replacing write_qz7_file or
  // encode_records on the module from Python does not change what its compress does.
  qz7::py::add_adapter_class(m);

  // The optional caster from pybind11/stl.h turns None into an empty optional, so the default
  // reaches the report as no baseline.
  m.def("print_results", &print_results, py::arg("label"), py::arg("input_size"), py::arg("output_size"),
        py::arg("baseline_size") = py::none(),
        "Print the size table of an input, its output and an optional baseline, with the verdict.");
}
