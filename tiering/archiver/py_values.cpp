// Driver values: their text forms, their order as watermarks, their ledger form.
#include <charconv>
#include <cstring>

#include "framework/support/errors.h"
#include "tiering/archiver/py_archiver.h"

namespace qz7::py::archiver {

namespace {

// The view points into the UTF-8 copy that CPython caches inside s, so it lives only as long as s
// does. A str holding a lone surrogate has no UTF-8 form, and the pending Python error is
// rethrown.
std::string_view utf8_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}

void append_hex(std::string& out, std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  // Reading as unsigned char keeps bytes above 0x7f from becoming negative indexes into hex.
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
}

// The bytes of a bytes-like value of the kinds drivers return for binary columns.
bool binary_view(PyObject* v, std::string_view& out, Py_buffer& held) {
  if (PyBytes_Check(v)) {
    out = {PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v))};
    return true;
  }
  if (PyByteArray_Check(v)) {
    out = {PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v))};
    return true;
  }
  if (PyMemoryView_Check(v)) {
    // Only this branch fills held, which the caller must release after using out. The flag demands
    // one contiguous block, so a strided view such as m[::2] raises.
    if (PyObject_GetBuffer(v, &held, PyBUF_CONTIG_RO) != 0) throw py::error_already_set();
    out = {static_cast<const char*>(held.buf), static_cast<size_t>(held.len)};
    return true;
  }
  return false;
}

}  // namespace

// The result may point into value, buf_ or held_, so it is good only while value lives and until
// the next call on this object.
std::string_view TextForms::of(py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_CheckExact(v)) return utf8_view(v);
  if (v == Py_None) return {};
  if (PyBool_Check(v)) return v == Py_True ? std::string_view("True") : std::string_view("False");
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // An int past 64 bits, such as 2**63, sets overflow without raising and falls through to str()
    // below.
    if (!overflow) {
      // -1 is also a valid value, so only a pending exception marks it as a failure.
      if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, x);
      buf_.assign(digits, r.ptr);
      return buf_;
    }
  } else if (PyFloat_CheckExact(v)) {
    // 'r' gives the shortest digits that read back as the same double, and the flag keeps 1.0 as
    // "1.0" instead of "1".
    char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    buf_.assign(s);
    PyMem_Free(s);
    return buf_;
  } else {
    std::string_view bytes;
    Py_buffer held{};
    if (binary_view(v, bytes, held)) {
      buf_.assign("\\x");
      append_hex(buf_, bytes);
      // held.obj stays null for bytes and bytearray, which took no buffer.
      if (held.obj) PyBuffer_Release(&held);
      return buf_;
    }
  }
  // Subclasses of str, int and float other than bool also land here, so their own __str__ decides
  // the text. held_ keeps the new str alive behind the returned view.
  PyObject* s = PyObject_Str(v);
  if (!s) throw py::error_already_set();
  held_ = py::reinterpret_steal<py::object>(s);
  return utf8_view(s);
}

std::string text_form(py::handle value) {
  TextForms forms;
  return std::string(forms.of(value));
}

bool WatermarkOrder::is_number(py::handle value) {
  PyObject* v = value.ptr();
  // bool is a subclass of int and would pass the next check.
  if (PyBool_Check(v)) return false;
  if (PyLong_Check(v) || PyFloat_Check(v)) return true;
  if (PyUnicode_Check(v) || v == Py_None) return false;
  if (!decimal_) {
    // A Decimal can only exist once its module is loaded.
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "decimal");  // borrowed
    // Nothing is cached here, so a later call looks again once decimal has been loaded.
    if (!mod) return false;
    decimal_ = py::reinterpret_borrow<py::object>(mod).attr("Decimal");
  }
  const int r = PyObject_IsInstance(v, decimal_.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Two numbers compare by value, so 9 is less than 10 although the text "10" sorts before "9". Any
// other pair, a number against a str included, compares by the given texts.
bool WatermarkOrder::less(py::handle a, std::string_view a_text, py::handle b, std::string_view b_text) {
  if (is_number(a) && is_number(b)) {
    if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {
      int oa = 0, ob = 0;
      const long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &oa);
      const long long y = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
      if (!oa && !ob) return x < y;
    }
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  // Code-point order of two texts is the byte order of their UTF-8 forms.
  return a_text < b_text;
}

py::object json_value(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
    return py::reinterpret_borrow<py::object>(value);
  WatermarkOrder order;
  // Ints and floats have already returned, so a number here is a Decimal and has is_finite.
  // Infinities and NaN go on to the text form.
  if (order.is_number(value) && value.attr("is_finite")().cast<bool>()) {
    py::object whole = value.attr("to_integral_value")();
    // Decimal("5.00") equals its rounded value and becomes the int 5, while Decimal("5.25")
    // becomes the float 5.25.
    const int integral = PyObject_RichCompareBool(v, whole.ptr(), Py_EQ);
    if (integral < 0) throw py::error_already_set();
    py::object builtins = py::module_::import("builtins");
    return builtins.attr(integral ? "int" : "float")(value);
  }
  const std::string text = text_form(value);
  return py::str(text);
}

std::string require_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw TypeError(std::string(what) + " must be str, not " +
                    py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return std::string(utf8_view(value.ptr()));
}

std::string repr_text(py::handle value) {
  PyObject* r = PyObject_Repr(value.ptr());
  if (!r) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(r);
  // A repr keeps lone surrogates as they are; write them as the escapes str() would.
  py::bytes b = held.attr("encode")("utf-8", "backslashreplace");
  return std::string(b);
}

// Joining inside Python requires each part to be a str already, or join raises TypeError. It also
// carries lone surrogates, which utf8_view refuses.
py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(p);
  return py::str("").attr("join")(items);
}

}  // namespace qz7::py::archiver
