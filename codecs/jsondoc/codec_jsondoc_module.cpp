// Module codec_jsondoc: the jsondoc domain's codec (id 6), one whole JSON document
// kept as a skeleton and per-path value columns.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "codecs/json_common/json_errors.h"
#include "codecs/json_common/py_json.h"
#include "codecs/jsondoc/jsondoc_codec.h"
#include "codecs/jsondoc/skeleton.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"

namespace py = pybind11;
namespace jd = qz7::jsondoc;

namespace {

// The codec object: no fields, no options.
struct JSONDoc {};

// Every value token of each column, for _parse.
struct TokenSink : jd::ValueSink {
  // Views, not copies: the parsed text has to stay alive until parse has turned them into Python
  // strings.
  std::vector<std::vector<std::string_view>> columns;
  void add(uint32_t col, std::string_view token, bool) override {
    // Relies on new column ids arriving in order, each equal to the number of columns so far: 0,
    // 1, 0, 2 works, while a first id of 1 would index past the end.
    if (col == columns.size()) columns.emplace_back();
    columns[col].push_back(token);
  }
};

py::dict stats_dict(const jd::Encoded& enc) {
  py::dict stats;
  stats["mode"] = py::str(enc.document ? "doc" : "raw");
  stats["cols"] = py::int_(enc.cols);
  stats["values"] = py::int_(enc.values);
  return stats;
}

// The character at index j of a text as the interpreter indexes it (a negative j
// counts from the end); IndexError outside.
template <class Char>
size_t scan_chars(const Char* s, Py_ssize_t n, Py_ssize_t i) {
  // Starts after the opening quote, which is taken on trust from the caller: s[i] itself is not
  // looked at.
  Py_ssize_t j = i + 1;
  while (j < n) {
    const Py_ssize_t k = j < 0 ? j + n : j;
    if (k < 0) throw qz7::IndexError("string index out of range");
    const Char c = s[k];
    // Jumps over the escaped character so that an escaped quote does not end the literal. In
    // "a\"b" with i = 0, the backslash at 2 moves j to 4, the quote at 5 ends the scan and the
    // result is 6.
    if (c == '\\')
      j += 2;
    else if (c == '"')
      return static_cast<size_t>(j + 1);
    else
      ++j;
  }
  // Also reached when a backslash is the last character, since the jump of two then passes n.
  throw qz7::ValueError("unterminated string");
}

// A str is read at its own storage width of 1, 2 or 4 bytes, so positions count characters without
// a conversion. Other objects go through ByteView, and positions there count bytes.
py::int_ scan_string(py::handle s, Py_ssize_t i) {
  if (PyUnicode_Check(s.ptr())) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    switch (PyUnicode_KIND(s.ptr())) {
      case PyUnicode_1BYTE_KIND:
        return py::int_(scan_chars(static_cast<const Py_UCS1*>(data), n, i));
      case PyUnicode_2BYTE_KIND:
        return py::int_(scan_chars(static_cast<const Py_UCS2*>(data), n, i));
      default:
        return py::int_(scan_chars(static_cast<const Py_UCS4*>(data), n, i));
    }
  }
  qz7::py::ByteView b(s);
  const auto v = b.view();
  return py::int_(scan_chars(reinterpret_cast<const unsigned char*>(v.data()), static_cast<Py_ssize_t>(v.size()), i));
}

// The UTF-8 bytes of a str (UnicodeEncodeError for a lone surrogate).
std::string_view utf8_view(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "_parse() argument must be str, not %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t n = 0;
  // The UTF-8 form is cached inside the str object, so the view stays valid as long as the caller
  // holds s and must not be freed here.
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}

py::object parse(py::handle s) {
  const std::string_view text = utf8_view(s);
  jd::Skeleton sk;
  TokenSink sink;
  bool ok;
  {
    // The scan touches no Python object, so other threads may run; the lists are built after the
    // lock is back.
    py::gil_scoped_release nogil;
    ok = jd::parse_skeleton(text, sk, sink);
  }
  // Only a refused document gives None. A ValueError thrown by the scan passes through to the
  // caller, where encode_document would turn it into raw mode.
  if (!ok) return py::none();
  py::list columns;
  for (const auto& col : sink.columns) {
    py::list values;
    for (std::string_view tok : col) values.append(qz7::py::utf8_str_strict(tok));
    columns.append(values);
  }
  return py::make_tuple(qz7::py::to_bytes(sk.skeleton), qz7::py::to_bytes(sk.colids), columns);
}

