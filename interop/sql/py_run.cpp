// Running a compiled statement: its conditions as reader predicates, and the scan.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/json_common/json_values.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/timestamp_text.h"
#include "interop/sql/typed_cells.h"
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

// What the sidecar of a table without a header row (the Parquet bridge's and the
// database archiver's) says of its columns, in column order: their names, and their
// Arrow type texts where it gives them. Empty when there is no such sidecar. The
// reader's own names come from the first row, which such an archive holds as data.
struct Sidecar {
  py::list names;
  std::vector<std::string> types;  // "" where the sidecar gives none
};

Sidecar sidecar_of(py::handle qz7_path) {
  Sidecar out;
  py::object schema = py::module_::import("parquet_bridge").attr("load_schema")(qz7_path);
  if (!PyDict_Check(schema.ptr()) || PyDict_GetItemString(schema.ptr(), "header") != Py_False) return out;
  PyObject* columns = PyDict_GetItemString(schema.ptr(), "columns");
  if (!columns || !PyList_Check(columns)) return out;
  for (py::handle column : py::reinterpret_borrow<py::list>(columns)) {
    PyObject* name = PyDict_Check(column.ptr()) ? PyDict_GetItemString(column.ptr(), "name") : nullptr;
    if (!name || !PyUnicode_Check(name)) return Sidecar();
    out.names.append(py::handle(name));
    PyObject* type = PyDict_GetItemString(column.ptr(), "type");
    out.types.push_back(type && PyUnicode_Check(type) ? text_of(type) : std::string());
  }
  return out;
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

// One column of the where mapping: the first reference to it as the reader takes it,
// its index and type code, and the record of every condition on it.
struct Target {
  py::object key, index, type, rec;
};

[[noreturn]] void refuse(const py::str& message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// The targets of the conditions (column reference as written, record), in order of
// first appearance: every reference is typed through the reader (one it cannot
// resolve fails here), and references to one column share one target, whose record
// admits only the rows every condition admits. typed(written, index, rec) may replace
// a record by what the column's type makes of its literals.
template <class Typed>
std::vector<Target> targets_of(py::handle reader, const std::vector<std::pair<py::object, py::object>>& conds,
                               References& refs, const Columns& columns, Typed&& typed) {
  py::object coltype = reader.attr("coltype");
  py::object resolve = py::hasattr(reader, "resolve") ? py::object(reader.attr("resolve")) : py::object();
  std::vector<Target> targets;
  for (const auto& [col, rec_in] : conds) {
    py::object key = columns.key(col, refs);
    // Resolved once: a name costs the reader a read of the first row.
    py::object index = resolve ? refs.translate([&] { return resolve(key); }) : key;
    py::object type = refs.translate([&] { return coltype(index); });
    py::object rec = typed(col, index, rec_in);
    auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return equals(t.index, index); });
    if (same == targets.end()) {
      targets.push_back(Target{key, index, type, rec});
    } else {
      same->rec = merged_records(col, same->rec, rec);
    }
  }
  return targets;
}

// The reader's predicate of one column's record.
py::object predicate_of(const Target& t, py::handle t_dec, py::handle t_int) {
  py::handle rec = t.rec;
  if (py::object eq = field(rec, "eq")) {
    // A quoted literal compares as text on every column type.
    py::object kind = steal(PySequence_GetItem(eq.ptr(), 0));
    if (equals(kind, py::str("str")) && (equals(t.type, t_dec) || equals(t.type, t_int)))
      return py::make_tuple("eq_text", reader_text(literal_text(eq)));
    return py::make_tuple("=", equality_value(eq));
  }
  py::object lo = field(rec, "lo"), hi = field(rec, "hi");
  py::object low = py::none(), high = py::none();
  if (equals(t.type, t_dec)) {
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
    const bool integer = equals(t.type, t_int);
    auto bound = [&](py::handle lit, const char* excl, Side side) {
      py::object strict_flag = field(rec, excl);
      const bool strict = strict_flag && truthy(strict_flag);
      return integer ? integer_column_bound(literal_text(lit), strict, side)
                     : text_column_bound(literal_text(lit), strict, side);
    };
    if (lo) low = bound(lo, "lo_excl", Side::lower);
    if (hi) high = bound(hi, "hi_excl", Side::upper);
  }
  return py::make_tuple(low, high);
}

