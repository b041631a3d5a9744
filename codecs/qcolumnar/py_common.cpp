#include "codecs/qcolumnar/py_common.h"

#include "framework/pybridge/ints.h"

namespace qz7::qcolumnar::py {

py::object module_attr(const char* name) {
  return py::module_::import("codec_qcolumnar").attr(name);
}

int64_t module_int(const char* name) { return qz7::py::clamp_int(module_attr(name)); }

uint64_t max_block_out() {
  const int64_t v = module_int("_MAX_BLOCK_OUT");
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

uint64_t row_group_of(py::handle self, py::handle arg, const char* domain) {
  py::object rg = truthy(arg) ? py::reinterpret_borrow<py::object>(arg) : py::object(self.attr("row_group"));
  if (PyLong_Check(rg.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rg.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && v > 0) return static_cast<uint64_t>(v);
  }
  PyErr_Format(PyExc_ValueError, "%s: the row group size must be a positive integer, not %R", domain, rg.ptr());
  throw py::error_already_set();
}

py::object int_from_u128(u128 v) { return qz7::py::int_from_u128(v); }

py::object int_from_i128(i128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX)
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(v)));
  if (v >= 0) return int_from_u128(static_cast<u128>(v));
  return int_from_u128(static_cast<u128>(-(v + 1)) + 1).attr("__neg__")();
}

u128 u128_from_int(py::handle value) {
  PyObject* idx = PyNumber_Index(value.ptr());
  if (!idx) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(idx);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 0)) return 0;
  if (overflow == 0) return static_cast<u128>(n);
  const int64_t bits = static_cast<int64_t>(_PyLong_NumBits(idx));
  if (bits > 128) return ~u128{0};
  unsigned char le[16] = {};
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(idx), le, 16, 1, 0) < 0) throw py::error_already_set();
  u128 out = 0;
  for (int i = 15; i >= 0; --i) out = (out << 8) | le[i];
  return out;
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

py::object utf8_of(py::handle s) {
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(b);
}

std::string_view bytes_data(const py::object& b) {
  return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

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
  utf8_ = utf8_of(s);
  view_ = bytes_data(utf8_);
}

py::str AnyText::str(std::string_view piece) const { return str_from(piece, latin1_); }

TextPair::TextPair(py::handle x, py::handle y) {
  if (!PyUnicode_Check(x.ptr())) not_str(x, "line");
  if (!PyUnicode_Check(y.ptr())) not_str(y, "delimiter");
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
  std::string out(static_cast<size_t>(n), '?');
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch <= 0xFF) out[static_cast<size_t>(i)] = static_cast<char>(ch);
  }
  return out;
}

bool latin1_bytes(py::handle s, std::string& out) {
  if (!PyUnicode_Check(s.ptr())) not_str(s, "value");
  if (!is_latin1(s)) return false;
  out.assign(latin1_data(s));
  return true;
}

}  // namespace qz7::qcolumnar::py