py::dict encode_bytes(py::handle raw) {
  qz7::py::ByteView view(raw);
  jd::Encoded enc;
  {
    py::gil_scoped_release nogil;
    enc = jd::encode_document(view.view());
  }
  py::dict out = qz7::py::to_dict(enc.streams);
  // Added after the streams because a dict keeps insertion order, which makes it the last key.
  out["_stats"] = stats_dict(enc);
  return out;
}

py::tuple encode(py::handle input_path) {
  // The path is converted while the interpreter lock is held; reading and encoding then run
  // without it. data lives outside that block because it is also returned as the third item.
  const std::string path = qz7::py::fs_path(input_path);
  std::string data;
  jd::Encoded enc;
  {
    py::gil_scoped_release nogil;
    data = qz7::read_file(path);
    enc = jd::encode_document(data);
  }
  return py::make_tuple(qz7::py::to_dict(enc.streams), stats_dict(enc), qz7::py::to_bytes(data));
}

py::bytes decode(py::handle streams, py::handle max_output) {
  uint64_t cap = jd::kMaxOutput;
  if (!max_output.is_none()) {
    const auto m = qz7::py::slice_bound(max_output);
    // A negative limit becomes 0, which still lets an empty output through; a plain cast would
    // turn -1 into a huge limit.
    cap = *m < 0 ? 0 : static_cast<uint64_t>(*m);
  }
  qz7::py::StreamLookup lookup(streams);
  jd::DocStreams in;
  in.meta = lookup.require("meta");
  // Makes the same choice as decode_document, so an empty meta means document mode. There, find
  // leaves a missing stream unset and decode_document reports the first one it needs. All lookups
  // come before the lock is released, as they read Python objects.
  if (!in.meta->empty() && (*in.meta)[0] == '\0') {
    in.raw = lookup.require("raw");
  } else {
    in.skeleton = lookup.find("skeleton");
    in.colids = lookup.find("colids");
    in.value_index = lookup.find("value_index");
    in.values = lookup.find("values");
  }
  std::string out;
  try {
    py::gil_scoped_release nogil;
    out = jd::decode_document(in, cap);
  } catch (const qz7::json::Utf8DecodeError& e) {
    // Unwinding has already destroyed nogil, so the lock is held again when the Python error is
    // built. e.data is only a view into the values stream, so it has to be used before lookup goes
    // away.
    qz7::json::py::raise_utf8_error(e.data);  // the streams are still held here
  }
  return qz7::py::to_bytes(out);
}

}  // namespace

QZ7_MODULE(codec_jsondoc, m) {
  m.doc() = "Whole-document JSON codec: skeleton plus per-path value columns (domain jsondoc, codec id 6).";
  qz7::py::install_error_translators();
  // Bound when the module loads: a missing qz7_core or codec_ssh makes this import fail.
  m.attr("encode_varint") = qz7::py::import_name("qz7_core", "encode_varint");
  m.attr("decode_varint") = qz7::py::import_name("codec_ssh", "decode_varint");
  m.attr("_WS") = " \t\r\n";
  m.attr("_NUMSTART") = "-0123456789";
  m.attr("_NUMCHARS") = "+-0123456789.eE";

  m.def("_scan_string", &scan_string, py::arg("s"), py::arg("i"),
        "Position just after the closing quote of the string literal opening at s[i]; "
        "ValueError \"unterminated string\" when s ends first.");

  py::class_<JSONDoc> cls(m, "JSONDoc");
  cls.def(py::init([](const py::args&, const py::kwargs&) { return JSONDoc{}; }),
          "Takes any arguments and ignores them: the codec has no options and keeps no state.");
  cls.def_static("_scan_string", &scan_string, py::arg("s"), py::arg("i"),
                 "Position just after the closing quote of the string literal opening at s[i].");
  cls.def(
      "_parse", [](const JSONDoc&, py::handle s) { return parse(s); }, py::arg("s"),
      "(skeleton, colids, columns) of a document text, or None when it is not one JSON document.");
  cls.def(
      "_encode_bytes", [](const JSONDoc&, py::handle raw) { return encode_bytes(raw); }, py::arg("raw"),
      "The stream set of a byte string, with its statistics under the last key _stats.");
  cls.def(
      "encode", [](const JSONDoc&, py::handle input_path, py::handle) { return encode(input_path); },
      py::arg("input_path"), py::arg("max_lines") = py::none(),
      "(streams, stats, raw) of a whole JSON file; max_lines is accepted and ignored.");
  // None is resolved in decode to kMaxOutput; the 2**34 in the help text repeats that constant and
  // has to change with it.
  cls.def(
      "decode", [](const JSONDoc&, py::handle streams, py::handle max_output) { return decode(streams, max_output); },
      py::arg("streams"), py::kw_only(), py::arg("max_output") = py::none(),
      "The bytes a jsondoc stream set stands for (at most max_output, default 2**34).");
}