py::dict where_of(const std::vector<Target>& targets) {
  py::module_ self = py::module_::import("qz7_sql");
  py::object t_dec = self.attr("T_DEC"), t_int = self.attr("T_INT");
  py::dict where;
  for (const Target& t : targets) where[t.key] = predicate_of(t, t_dec, t_int);
  return where;
}

// A condition's record on a column the sidecar types as a timestamp: its literal read
// as a timestamp and written as the column's cells write that instant. Ranges, and
// columns with a time zone, are refused.
py::object timestamp_record(py::handle written, const qz7::sql::TimestampColumn& column, py::handle rec) {
  if (column.zoned)
    refuse(py::str("comparisons with the time-zone timestamp column ") + py::repr(written) +
           py::str(" are not supported"));
  py::object eq = field(rec, "eq");
  if (!eq)
    refuse(py::str("ranges on the timestamp column ") + py::repr(written) + py::str(" are not supported; compare it with ="));
  py::object kind = steal(PySequence_GetItem(eq.ptr(), 0));
  py::object text = literal_text(eq);
  std::optional<qz7::sql::Timestamp> t;
  if (equals(kind, py::str("str"))) t = qz7::sql::parse_timestamp(text_of(text));
  if (!t) refuse(py::repr(text) + py::str(" is not a timestamp (column ") + py::repr(written) + py::str(")"));
  py::dict out;
  if (const auto cell = qz7::sql::timestamp_cell(*t, column.fraction_digits)) {
    out["eq"] = py::make_tuple("str", py::str(*cell));
  } else {
    // Finer than the column keeps: no cell holds that instant.
    out["lo"] = py::make_tuple("num", "1");
    out["hi"] = py::make_tuple("num", "0");
  }
  return out;
}

// An equality on a text column (of a table, or of NDJSON records) that the engine types
// as BOOLEAN, DATE or TIMESTAMP, when its literal reads as such a value (only then is the column read to
// learn its type): it finds the cells of the literal's value, as the cell text that
// writes it (no row when none does); a literal that is no value of the column's type
// and a value that the column writes in several ways are refused. A null object for
// any other condition (ranges compare numbers: check_range_numbers refuses a date).
py::object engine_typed_record(py::handle reader, py::handle written, py::handle index, py::handle rec) {
  py::object eq = field(rec, "eq");
  if (!eq || field(rec, "lo") || field(rec, "hi")) return py::object();
  py::object text = literal_text(eq);
  if (!PyUnicode_Check(text.ptr()) || !qz7::sql::reads_as_engine_value(text_of(text))) return py::object();
  if (!py::hasattr(reader, "kind")) return py::object();
  const std::string kind = text_of(py::str(reader.attr("kind")));
  // NDJSON records: a string's value is its text without the quotes, null no value.
  const bool json = kind == "qjson";
  if (kind != "qcolumnar" && !json) return py::object();
  // The seek reader tells a column's type; the memory reader's meta lists them.
  py::object code = py::hasattr(reader, "coltype") ? py::object(reader.attr("coltype")(index))
                                                   : py::object(reader.attr("_meta")["coltypes"][index]);
  if (!equals(code, py::int_(0))) return py::object();

  // The column's cells, as the exports type them.
  py::object rows = py::tuple(reader.attr("scan")("where"_a = py::dict(), "select"_a = py::make_tuple(index)))[0];
  std::vector<std::string> cells;
  for (py::handle row : rows) {
    py::object cell = steal(PySequence_GetItem(row.ptr(), 0));
    std::string bytes;
    if (!cell.is_none()) latin1_bytes(cell, bytes);
    if (json && json::json_kind(bytes) == json::JsonKind::null) bytes.clear();
    cells.push_back(std::move(bytes));
  }
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  arrow_export::CellColumn column;
  column.cells = views.data();
  column.rows = views.size();
  const arrow_export::ValueType type = arrow_export::engine_type(column, false);
  const char* type_name = qz7::sql::engine_type_name(type);
  if (!type_name) return py::object();
  const py::str what = py::str(std::string("the ") + type_name + " column ") + py::repr(written);
  const auto values = qz7::sql::equal_cell_values(column, type, text_of(text));
  if (!values) refuse(py::repr(text) + py::str(" is not a value of ") + what);
  py::dict out;
  if (values->empty()) {
    out["lo"] = py::make_tuple("num", "1");
    out["hi"] = py::make_tuple("num", "0");
  } else if (values->size() == 1) {
    out["eq"] = py::make_tuple("str", latin1_str(values->front()));
  } else {
    py::str spellings("");
    for (const std::string& v : *values)
      spellings = spellings + py::str(spellings.equal(py::str("")) ? "" : ", ") + py::repr(latin1_str(v));
    refuse(what + py::str(" writes ") + py::repr(text) + py::str(" in " + std::to_string(values->size()) + " ways (") +
           spellings +
           py::str("), which one comparison of its text cannot find; an export (qz7 arrow, qz7_duckdb) compares "
                   "its values"));
  }
  return out;
}

