// Condition records on columns of NDJSON dates and timestamps.
#include "interop/sql/py_temporal.h"

#include <string>

#include "framework/pushdown/predicates.h"
#include "framework/pushdown/temporal_values.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "interop/sql/temporal_bounds.h"

namespace qz7::py::sql {

namespace {

// The record's entry under key, or a null object.
py::object entry(py::handle rec, const char* key) {
  py::object v = steal(PyObject_CallMethod(rec.ptr(), "get", "s", key));
  // A missing key and a stored None look the same to callers: both give a null object, which tests
  // false.
  return v.is_none() ? py::object() : v;
}

}  // namespace

std::optional<TypedRecord> temporal_record(ColumnTypes& types, py::handle reader, py::handle written,
                                           py::handle index, py::handle rec) {
  // The order matters: the column's storage is looked up only for an integer index on a reader
  // that has the method called below.
  if (!PyLong_Check(index.ptr()) || !py::hasattr(reader, "_temporal_column") ||
      types.storage(index) != pushdown::T_TEXT)
    return std::nullopt;
  py::object found = reader.attr("_temporal_column")(index);
  if (found.is_none()) return std::nullopt;
  // A type name and format that are not recognised give nullopt, so typed_record goes on to its
  // other typings.
  const auto type = pushdown::temporal_type_named(text_of(found[py::int_(0)]), text_of(found[py::int_(1)]));
  if (!type) return std::nullopt;
  qz7::sql::TemporalRange range = qz7::sql::TemporalRange::of(type->kind);
  const std::string column = text_of(py::str(written));
  // Narrows range by the literal under key, compared by op.
  auto narrow = [&](const char* key, pushdown::Comparison op) {
    py::object lit = entry(rec, key);
    if (!lit) return;
    const pushdown::Literal literal{text_of(lit[py::int_(0)]) == "str", text_of(lit[py::int_(1)])};
    // The range is narrowed in place, so the literals of one record combine and a value must meet
    // them all.
    if (const auto refusal = qz7::sql::narrow_temporal_range(range, type->kind, literal, op, column)) {
      PyErr_SetObject(PyExc_ValueError, utf8_str(*refusal).ptr());
      throw py::error_already_set();
    }
  };
  auto strict = [&](const char* flag) {
    py::object f = entry(rec, flag);
    return f && truthy(f);
  };
  // Strictness goes into the comparison here, so the record made below carries no lo_excl or
  // hi_excl flag. An absent key leaves the range as it was.
  narrow("lo", strict("lo_excl") ? pushdown::Comparison::gt : pushdown::Comparison::ge);
  narrow("hi", strict("hi_excl") ? pushdown::Comparison::lt : pushdown::Comparison::le);
  narrow("eq", pushdown::Comparison::eq);
  py::dict out;
  // Bounds travel as decimal text, as other number literals do: a low of 5 becomes ("num", "5"),
  // which temporal_predicate_of parses back to the integer 5.
  out["lo"] = py::make_tuple("num", py::str(int_from_i128(range.lo)));
  out["hi"] = py::make_tuple("num", py::str(int_from_i128(range.hi)));
  out["temporal"] = py::make_tuple(found[py::int_(0)], found[py::int_(1)]);
  // No domain is needed, because record_predicate looks for the "temporal" entry before it
  // considers one.
  return TypedRecord{out, std::nullopt, true};
}

py::object temporal_predicate_of(py::handle rec) {
  py::object type = entry(rec, "temporal");
  if (!type) return py::object();
  // Both bounds must be present, since neither lookup is checked; temporal_record sets the two
  // together with "temporal".
  auto bound = [&](const char* key) { return steal(PyLong_FromUnicodeObject(entry(rec, key)[py::int_(1)].ptr(), 10)); };
  return py::make_tuple("temporal", type[py::int_(0)], type[py::int_(1)], bound("lo"), bound("hi"));
}

py::object temporal_predicate(py::handle reader, py::handle written, py::handle index, py::handle rec) {
  ColumnTypes types(reader);
  const std::optional<TypedRecord> t = temporal_record(types, reader, written, index, rec);
  if (!t) return py::none();
  return temporal_predicate_of(t->rec);
}

}  // namespace qz7::py::sql
