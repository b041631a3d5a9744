/*
 * Converts between Python str objects and byte strings, choosing the route by how the interpreter
 * stores the str. CPython keeps a str in its narrowest width, so one-byte storage means no
 * character above U+00FF, and that buffer can be viewed as Latin-1 without a copy; wider text is
 * encoded first. Views borrow, so the str or the encoded bytes must outlive them. A failed
 * interpreter call is rethrown as py::error_already_set with its Python error, so callers hold the
 * GIL.
 */
#include "text.h"

namespace qz7::py {

py::str latin1_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string_view latin1_view(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyUnicode_READY(s.ptr()) != 0) throw py::error_already_set();
  if (PyUnicode_KIND(s.ptr()) != PyUnicode_1BYTE_KIND) {
    // Let the codec raise its own UnicodeEncodeError with position and reason.
    PyObject* b = PyUnicode_AsLatin1String(s.ptr());
    if (!b) throw py::error_already_set();
    Py_DECREF(b);
    // Encoding succeeded although the str is stored wide; an error must be set by hand, because
    // error_already_set needs one to carry.
    PyErr_SetString(PyExc_SystemError, "unexpected wide string");
    throw py::error_already_set();
  }
  return {static_cast<const char*>(PyUnicode_DATA(s.ptr())),
          static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr()))};
}

py::str utf8_str(std::string_view bytes) {
  // An undecodable byte such as 0xFF becomes U+DCFF, which text_of turns back into 0xFF; without
  // the handler such file names would raise.
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str utf8_str_strict(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string text_of(py::handle obj) {
  py::str s(obj);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::object shown_text(py::handle v) {
  // A wide str cannot be one character per byte, so it is returned as it is. A one-byte buffer is
  // read as UTF-8: the two characters U+00C3 U+00A9 become the single U+00E9.
  if (!PyUnicode_Check(v.ptr()) || PyUnicode_KIND(v.ptr()) != PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(v);
  PyObject* s = PyUnicode_DecodeUTF8(static_cast<const char*>(PyUnicode_DATA(v.ptr())), PyUnicode_GET_LENGTH(v.ptr()),
                                     "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

std::string available_names(py::handle names) {
  if (names.is_none() || py::len(names) == 0) return "use integer indices";
  py::list shown;
  for (py::handle n : names) shown.append(shown_text(n));
  return text_of(py::repr(shown));
}

std::string basename_text(py::handle path) {
  return text_of(py::module_::import("os").attr("path").attr("basename")(path));
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(p);
  return py::str("").attr("join")(items);
}

namespace {

[[noreturn]] void not_str(py::handle s, const char* what) {
  PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(s.ptr())->tp_name);
  throw py::error_already_set();
}

bool is_latin1(py::handle s) { return PyUnicode_KIND(s.ptr()) == PyUnicode_1BYTE_KIND; }

std::string_view latin1_data(py::handle s) {
  return {static_cast<const char*>(PyUnicode_DATA(s.ptr())), static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr()))};
}

// surrogatepass encodes a lone surrogate, such as U+D800 as ED A0 80, and str_from decodes with
// the same handler, so pieces come back unchanged.
py::object utf8_of(py::handle s) {
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(b);
}

std::string_view bytes_data(const py::object& b) {
  return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// In UTF-8 a piece must begin and end on character boundaries, otherwise decoding raises.
py::str str_from(std::string_view piece, bool latin1) {
  PyObject* s = latin1 ? PyUnicode_DecodeLatin1(piece.data(), static_cast<Py_ssize_t>(piece.size()), nullptr)
                       : PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

AnyText::AnyText(py::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr())) not_str(s, what);
  if (is_latin1(s)) {
    view_ = latin1_data(s);
    return;
  }
  latin1_ = false;
  // Held in a member because view_ points into this bytes object; the Latin-1 branch holds
  // nothing, so there the caller must keep s alive.
  utf8_ = utf8_of(s);
  view_ = bytes_data(utf8_);
}

py::str AnyText::str(std::string_view piece) const { return str_from(piece, latin1_); }

TextPair::TextPair(py::handle x, py::handle y) {
  if (!PyUnicode_Check(x.ptr())) not_str(x, "line");
  if (!PyUnicode_Check(y.ptr())) not_str(y, "delimiter");
  // One wide text sends both through UTF-8: U+00E9 is E9 in Latin-1 but C3 A9 in UTF-8, so mixed
  // encodings would not match.
  latin1 = is_latin1(x) && is_latin1(y);
  if (latin1) {
    a = latin1_data(x);
    b = latin1_data(y);
    return;
  }
  ka_ = utf8_of(x);
  kb_ = utf8_of(y);
  a = bytes_data(ka_);
  b = bytes_data(kb_);
}

py::str TextPair::str(std::string_view piece) const { return str_from(piece, latin1); }

std::string hash_bytes(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) not_str(s, "value");
  if (is_latin1(s)) return std::string(latin1_data(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  // Starts as all question marks, and the loop overwrites those whose character fits a byte:
  // U+0061 U+20AC gives 61 3F. Different texts can thus share the same bytes.
  std::string out(static_cast<size_t>(n), '?');
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch <= 0xFF) out[static_cast<size_t>(i)] = static_cast<char>(ch);
  }
  return out;
}

bool latin1_bytes(py::handle s, std::string& out) {
  if (!PyUnicode_Check(s.ptr())) not_str(s, "value");
  // out keeps its earlier contents here.
  if (!is_latin1(s)) return false;
  out.assign(latin1_data(s));
  return true;
}

}  // namespace qz7::py