std::vector<std::pair<py::object, py::object>> condition_list(py::handle conds) {
  std::vector<std::pair<py::object, py::object>> out;
  for (py::handle kv : py::reinterpret_borrow<py::object>(conds).attr("items")())
    out.emplace_back(kv[py::int_(0)], kv[py::int_(1)]);
  return out;
}

}  // namespace

py::object reader_text(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  if (PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  return latin1_str(text_of(text));
}

py::object typed_equality(py::handle reader, py::handle written, py::handle index, py::handle literal) {
  py::dict rec;
  rec["eq"] = py::make_tuple("str", literal);
  py::object out = engine_typed_record(reader, written, index, rec);
  return out ? out : py::object(py::none());
}

py::dict build_where(py::handle reader, py::handle conds) {
  References refs;
  const auto untyped = [](py::handle written, py::handle, py::handle rec) {
    check_range_numbers(written, rec);
    return py::reinterpret_borrow<py::object>(rec);
  };
  return where_of(targets_of(reader, condition_list(conds), refs, Columns(py::list()), untyped));
}

py::object column_names(py::handle qz7_path, py::handle reader) {
  py::list names;
  for (py::handle name : sidecar_of(qz7_path).names) names.append(reader_text(name));
  if (py::len(names) > 0) return names;
  return reader.attr("column_names")();
}

py::tuple run_sql(py::handle qz7_path, py::handle query, bool records) {
  py::object reader = py::module_::import("qz7_sql").attr("RangeReader")(qz7_path);
  try {
    Statement st = parse_statement(query);
    References refs;
    const Sidecar sidecar = sidecar_of(qz7_path);
    const Columns columns(sidecar.names);
    std::vector<std::pair<py::object, py::object>> conds;
    for (const Condition& c : st.conditions) conds.emplace_back(c.column, record_of(c));
    // Literals compared with a column the sidecar types as a timestamp are timestamps.
    const auto typed = [&](py::handle written, py::handle index, py::handle rec) -> py::object {
      if (PyLong_Check(index.ptr())) {
        const int64_t i = clamp_int(index);
        if (i >= 0 && static_cast<uint64_t>(i) < sidecar.types.size())
          if (const auto ts = qz7::sql::timestamp_column(sidecar.types[static_cast<size_t>(i)]))
            return timestamp_record(written, *ts, rec);
      }
      if (py::object typed_rec = engine_typed_record(reader, written, index, rec)) return typed_rec;
      check_range_numbers(written, rec);
      return py::reinterpret_borrow<py::object>(rec);
    };
    py::dict where = where_of(targets_of(reader, conds, refs, columns, typed));
    py::object select = py::none();
    if (!st.select.is_none()) {
      py::list picked;
      for (py::handle c : st.select) picked.append(columns.key(c, refs));
      select = picked;
    }
    const bool whole = records && select.is_none() && py::str(reader.attr("kind")).equal(py::str("qjson"));
    py::object result = refs.translate([&] {
      return whole ? reader.attr("_scan_records")("where"_a = where)
                   : reader.attr("scan")("where"_a = where, "select"_a = select);
    });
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

py::tuple run_sql_naming_columns(py::handle qz7_path, py::handle query, bool records) {
  try {
    return run_sql(qz7_path, query, records);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object args = e.value().attr("args");
    if (py::len(args) != 1 || !PyUnicode_Check(args[py::int_(0)].ptr())) throw;
    const std::string message = text_of(args[py::int_(0)]);
    if (message.rfind("unknown column/field ", 0) != 0 || message.find("; available: ") != std::string::npos) throw;
    std::string available;
    try {
      py::object reader = py::module_::import("qz7_sql").attr("RangeReader")(qz7_path);
      py::object names = column_names(qz7_path, reader);
      reader.attr("close")();
      available = available_names(names);
    } catch (py::error_already_set&) {
      throw e;  // the archive cannot tell its names: the error as it was
    }
    PyErr_SetObject(PyExc_KeyError, py::str(message + "; available: " + available).ptr());
    throw py::error_already_set();
  }
}

}  // namespace qz7::py::sql
