// Running a compiled statement: its conditions as reader predicates, and the scan.
#include <string>
#include <utility>
#include <vector>

#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/where_bounds.h"

namespace qz7::py::sql {

namespace {

using namespace pybind11::literals;
using qz7::sql::Side;

// The record's value under key, or a null object.
py::object field(py::handle rec, const char* key) {
  py::object v = steal(PyObject_CallMethod(rec.ptr(), "get", "s", key));
  return v.is_none() ? py::object() : v;
}

// The text of a literal (kind, text).
py::object literal_text(py::handle lit) { return steal(PySequence_GetItem(lit.ptr(), 1)); }

// The range check of an integer bound: ValueError outside the signed 64-bit range.
py::object checked_int(py::object v, py::handle text) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    PyErr_SetObject(PyExc_ValueError,
                    (py::str("bound ") + py::repr(text) + py::str(" is outside the 64-bit integer range")).ptr());
    throw py::error_already_set();
  }
  return v;
}

py::object float_of(py::handle text) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), text.ptr()));
}

py::object moved_by_one(py::handle v, Side side) {
  return steal(PyNumber_Add(v.ptr(), py::int_(side == Side::lower ? 1 : -1).ptr()));
}

// A bound of an integer column: int() of its text, a strict one moved by one; a text
// that int() refuses as a number (a fraction) stays a float, the next double inward
// when strict, which the reader rounds inward to the integers it admits.
py::object integer_column_bound(py::handle text, bool strict, Side side) {
  PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr());
  if (!i) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    py::object f = float_of(text);
    if (!strict) return f;
    return py::float_(qz7::sql::step_inward(PyFloat_AsDouble(f.ptr()), side));
  }
  py::object v = checked_int(py::reinterpret_steal<py::object>(i), text);
  return strict ? moved_by_one(v, side) : v;
}

// The value of an equality: a number literal (a "num" token that starts like a
// number) as the int or float it spells, compared by value; anything else as text.
py::object equality_value(py::handle lit) {
  py::object text = literal_text(lit);
  py::object kind = steal(PySequence_GetItem(lit.ptr(), 0));
  if (equals(kind, py::str("num")) && PyUnicode_Check(text.ptr())) {
    const std::string t = text_of(text);
    const size_t d = !t.empty() && t[0] == '-' ? 1 : 0;
    if (d < t.size() && t[d] >= '0' && t[d] <= '9') {
      if (PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr()))
        return py::reinterpret_steal<py::object>(i);
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      if (PyObject* f = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), text.ptr()))
        return py::reinterpret_steal<py::object>(f);
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  return reader_text(text);
}

// A bound of a text column, whose range compares the cells that read as numbers: the
// number the text spells (int() when it reads as one, else float()); a strict bound
// is the nearest value inward.
py::object text_column_bound(py::handle text, bool strict, Side side) {
  py::object v;
  if (PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr())) {
    v = checked_int(py::reinterpret_steal<py::object>(i), text);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    v = float_of(text);
  }
  if (!strict) return v;
  if (PyLong_Check(v.ptr())) {
    const long long i = v.cast<long long>();
    if (!qz7::sql::steps_as_double(i)) return moved_by_one(v, side);
    return py::float_(qz7::sql::step_inward(static_cast<double>(i), side));
  }
  return py::float_(qz7::sql::step_inward(PyFloat_AsDouble(v.ptr()), side));
}

// Reader errors that name a reference in its reader form name it as written.
class References {
 public:
  // The reader form of text, remembered when it differs from text.
  py::object add(py::handle text) {
    py::object seen = reader_text(text);
    if (!seen.is(text) && !equals(seen, text)) pairs_.emplace_back(seen, py::reinterpret_borrow<py::object>(text));
    return seen;
  }

  // Runs call; a KeyError "unknown column/field <repr of a reader form>" is raised
  // again naming the reference as written.
  template <class Call>
  py::object translate(Call&& call) const {
    try {
      return call();
    } catch (py::error_already_set& e) {
      if (pairs_.empty() || !e.matches(PyExc_KeyError)) throw;
      py::object args = e.value().attr("args");
      if (py::len(args) != 1) throw;
      for (const auto& [seen, written] : pairs_) {
        if (!equals(args[py::int_(0)], py::str("unknown column/field ") + py::repr(seen))) continue;
        PyErr_SetObject(PyExc_KeyError, (py::str("unknown column/field ") + py::repr(written)).ptr());
        throw py::error_already_set();
      }
      throw;
    }
  }

 private:
  std::vector<std::pair<py::object, py::object>> pairs_;
};

