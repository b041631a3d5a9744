// Module codec_columnar: the delimited-table codec (domain columnar, codec id 4).
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/columnar/columnar_decoder.h"
#include "codecs/columnar/columnar_encoder.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace py = pybind11;
using qz7::py::ByteView;

namespace {

// Should a name occur twice, the later entry replaces the earlier one.
py::dict to_dict(const qz7::StreamSet& streams) {
  py::dict d;
  for (const auto& [name, bytes] : streams.items) d[py::str(name)] = qz7::py::to_bytes(bytes);
  return d;
}

py::dict to_dict(const qz7::Stats& stats) {
  py::dict d;
  for (const auto& [key, value] : stats.items) d[py::str(key)] = py::int_(value);
  return d;
}

// Holds the two encoding settings and moves data between Python objects and the C++ codec. Each
// method converts its arguments first, runs the codec with the GIL released, and builds Python
// results once the GIL is held again.
class ColumnarDelimited {
 public:
  // Takes raw handles so that the type and length checks are made here, with their own messages;
  // quote_aware may be any object with a truth value.
  ColumnarDelimited(py::handle delimiter, py::handle quote_aware) {
    if (!PyUnicode_Check(delimiter.ptr()) || PyUnicode_GetLength(delimiter.ptr()) != 1)
      throw qz7::ValueError("delimiter must be a single character");
    const Py_UCS4 ch = PyUnicode_ReadChar(delimiter.ptr(), 0);
    // Code points up to 0xFF fit in one byte, so "é" (0xE9) is accepted and compared as a single
    // byte of the table.
    if (ch > 0xFF) throw qz7::ValueError("delimiter must be a Latin-1 character");
    delimiter_ = static_cast<char>(ch);
    const int truth = PyObject_IsTrue(quote_aware.ptr());
    // A negative result means the object's own truth test raised; that Python exception is passed
    // on.
    if (truth < 0) throw py::error_already_set();
    quote_aware_ = truth == 1;
  }

  py::tuple encode(py::handle input_path, py::handle max_lines) {
    const std::string path = qz7::py::fs_path(input_path);
    const std::optional<int64_t> limit = qz7::py::slice_bound(max_lines);
    // Declared outside the block so that the results outlive it and can be converted with the GIL
    // held.
    qz7::columnar::EncodedTable enc;
    std::string covered;
    {
      // From here to the end of the block no Python object may be touched; path and limit were
      // converted beforehand for that reason.
      py::gil_scoped_release nogil;
      const std::string data = qz7::read_file(path);
      qz7::Lines lines = qz7::split_lines(data);
      qz7::apply_max_lines(lines.lines, limit);
      enc = qz7::columnar::encode_table(lines.lines, lines.trailing_nl, delimiter_, quote_aware_);
      // Computed after the line limit is applied, so it covers just the lines that were encoded.
      covered = qz7::covered_bytes(lines.lines, lines.trailing_nl);
    }
    return py::make_tuple(to_dict(enc.streams), to_dict(enc.stats), qz7::py::to_bytes(covered));
  }

  // Copies the lines into one chunk and splits it again, so encode_table gets the split's own
  // lines and newline flag, not the arguments. For "a" and "b" with trailing_nl the chunk is
  // "a\nb\n".
  py::tuple encode_lines(py::handle lines, py::handle trailing_nl) {
    const int trailing = PyObject_IsTrue(trailing_nl.ptr());
    if (trailing < 0) throw py::error_already_set();
    // The chunk's bytes: the lines joined by "\n", then "\n" when trailing_nl.
    std::string chunk;
    // Gives a new reference to a list or tuple. seq must stay alive while items is used, since
    // those pointers are borrowed from it.
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(lines.ptr(), "lines must be a sequence of str"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    size_t total = 0;
    // One extra byte per line covers the separators and the final newline, so the chunk is
    // allocated once.
    for (Py_ssize_t i = 0; i < n; ++i) total += qz7::py::latin1_view(items[i]).size() + 1;
    chunk.reserve(total);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) chunk.push_back('\n');
      chunk.append(qz7::py::latin1_view(items[i]));
    }
    if (trailing) chunk.push_back('\n');
    qz7::columnar::EncodedTable enc;
    {
      // The chunk holds its own copy of the bytes, so encoding needs no Python object.
      py::gil_scoped_release nogil;
      const qz7::Lines split = qz7::split_lines(chunk);
      enc = qz7::columnar::encode_table(split.lines, split.trailing_nl, delimiter_, quote_aware_);
    }
    return py::make_tuple(to_dict(enc.streams), to_dict(enc.stats));
  }

  // Reads neither delimiter_ nor quote_aware_; the result depends on the streams alone.
  py::bytes decode(py::handle streams) {
    // Like every codec, refuses what is no stream set with a TypeError.
    if (!py::hasattr(streams, "items"))
      throw qz7::TypeError("stream set must be a mapping of stream names to bytes, not '" +
                           std::string(Py_TYPE(streams.ptr())->tp_name) + "'");
    py::object items = py::reinterpret_borrow<py::object>(streams).attr("items")();
    // The holders must outlive the views, which point at what they expose.
    std::vector<std::unique_ptr<ByteView>> holders;
    std::vector<std::string> names;
    for (py::handle kv : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      if (!PyUnicode_Check(pair[0].ptr())) throw qz7::ValueError("stream names must be str");
      names.push_back(pair[0].cast<std::string>());
      holders.push_back(std::make_unique<ByteView>(pair[1]));
    }
    std::vector<std::pair<std::string_view, std::string_view>> views;
    // Made only after names is complete: growing that vector can move its strings and leave
    // earlier views dangling.
    for (size_t i = 0; i < names.size(); ++i) views.emplace_back(names[i], holders[i]->view());
    std::string out;
    {
      // Ends before holders goes out of scope, so the buffers are released with the GIL held.
      py::gil_scoped_release nogil;
      out = qz7::columnar::decode_table(views);
    }
    return qz7::py::to_bytes(out);
  }

  py::str delimiter() const { return qz7::py::latin1_str(std::string_view(&delimiter_, 1)); }
  bool quote_aware() const { return quote_aware_; }

 private:
  // Both settings are written only by the constructor, so the encoders can read them without the
  // GIL.
  char delimiter_ = ',';
  bool quote_aware_ = false;
};

}  // namespace

QZ7_MODULE(codec_columnar, m) {
  m.doc() = "Delimited-table codec (domain columnar, codec id 4): per-column streams.";
  qz7::py::install_error_translators();

  py::class_<ColumnarDelimited>(m, "ColumnarDelimited",
                                "Lossless codec for delimited text tables (CSV, TSV, ...).")
      .def(py::init<py::handle, py::handle>(), py::arg("delimiter") = ",", py::arg("quote_aware") = false)
      .def("encode", &ColumnarDelimited::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
           "(streams, stats, covered bytes) of the file, or of its first max_lines lines.")
      .def("encode_lines", &ColumnarDelimited::encode_lines, py::arg("lines"), py::arg("trailing_nl"),
           "(streams, stats) of one chunk of Latin-1 lines without their newlines.")
      .def("decode", &ColumnarDelimited::decode, py::arg("streams"),
           "The bytes a stream set stands for, whatever delimiter and quote mode encoded it.")
      .def_property_readonly("delimiter", &ColumnarDelimited::delimiter)
      .def_property_readonly("quote_aware", &ColumnarDelimited::quote_aware);
}
