// Condition records: one per condition, and several on one column combined into the
// record of the rows they all admit.
#include <optional>

#include "framework/pybridge/objects.h"
#include "interop/sql/py_sql.h"

namespace qz7::py::sql {

namespace {

// One side of a range: its literal, whether it excludes the bound, and whether the
// record says so (the comparison operators write the flag, BETWEEN does not).
struct Bound {
  py::object literal;
  bool strict = false;
  bool flagged = false;
};

struct Record {
  std::optional<Bound> lo, hi;
  py::object eq;  // a literal, or null
};

py::object text_of_literal(py::handle lit) { return steal(PySequence_GetItem(lit.ptr(), 1)); }

bool is_str_literal(py::handle lit) {
  py::object kind = steal(PySequence_GetItem(lit.ptr(), 0));
  return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "str") == 0;
}

// The number a literal's text spells: int() when it reads as one, else float(); a
// null object when neither reads it.
py::object number_of(py::handle lit) {
  py::object text = text_of_literal(lit);
  if (!PyUnicode_Check(text.ptr())) return py::object();
  return qz7::py::number_or_null(text);
}

// ValueError: the bound lit of a range on the column written (as the statement
// writes it) is not a number.
[[noreturn]] void not_a_number(py::handle written, py::handle lit) {
  PyErr_SetObject(PyExc_ValueError,
                  (py::repr(text_of_literal(lit)) +
                   py::str(" is not a number: ranges (>=, <=, >, <, BETWEEN) compare numbers; compare the text of "
                           "column ") +
                   py::repr(written) + py::str(" with ="))
                      .ptr());
  throw py::error_already_set();
}

// The number of a bound of a range on the column written, or not_a_number.
py::object bound_number(py::handle written, py::handle lit) {
  if (py::object v = number_of(lit)) return v;
  not_a_number(written, lit);
}

bool compares(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_nan(py::handle v) { return PyFloat_Check(v.ptr()) && PyFloat_AS_DOUBLE(v.ptr()) != PyFloat_AS_DOUBLE(v.ptr()); }

// -1, 0 or 1 as a < b, a == b, a > b for two numbers, in the engine's order: NaN above
// every number and equal to NaN.
int order(py::handle a, py::handle b) {
  if (is_nan(a) || is_nan(b)) return is_nan(a) - is_nan(b);
  return compares(a, b, Py_LT) ? -1 : compares(a, b, Py_GT) ? 1 : 0;
}

// The tighter of two bounds on one side: the larger lower bound (lower) or the smaller
// upper bound; on a tie the strict one.
Bound tighter(py::handle written, const Bound& a, const Bound& b, bool lower) {
  const int c = order(bound_number(written, b.literal), bound_number(written, a.literal));
  if (c != 0) return (c > 0) == lower ? b : a;
  Bound tie = a;
  tie.strict = a.strict || b.strict;
  tie.flagged = a.flagged || b.flagged;
  return tie;
}

// The equality two equalities agree on, or a null object when none holds both.
py::object agreed(py::handle a, py::handle b) {
  const bool sa = is_str_literal(a), sb = is_str_literal(b);
  if (sa && sb) return equals(text_of_literal(a), text_of_literal(b)) ? py::reinterpret_borrow<py::object>(a) : py::object();
  py::object va = number_of(a), vb = number_of(b);
  if (!va || !vb || order(va, vb) != 0) return py::object();
  // A text that reads as the number is the narrower of the two.
  return py::reinterpret_borrow<py::object>(sb ? b : a);
}

// Whether the equality's value lies within the record's bounds.
bool within(py::handle written, py::handle eq, const Record& r) {
  py::object v = number_of(eq);
  if (!v) return false;
  if (r.lo) {
    const int c = order(v, bound_number(written, r.lo->literal));
    if (c < 0 || (c == 0 && r.lo->strict)) return false;
  }
  if (r.hi) {
    const int c = order(v, bound_number(written, r.hi->literal));
    if (c > 0 || (c == 0 && r.hi->strict)) return false;
  }
  return true;
}

Record empty_record() {
  Record r;
  r.lo = Bound{py::make_tuple("num", "1")};
  r.hi = Bound{py::make_tuple("num", "0")};
  return r;
}

std::optional<Bound> bound_of(py::handle rec, const char* key, const char* excl) {
  PyObject* lit = PyDict_GetItemString(rec.ptr(), key);
  if (!lit) return std::nullopt;
  Bound b{py::reinterpret_borrow<py::object>(lit)};
  if (PyObject* flag = PyDict_GetItemString(rec.ptr(), excl)) {
    b.flagged = true;
    b.strict = truthy(flag);
  }
  return b;
}

Record record_from(py::handle rec) {
  Record r;
  r.lo = bound_of(rec, "lo", "lo_excl");
  r.hi = bound_of(rec, "hi", "hi_excl");
  if (PyObject* eq = PyDict_GetItemString(rec.ptr(), "eq")) r.eq = py::reinterpret_borrow<py::object>(eq);
  return r;
}

py::dict dict_of(const Record& r) {
  py::dict d;
  if (r.lo) d["lo"] = r.lo->literal;
  if (r.hi) d["hi"] = r.hi->literal;
  if (r.lo && r.lo->flagged) d["lo_excl"] = py::bool_(r.lo->strict);
  if (r.hi && r.hi->flagged) d["hi_excl"] = py::bool_(r.hi->strict);
  if (r.eq) d["eq"] = r.eq;
  return d;
}

}  // namespace

void check_range_numbers(py::handle written, py::handle rec) {
  for (const char* key : {"lo", "hi"}) {
    PyObject* lit = PyDict_GetItemString(rec.ptr(), key);
    if (lit && !number_of(lit)) not_a_number(written, lit);
  }
}

py::dict record_of(const Condition& c) {
  py::dict d;
  const bool between = c.lo && c.hi;
  if (c.lo) d["lo"] = c.lo;
  if (c.hi) d["hi"] = c.hi;
  if (!between) {
    const bool strict = PyUnicode_GET_LENGTH(c.op.ptr()) == 1;  // ">" or "<"
    if (c.lo) d["lo_excl"] = py::bool_(strict);
    if (c.hi) d["hi_excl"] = py::bool_(strict);
  }
  if (c.eq) d["eq"] = c.eq;
  return d;
}

py::dict merged_records(py::handle written, py::handle a_rec, py::handle b_rec) {
  Record a = record_from(a_rec);
  const Record b = record_from(b_rec);
  if (b.lo) a.lo = a.lo ? tighter(written, *a.lo, *b.lo, true) : *b.lo;
  if (b.hi) a.hi = a.hi ? tighter(written, *a.hi, *b.hi, false) : *b.hi;
  if (b.eq) {
    if (!a.eq) {
      a.eq = b.eq;
    } else if (!(a.eq = agreed(a.eq, b.eq))) {
      return dict_of(empty_record());
    }
  }
  if (a.eq && (a.lo || a.hi)) {
    if (!within(written, a.eq, a)) return dict_of(empty_record());
    a.lo.reset();
    a.hi.reset();
  }
  return dict_of(a);
}

}  // namespace qz7::py::sql
