/*
 * Turns the output of an adapter's Python hooks into a finished component file. The compress run
 * parses the input, ranks the vocabularies, encodes the records of the declared element types, and
 * compresses each stream as it is produced. Record components come first in the file, vocabulary
 * components after them. Once written, the file is read back before its size is returned. An
 * exception from a hook or a step ends the run and reaches the caller.
 */
#include "py_adapter.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "framework/core/py_component.h"
#include "framework/core/py_primitives.h"
#include "framework/core/py_records.h"
#include "framework/core/report.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::py {
namespace {

// Wall-clock seconds; compress uses only differences between two readings.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A negative length means that a Python exception is already pending, which error_already_set
// carries on.
long long length_of(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// The file-system form of a path given as str, bytes or os.PathLike; nothing for any
// other object (a subclass may take its input from something else than a file).
std::optional<std::string> path_of(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || py::hasattr(obj, "__fspath__")) return fs_path(obj);
  return std::nullopt;
}

bool truth(py::handle obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// The Python error must be set before the throw, since error_already_set takes over whatever is
// pending.
py::object parse(py::object self, py::object input_path) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

py::object get_field_specs(py::object self) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// A new dict per call, so a caller that changes the result does not affect later calls.
py::object get_vocabs(py::object self) { return py::dict(); }

// A new component holding data, compressed at preset, its line printed by line_of.
template <class LineOf>
py::object make_component(py::object name, py::bytes data, py::handle preset, LineOf line_of) {
  // The cast moves the Component into a Python object. c refers to the instance inside obj, so the
  // compressed data lands in the object that is returned.
  py::object obj = py::cast(Component(std::move(name), std::move(data)));
  auto& c = obj.cast<Component&>();
  c.compress(preset);
  const py::object ratio = c.ratio();
  print_out(line_of(c.raw_size(), c.comp_size(), ratio.cast<double>()));
  return obj;
}

py::object compress(py::object self, py::object input_path, py::object output_path, py::object preset) {
  // The component file replaces output_path whole: over the input it would destroy it.
  const auto in = path_of(input_path);
  const auto out = path_of(output_path);
  // The comparison needs two paths; an input that is some other kind of object skips it.
  if (in && out) qz7::refuse_output_over_input(*in, *out, text_of(output_path));

  const double t0 = now_seconds();
  print_out(parsing_line(text_of(self.attr("name")), text_of(input_path)));
  py::object elements = self.attr("parse")(input_path);
  const double parse_time = now_seconds() - t0;
  print_out(parsed_line(length_of(elements), parse_time));

  // Each vocabulary ranked by frequency; the ranked list is what the file stores.
  std::vector<std::pair<py::object, py::object>> ranked;
  // The vocabularies are asked for after parse has run, so a subclass can collect them while
  // parsing. With a minimum count of 1 no item is dropped, and index 1 picks the ranked list from
  // the (dict, list) pair.
  for (py::handle item : py::iter(self.attr("get_vocabs")().attr("items")())) {
    auto [vocab_name, items] = unpack_pair(item);
    ranked.emplace_back(vocab_name, build_vocab(items, py::int_(1))[1]);
  }

  py::object field_specs = self.attr("get_field_specs")();
  py::list components;
  for (py::handle item : py::iter(field_specs.attr("items")())) {
    auto [element_type, fields] = unpack_pair(item);
    // The order of field_specs decides the order of the record components. A declared type that
    // the input lacks is skipped, and a parsed type without a declaration is never looked up, so
    // its records do not reach the file.
    const int present = PySequence_Contains(elements.ptr(), element_type.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) continue;
    py::object records = elements[element_type];
    // An element type with an empty record list gets no component at all.
    if (!truth(records)) continue;
    // A fresh delta state per element type: no value of one type reaches another's stream.
    py::bytes data = encode_records(records, fields, py::dict());
    const std::string label = text_of(element_type);
    components.append(make_component(element_type, data, preset, [&](long long raw, long long comp, double ratio) {
      return record_component_line(label, raw, comp, ratio);
    }));
  }
  // Unlike record types, an empty vocabulary still gets a component: its stream is the single byte
  // 0, the count.
  for (auto& [vocab_name, items] : ranked) {
    const std::string label = text_of(vocab_name);
    // The component name carries the prefix while the printed label does not: a vocabulary "genes"
    // is stored as "vocab_genes" and reported as "genes". %S applies str(), so the key need not be
    // a str.
    py::object name = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("vocab_%S", vocab_name.ptr()));
    if (!name) throw py::error_already_set();
    components.append(make_component(name, encode_vocab(items), preset,
                                      [&](long long raw, long long comp, double ratio) {
                                        return vocab_component_line(label, raw, comp, ratio);
                                      }));
  }

  write_qz7_file(output_path, components);
  // The size comes from the finished file, so it includes the magic, names and length fields as
  // well as the compressed streams.
  const long long size = static_cast<long long>(file_size(fs_path(output_path)));
  // Taken before the read-back, so the reported total leaves out the time of the integrity check.
  const double total_time = now_seconds() - t0;
  print_out(output_line(size));
  print_out(total_time_line(total_time));
  print_out(kCheckingLine);
  // The result is dropped; the call matters for its exceptions. A bad magic, a broken stream or a
  // wrong size throws here, and the OK line is then not printed. The contents are not compared
  // with the parsed records.
  read_qz7_file(output_path);
  print_out(kIntegrityOkLine);
  return py::int_(size);
}

}  // namespace

void add_adapter_class(py::module_& m) {
  // A class attribute, which compress reads through self.attr("name"); a subclass or an instance
  // can replace it.
  py::dict attrs;
  attrs["name"] = "base";
  py::object cls = module_class(
      m, "Adapter",
      "Base class of domain adapters.\n\n"
      "A subclass sets name, parses its input into records grouped by element type\n"
      "(parse), declares each element type's typed fields (get_field_specs) and,\n"
      "optionally, its vocabularies (get_vocabs); compress runs the whole pipeline\n"
      "into a component file.",
      attrs);
  method(cls, "parse", &parse, py::arg("input_path"), "Parse the input file into {element type: [record, ...]}.");
  method(cls, "get_field_specs", &get_field_specs,
         "{element type: [(field name, field type), ...]} in encoding order.");
  method(cls, "get_vocabs", &get_vocabs, "{vocabulary name: [item, ...]}; none by default.");
  method(cls, "compress", &compress, py::arg("input_path"), py::arg("output_path"), py::arg("preset") = 9,
         "Parse, encode and compress the input into a component file at output_path,\n"
         "print sizes and times, read the file back as a stream-integrity check and\n"
         "return the file's size in bytes.");
  m.attr("Adapter") = cls;
}

}  // namespace qz7::py
