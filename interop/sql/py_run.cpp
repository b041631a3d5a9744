// Running a compiled statement: its conditions as reader predicates, and the scan.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/py_typed.h"
#include "interop/sql/timestamp_text.h"

namespace qz7::py::sql {

namespace {

using namespace pybind11::literals;

// The record's value under key, or a null object.
py::object field(py::handle rec, const char* key) {
  py::object v = steal(PyObject_CallMethod(rec.ptr(), "get", "s", key));
  return v.is_none() ? py::object() : v;
}

// The text of a literal (kind, text).
py::object literal_text(py::handle lit) { return steal(PySequence_GetItem(lit.ptr(), 1)); }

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
// its index, the record of every condition on it, and the number domain whose rules
// its predicate follows when its type decided (py_typed.h).
struct Target {
  py::object key, index, rec;
  std::optional<pushdown::Domain> domain;
};

[[noreturn]] void refuse(const py::str& message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// The targets of the conditions (column reference as written, record), in order of
// first appearance: every reference is typed through the reader (one it cannot
// resolve fails here), and references to one column share one target, whose record
// admits only the rows every condition admits. typed(written, index, rec) gives the
// record as the column's type makes it (TypedRecord).
template <class Typed>
std::vector<Target> targets_of(py::handle reader, const std::vector<std::pair<py::object, py::object>>& conds,
                               References& refs, const Columns& columns, ColumnTypes& types, Typed&& typed) {
  py::object resolve = py::hasattr(reader, "resolve") ? py::object(reader.attr("resolve")) : py::object();
  std::vector<Target> targets;
  for (const auto& [col, rec_in] : conds) {
    py::object key = columns.key(col, refs);
    // Resolved once: a name costs the reader a read of the first row.
    py::object index = resolve ? refs.translate([&] { return resolve(key); }) : key;
    // Typed before anything else: a column the reader cannot resolve fails here.
    refs.translate([&] { return py::int_(types.storage(index)); });
    const TypedRecord t = typed(col, index, rec_in);
    auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& x) { return equals(x.index, index); });
    if (same == targets.end()) {
      targets.push_back(Target{key, index, t.rec, t.domain});
    } else {
      // The type of a column of dates or timestamps stays with its merged bounds.
      py::object moments = py::dict(same->rec).contains("temporal") ? py::dict(same->rec)["temporal"] : py::object();
      same->rec = merged_records(col, same->rec, t.rec);
      if (moments && py::dict(same->rec).contains("lo")) py::dict(same->rec)["temporal"] = moments;
      if (t.domain) same->domain = t.domain;
    }
  }
  return targets;
}

py::dict where_of(const std::vector<Target>& targets, ColumnTypes& types) {
  py::dict where;
  for (const Target& t : targets) where[t.key] = record_predicate(t.rec, types.storage(t.index), t.domain);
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

std::vector<std::pair<py::object, py::object>> condition_list(py::handle conds) {
  std::vector<std::pair<py::object, py::object>> out;
  for (py::handle kv : py::reinterpret_borrow<py::object>(conds).attr("items")())
    out.emplace_back(kv[py::int_(0)], kv[py::int_(1)]);
  return out;
}

}  // namespace

py::dict build_where(py::handle reader, py::handle conds) {
  References refs;
  ColumnTypes types(reader);
  const auto typed = [&](py::handle written, py::handle index, py::handle rec) {
    return typed_record(types, reader, written, index, rec);
  };
  return where_of(targets_of(reader, condition_list(conds), refs, Columns(py::list()), types, typed), types);
}

py::object column_names(py::handle qz7_path, py::handle reader) {
  py::list names;
  for (py::handle name : sidecar_of(qz7_path).names) names.append(reader_text(name));
  if (py::len(names) > 0) return names;
  return reader.attr("column_names")();
}

bool whole_records(py::handle qz7_path, py::handle reader) {
  if (py::str(reader.attr("kind")).equal(py::str("qjson"))) return true;
  py::object meta = reader.attr("_meta");
  if (!PyDict_Check(meta.ptr()) || PyDict_GetItemString(meta.ptr(), "cells") == nullptr) return false;
  return py::len(sidecar_of(qz7_path).names) == 0;
}

py::tuple run_sql(py::handle qz7_path, py::handle query, bool records, bool batches) {
  py::object reader = py::module_::import("qz7_sql").attr("RangeReader")(qz7_path);
  try {
    Statement st = parse_statement(query);
    References refs;
    const Sidecar sidecar = sidecar_of(qz7_path);
    const Columns columns(sidecar.names);
    std::vector<std::pair<py::object, py::object>> conds;
    for (const Condition& c : st.conditions) conds.emplace_back(c.column, record_of(c));
    // Literals compared with a column the sidecar types as a timestamp are timestamps;
    // any other column's type decides as typed_record says.
    ColumnTypes types(reader);
    const auto typed = [&](py::handle written, py::handle index, py::handle rec) -> TypedRecord {
      if (PyLong_Check(index.ptr())) {
        const int64_t i = clamp_int(index);
        if (i >= 0 && static_cast<uint64_t>(i) < sidecar.types.size())
          if (const auto ts = qz7::sql::timestamp_column(sidecar.types[static_cast<size_t>(i)]))
            return TypedRecord{timestamp_record(written, *ts, rec), std::nullopt, true};
      }
      return typed_record(types, reader, written, index, rec);
    };
    py::dict where = where_of(targets_of(reader, conds, refs, columns, types, typed), types);
    py::object select = py::none();
    if (!st.select.is_none()) {
      py::list picked;
      for (py::handle c : st.select) picked.append(columns.key(c, refs));
      select = picked;
    }
    const bool whole = records && select.is_none() && whole_records(qz7_path, reader);
    py::object result = refs.translate([&] {
      if (batches) return reader.attr("_scan_batches")("where"_a = where, "select"_a = select, "records"_a = whole);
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

py::tuple run_sql_naming_columns(py::handle qz7_path, py::handle query, bool records, bool batches) {
  try {
    return run_sql(qz7_path, query, records, batches);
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
