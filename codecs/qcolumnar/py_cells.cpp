/*
 * Applies the codec's cell rules to Python strings and lists: text is viewed as bytes or
 * characters, the rule is run in C++, and a failure becomes a Python exception. Column typing
 * tries the integer test on the cells first and the float test only when that one fails. The zone
 * map function takes a type code of the same kind, reads each cell with the matching conversion
 * and appends the two bounds to a bytearray that belongs to the caller. No state is kept between
 * calls.
 */
#include "codecs/qcolumnar/py_cells.h"

#include <cstring>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/py_common.h"
#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {
namespace {

py::list split_text(py::handle line, py::handle delim, bool quote_aware) {
  const TextPair t(line, delim);
  // Same refusal and message as Python's str.split, which has no meaning for an empty separator
  // either.
  if (t.b.empty()) throw ValueError("empty separator");
  py::list out;
  for_each_cell(t.a, t.b, quote_aware, [&](std::string_view cell) { out.append(t.str(cell)); });
  return out;
}

// Works on characters and not on bytes, so text of any script passes through. Doubled quotes
// inside the field are left as they are.
py::str unquote_text(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
  // The length test keeps a lone quote whole, since its first and last characters are the same
  // one. The text "ab" with its quotes has n = 4, so characters 1 and 2 are kept.
  if (n >= 2 && PyUnicode_READ_CHAR(v.ptr(), 0) == '"' && PyUnicode_READ_CHAR(v.ptr(), n - 1) == '"') {
    PyObject* s = PyUnicode_Substring(v.ptr(), 1, n - 1);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
  }
  return py::reinterpret_borrow<py::str>(v);
}

// _as_float of a str: nullopt when it spells no number (a character above U+00FF never
// belongs to one). TypeError for a non-str.
std::optional<double> float_of(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::string bytes;
  if (!latin1_bytes(v, bytes)) return std::nullopt;
  return parse_float(bytes);
}

// float_of does the parsing. The quotes are taken off here only for the error text, so a quoted
// abc is reported as 'abc'.
double as_float(py::handle v) {
  if (auto f = float_of(v)) return *f;
  py::str inner = unquote_text(v);
  PyErr_Format(PyExc_ValueError, "could not convert string to float: %R", inner.ptr());
  throw py::error_already_set();
}

bool is_canonical_int(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) {
    PyErr_Format(PyExc_TypeError, "_is_canonical_int() argument must be str, not %.200s", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::string bytes;
  // latin1_bytes fails for a character above U+00FF, which no canonical integer contains, so such
  // text gives false and not an error.
  return latin1_bytes(v, bytes) && canonical_int(bytes).has_value();
}

// One cell that is no canonical integer rules out T_INT, and one that is no number makes the
// column T_TEXT: 1 and 2 give T_INT, 1 and 2.5 give T_DEC, 1 and x give T_TEXT. A column without
// cells is T_TEXT. A non-str raises TypeError when the integer pass reaches it, but gives T_TEXT
// when an earlier cell has ended that pass.
int col_type_of(py::handle vals) {
  py::list cells = py::list(py::reinterpret_borrow<py::object>(vals));
  if (cells.empty()) return T_TEXT;
  bool all_int = true;
  for (py::handle v : cells) {
    if (!is_canonical_int(v)) {
      all_int = false;
      break;
    }
  }
  if (all_int) return T_INT;
  for (py::handle v : cells) {
    if (!PyUnicode_Check(v.ptr()) || !float_of(v)) return T_TEXT;
  }
  return T_DEC;
}

bool equals_code(py::handle coltype, int code) {
  // Python's own comparison is used, so it can run code of the object and fail; -1 means that an
  // exception is pending.
  const int eq = PyObject_RichCompareBool(coltype.ptr(), py::int_(code).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

void append_bytearray(py::handle index, std::string_view bytes) {
  if (!PyByteArray_Check(index.ptr())) {
    PyErr_Format(PyExc_TypeError, "index must be a bytearray, not %.200s", Py_TYPE(index.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t old = PyByteArray_GET_SIZE(index.ptr());
  // Resizing may move the buffer, so its address is taken afterwards, and the old length, where
  // the new bytes start, is read before.
  if (PyByteArray_Resize(index.ptr(), old + static_cast<Py_ssize_t>(bytes.size())) < 0) throw py::error_already_set();
  std::memcpy(PyByteArray_AS_STRING(index.ptr()) + old, bytes.data(), bytes.size());
}

// int(cell) as the interpreter reads it: any size, sign, white space, underscores.
py::object int_of(py::handle cell) {
  if (PyUnicode_Check(cell.ptr())) {
    std::string bytes;
    if (latin1_bytes(cell, bytes)) {
      // Canonical 64-bit values skip the interpreter's parser. Other spellings, such as 007 or a
      // number of 2^63 or more, fall through to it.
      if (auto v = canonical_int(bytes)) return py::int_(*v);
    }
  }
  PyObject* v = PyLong_FromUnicodeObject(cell.ptr(), 10);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Writes the lowest value and then the highest, and leaves index untouched for a type other than
// T_INT and T_DEC. The bytes are collected in out first, so a cell that fails to convert leaves
// index as it was.
void encode_zonemap_py(py::handle coltype, py::handle vals, py::handle index) {
  const bool is_int = equals_code(coltype, T_INT);
  if (!is_int && !equals_code(coltype, T_DEC)) return;
  py::list cells = py::list(py::reinterpret_borrow<py::object>(vals));
  if (cells.empty()) throw ValueError("min() arg is an empty sequence");
  std::string out;
  if (is_int) {
    py::object lo, hi;
    for (py::handle cell : cells) {
      py::object v = int_of(cell);
      // An unset object marks the first cell, which becomes both bounds. The cells 5, -3, 9 end
      // with lo = -3 and hi = 9; the values are Python integers, so they may exceed 64 bits.
      if (!lo || less(v, lo)) lo = v;
      if (!hi || less(hi, v)) hi = v;
    }
    qz7::py::put_signed_varint_py(out, lo);
    qz7::py::put_signed_varint_py(out, hi);
  } else {
    double lo = 0, hi = 0;
    bool first = true;
    for (py::handle cell : cells) {
      const double v = as_float(cell);
      if (first) {
        // Both bounds start from the first cell, which keeps the initial 0 out of the range: 2.5
        // and 4.0 give 2.5 and 4.0, not 0 and 4.0.
        lo = hi = v;
        first = false;
        continue;
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    char bytes[16];
    // The doubles are stored as their raw 8 bytes each, in the machine's byte order, lo first.
    std::memcpy(bytes, &lo, 8);
    std::memcpy(bytes + 8, &hi, 8);
    out.assign(bytes, 16);
  }
  append_bytearray(index, out);
}

}  // namespace

py::list split_method(py::handle self, py::handle ln) {
  // Both attributes are read at each call, so a changed delim applies from the next line on.
  py::object delim = self.attr("delim");
  const bool quote_aware = truthy(self.attr("quote_aware"));
  return split_text(ln, delim, quote_aware);
}

void bind_cell_functions(py::module_& m) {
  m.def("_unquote", &unquote_text, py::arg("v"), "v without one layer of surrounding double quotes.");
  m.def(
      "_split_quote_aware", [](py::handle line, py::handle delim) { return split_text(line, delim, true); },
      py::arg("line"), py::arg("delim"),
      "The cells of line: delimiters inside a field that opens with a double quote do not cut.");
  m.def("_as_float", &as_float, py::arg("v"),
        "The number a cell spells (one layer of quotes and surrounding white space ignored); ValueError otherwise.");
  m.def("_is_canonical_int", &is_canonical_int, py::arg("v"),
        "True for \"0\", \"-0\" and -?[1-9][0-9]* within the 64-bit signed range.");
  m.def("_col_type", &col_type_of, py::arg("vals"), "T_INT, T_DEC or T_TEXT of a column's cells.");
  m.def("_encode_zonemap", &encode_zonemap_py, py::arg("coltype"), py::arg("vals"), py::arg("index"),
        "Appends the zone map of one block's cells to the bytearray index.");
}

}  // namespace qz7::qcolumnar::py