// The column names of a sidecar written for a table without a header row (the
// Parquet bridge's and the database archiver's), in column order; empty when there is
// none. The reader's own names come from the first row, which such an archive holds
// as data.
py::list sidecar_names(py::handle qz7_path) {
  py::list names;
  py::object schema = py::module_::import("parquet_bridge").attr("load_schema")(qz7_path);
  if (!PyDict_Check(schema.ptr()) || PyDict_GetItemString(schema.ptr(), "header") != Py_False) return names;
  PyObject* columns = PyDict_GetItemString(schema.ptr(), "columns");
  if (!columns || !PyList_Check(columns)) return names;
  for (py::handle column : py::reinterpret_borrow<py::list>(columns)) {
    PyObject* name = PyDict_Check(column.ptr()) ? PyDict_GetItemString(column.ptr(), "name") : nullptr;
    if (!name || !PyUnicode_Check(name)) return py::list();
    names.append(py::handle(name));
  }
  return names;
}

// A column reference as the reader takes it: its index when it is one of the
// sidecar's names as written (the first of equal names), else its reader form.
class Columns {
 public:
  explicit Columns(py::list names) : names_(std::move(names)) {}

  py::object key(py::handle written, References& refs) const {
    if (PyUnicode_Check(written.ptr())) {
      Py_ssize_t at = 0;
      for (py::handle name : names_) {
        if (equals(name, written)) return py::int_(at);
        ++at;
      }
    }
    return refs.add(written);
  }

 private:
  py::list names_;
};

py::dict build_where_with(py::handle reader, py::handle conds, References& refs, const Columns& columns) {
  py::module_ self = py::module_::import("qz7_sql");
  py::object t_dec = self.attr("T_DEC"), t_int = self.attr("T_INT");
  py::object coltype = reader.attr("coltype");
  py::dict where;
  for (py::handle kv : py::reinterpret_borrow<py::object>(conds).attr("items")()) {
    py::object col = kv[py::int_(0)], rec = kv[py::int_(1)];
    py::object key = columns.key(col, refs);
    py::object type = refs.translate([&] { return coltype(key); });
    if (py::object eq = field(rec, "eq")) {
      where[key] = py::make_tuple("=", equality_value(eq));
      continue;
    }
    py::object lo = field(rec, "lo"), hi = field(rec, "hi");
    py::object low = py::none(), high = py::none();
    if (equals(type, t_dec)) {
      // Decimals compare as doubles: a strict bound is the next double inward.
      auto bound = [&](py::handle lit, const char* excl, Side side) -> py::object {
        py::object v = float_of(literal_text(lit));
        py::object strict_flag = field(rec, excl);
        if (!strict_flag || !truthy(strict_flag)) return v;
        return py::float_(qz7::sql::step_inward(PyFloat_AsDouble(v.ptr()), side));
      };
      if (lo) low = bound(lo, "lo_excl", Side::lower);
      if (hi) high = bound(hi, "hi_excl", Side::upper);
    } else {
      const bool integer = equals(type, t_int);
      auto bound = [&](py::handle lit, const char* excl, Side side) {
        py::object strict_flag = field(rec, excl);
        const bool strict = strict_flag && truthy(strict_flag);
        return integer ? integer_column_bound(literal_text(lit), strict, side)
                       : text_column_bound(literal_text(lit), strict, side);
      };
      if (lo) low = bound(lo, "lo_excl", Side::lower);
      if (hi) high = bound(hi, "hi_excl", Side::upper);
    }
    where[key] = py::make_tuple(low, high);
  }
  return where;
}

}  // namespace

py::object reader_text(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  if (PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  return latin1_str(text_of(text));
}

py::dict build_where(py::handle reader, py::handle conds) {
  References refs;
  return build_where_with(reader, conds, refs, Columns(py::list()));
}

py::object column_names(py::handle qz7_path, py::handle reader) {
  py::list names;
  for (py::handle name : sidecar_names(qz7_path)) names.append(reader_text(name));
  if (py::len(names) > 0) return names;
  return reader.attr("column_names")();
}

py::tuple run_sql(py::handle qz7_path, py::handle query) {
  py::object reader = py::module_::import("qz7_sql").attr("RangeReader")(qz7_path);
  try {
    py::tuple compiled = compile_sql(query);
    References refs;
    const Columns columns(sidecar_names(qz7_path));
    py::dict where = build_where_with(reader, compiled[1], refs, columns);
    py::object select = py::none();
    if (!compiled[0].is_none()) {
      py::list picked;
      for (py::handle c : compiled[0]) picked.append(columns.key(c, refs));
      select = picked;
    }
    py::object result = refs.translate([&] { return reader.attr("scan")("where"_a = where, "select"_a = select); });
    return py::make_tuple(result, reader);
  } catch (...) {
    // The error that ended the run is the one reported; a failing close adds nothing.
    try {
      reader.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

}  // namespace qz7::py::sql
