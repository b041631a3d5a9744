#include "framework/pushdown/py_predicates.h"

#include <cmath>
#include <string>

#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::pushdown::py {
namespace {

using qz7::py::equals;
using qz7::py::hash_bytes;
using qz7::py::latin1_bytes;
using qz7::py::steal;
using qz7::py::truthy;
using namespace pybind11::literals;

enum class Side { lower, upper };

// The largest magnitude below which every integer is a double: 2^53.
constexpr i128 kExactDouble = i128{1} << 53;

// A bound of an integer column: integers as they are, text through int(), a float
// rounded inward (NaN and infinities stay floats), other numbers through
// math.ceil / math.floor.
py::object int_column_bound(py::handle v, Side side) {
  if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  if (PyUnicode_Check(v.ptr())) return steal(PyLong_FromUnicodeObject(v.ptr(), 10));
  if (PyFloat_Check(v.ptr())) {
    const double d = PyFloat_AS_DOUBLE(v.ptr());
    if (!std::isfinite(d)) return py::reinterpret_borrow<py::object>(v);
    return steal(PyLong_FromDouble(side == Side::lower ? std::ceil(d) : std::floor(d)));
  }
  py::object math = py::module_::import("math");
  return math.attr(side == Side::lower ? "ceil" : "floor")(v);
}

// A bound of a text column under a range: integers as they are, text through int(),
// anything else as a float.
py::object text_column_bound(py::handle v) {
  if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  if (PyUnicode_Check(v.ptr())) return steal(PyLong_FromUnicodeObject(v.ptr(), 10));
  if (PyFloat_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return steal(PyNumber_Float(v.ptr()));
}

// A bound of a decimal column: text as a cell number (without unquoting), anything
// else through float().
py::object float_bound(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) return steal(PyNumber_Float(v.ptr()));
  std::string bytes;
  std::optional<double> f;
  if (latin1_bytes(v, bytes) && unquote(bytes).size() == bytes.size()) f = parse_float(bytes);
  if (!f) {
    PyErr_Format(PyExc_ValueError, "could not convert string to float: %R", v.ptr());
    throw py::error_already_set();
  }
  return py::float_(*f);
}

// A bound of a decimal column: an integer beyond what a double holds exactly (2^53 in
// magnitude), given as an int or as a text int() reads, stays that integer, compared
// exactly (integers past 64 bits are stored in decimal columns); anything else as
// float_bound.
py::object decimal_bound(py::handle v) {
  py::object i;
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
    i = py::reinterpret_borrow<py::object>(v);
  } else if (PyUnicode_Check(v.ptr())) {
    if (PyObject* n = PyLong_FromUnicodeObject(v.ptr(), 10)) {
      i = py::reinterpret_steal<py::object>(n);
    } else {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  if (i) {
    const Num n = num_from(i);
    if (n.kind == Num::Kind::big || n.i > kExactDouble || n.i < -kExactDouble) return i;
  }
  return float_bound(v);
}

// The matcher form of a decimal column's bounds: exact ("range") when a side is an
// integer (decimal_bound), else in doubles ("frange").
py::tuple decimal_range(py::object lo, py::object hi) {
  const bool exact = PyLong_Check(lo.ptr()) || PyLong_Check(hi.ptr());
  return py::make_tuple(exact ? "range" : "frange", lo, hi);
}

// lo, hi = p, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle p) {
  PyObject* it = PyObject_GetIter(p.ptr());
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* x = PyIter_Next(iter.ptr());
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    got[i] = py::reinterpret_steal<py::object>(x);
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    throw ValueError("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {got[0], got[1]};
}

// The column type of key col: coltypes[col] for 0 <= col < len(coltypes).
py::object column_type(py::handle col, py::handle coltypes) {
  if (!PyIndex_Check(col.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(col.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t c = PyNumber_AsSsize_t(col.ptr(), nullptr);
  if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Size(coltypes.ptr());
  if (n < 0) throw py::error_already_set();
  if (c < 0 || c >= n) {
    throw IndexError("qcolumnar: predicate column " + std::to_string(c) + " is outside 0.." + std::to_string(n - 1) +
                     " (the table has " + std::to_string(n) + " columns)");
  }
  return steal(PySequence_GetItem(coltypes.ptr(), c));
}

}  // namespace

py::dict norm_predicates(py::handle predicates, py::handle coltypes) {
  py::dict out;
  if (predicates.is_none() || !truthy(predicates)) return out;
  py::object items = py::reinterpret_borrow<py::object>(predicates).attr("items")();
  const py::object inf = py::float_(INFINITY), minus_inf = py::float_(-INFINITY);
  // The upper end of a range open above on a column whose cells may spell NaN: NaN,
  // which the engine orders above every number.
  const py::object top = py::float_(NAN);
  const py::str eq_sign("="), eq_text_sign("eq_text"), eq_json_sign("eq_json");
  for (py::handle kv : items) {
    py::object col = kv[py::int_(0)], p = kv[py::int_(1)];
    py::object t = column_type(col, coltypes);
    const bool is_int = equals(t, py::int_(T_INT));
    const bool is_dec = !is_int && equals(t, py::int_(T_DEC));
    const bool pair = (PyTuple_Check(p.ptr()) || PyList_Check(p.ptr())) && py::len(p) == 2;
    if (pair && equals(p[py::int_(0)], eq_text_sign)) {
      // A text equality compares the cell's text on every column type.
      py::object v = p[py::int_(1)];
      out[col] = py::make_tuple("eq_text", PyUnicode_Check(v.ptr()) ? v : steal(PyObject_Str(v.ptr())));
      continue;
    }
    if ((PyTuple_Check(p.ptr()) || PyList_Check(p.ptr())) && py::len(p) == 3 &&
        equals(p[py::int_(0)], py::str("truth"))) {
      // Truth values of a BOOLEAN column, 0 for false and 1 for true.
      out[col] = py::make_tuple("truth", steal(PyNumber_Index(py::object(p[py::int_(1)]).ptr())),
                                steal(PyNumber_Index(py::object(p[py::int_(2)]).ptr())));
      continue;
    }
    if (pair && equals(p[py::int_(0)], eq_json_sign)) {
      py::object v = p[py::int_(1)];
      out[col] = py::make_tuple("eq_json", PyUnicode_Check(v.ptr()) ? v : steal(PyObject_Str(v.ptr())));
      continue;
    }
    if (PyTuple_Check(p.ptr()) && py::len(p) == 5 && equals(p[py::int_(0)], py::str("temporal"))) {
      // A range of dates or timestamps, already in its matcher form.
      out[col] = p;
      continue;
    }
    if ((PyTuple_Check(p.ptr()) || PyList_Check(p.ptr())) && py::len(p) == 2 && equals(p[py::int_(0)], eq_sign)) {
      py::object v = p[py::int_(1)];
      if (is_int) {
        out[col] = py::make_tuple("range", int_column_bound(v, Side::lower), int_column_bound(v, Side::upper));
      } else if (is_dec) {
        py::object b = decimal_bound(v);
        out[col] = decimal_range(b, b);
      } else if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr())) {
        // A number compares with the cells that read as numbers, by value.
        out[col] = py::make_tuple("range", v, v);
      } else {
        out[col] = py::make_tuple("eq_text", PyUnicode_Check(v.ptr()) ? v : steal(PyObject_Str(v.ptr())));
      }
      continue;
    }
    auto [lo, hi] = unpack_pair(p);
    if (is_dec) {
      out[col] = decimal_range(lo.is_none() ? minus_inf : decimal_bound(lo), hi.is_none() ? top : decimal_bound(hi));
    } else if (is_int) {
      out[col] = py::make_tuple("range", lo.is_none() ? minus_inf : int_column_bound(lo, Side::lower),
                                hi.is_none() ? inf : int_column_bound(hi, Side::upper));
    } else {
      out[col] = py::make_tuple("range", lo.is_none() ? minus_inf : text_column_bound(lo),
                                hi.is_none() ? top : text_column_bound(hi));
    }
  }
  return out;
}

py::tuple json_range(py::handle column, py::handle items) {
  const auto refuse = [&]() {
    py::object shown = py::module_::import("json").attr("dumps")(items, "ensure_ascii"_a = false);
    throw ValueError("column " + py::repr(column).cast<std::string>() + ": " + shown.cast<std::string>() +
                     " is not a predicate; use [low, high] with numbers (null for an open side) or [\"=\", value]");
  };
  if (!(PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) || py::len(items) != 2) refuse();
  py::object sides[2];
  for (int i = 0; i < 2; ++i) {
    py::object v = py::reinterpret_borrow<py::object>(items[py::int_(i)]);
    if (PyUnicode_Check(v.ptr())) {
      PyObject* n = PyLong_FromUnicodeObject(v.ptr(), 10);
      if (!n && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        n = PyFloat_FromString(v.ptr());
        if (!n && PyErr_ExceptionMatches(PyExc_ValueError)) {
          PyErr_Clear();
          refuse();
        }
      }
      if (!n) throw py::error_already_set();
      v = py::reinterpret_steal<py::object>(n);
    } else if (!v.is_none() && !PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
      refuse();
    }
    sides[i] = v;
  }
  return py::make_tuple(sides[0], sides[1]);
}

py::tuple equality_predicate(py::handle value) {
  return py::make_tuple(PyUnicode_Check(value.ptr()) ? "eq_text" : "=", value);
}

Num num_from(py::handle value) {
  if (PyFloat_Check(value.ptr())) return Num::of_real(PyFloat_AS_DOUBLE(value.ptr()));
  if (!PyLong_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "a matcher bound must be int or float, not %.200s", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) return Num::of_int(v);
  py::object text = steal(PyObject_Str(steal(PyNumber_Absolute(value.ptr())).ptr()));
  return Num::of_digits(overflow < 0, text.cast<std::string>());
}

std::vector<Matcher> matchers_from(py::handle normalized) {
  std::vector<Matcher> out;
  for (py::handle kv : py::reinterpret_borrow<py::object>(normalized).attr("items")()) {
    py::object col = kv[py::int_(0)], form = kv[py::int_(1)];
    Matcher m;
    const int64_t c = qz7::py::clamp_int(col);
    m.column = c < 0 ? SIZE_MAX : static_cast<size_t>(c);
    const std::string kind = py::str(form[py::int_(0)]).cast<std::string>();
    if (kind == "eq_text" || kind == "eq_json") {
      m.kind = kind == "eq_text" ? Matcher::Kind::eq_text : Matcher::Kind::eq_json;
      py::object text = form[py::int_(1)];
      m.matchable = latin1_bytes(text, m.text);
      m.probe = hash_bytes(text);
    } else if (kind == "frange") {
      m.kind = Matcher::Kind::frange;
      m.flo = py::float_(form[py::int_(1)]).cast<double>();
      m.fhi = py::float_(form[py::int_(2)]).cast<double>();
    } else if (kind == "range" || kind == "truth") {
      m.kind = kind == "range" ? Matcher::Kind::range : Matcher::Kind::truth;
      m.lo = num_from(form[py::int_(1)]);
      m.hi = num_from(form[py::int_(2)]);
    } else if (kind == "temporal") {
      m.kind = Matcher::Kind::temporal;
      const auto type = temporal_type_named(py::str(form[py::int_(1)]).cast<std::string>(),
                                            py::str(form[py::int_(2)]).cast<std::string>());
      if (!type) throw ValueError("unknown date or timestamp type " + py::repr(form).cast<std::string>());
      m.moments = *type;
      m.lo = num_from(form[py::int_(3)]);
      m.hi = num_from(form[py::int_(4)]);
    } else {
      throw ValueError("unknown matcher kind " + kind);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace qz7::pushdown::py
