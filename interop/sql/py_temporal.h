// Conditions on a column of NDJSON dates or timestamps, as qz7 sql and the front ends
// that share its typing (qz7 query, the desktop, the cloud service's select) compare
// them: as DuckDB's read_json types the field (the reader's _temporal_column) and
// casts a literal to that type (temporal_bounds.h).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "interop/sql/py_typed.h"

namespace qz7::py::sql {

namespace py = pybind11;

// The record of a condition (or of several on one column) on column index of reader
// (written as the statement writes it) when the column is one of NDJSON dates or
// timestamps: the values it admits, {"lo": ("num", low), "hi": ("num", high),
// "temporal": (type name, format)}, integers inclusive (temporal_values.h values);
// ValueError with the refusal of a literal that is no value of the column's type.
// nullopt for any other column (of a reader without _temporal_column, a stored number
// column, or values that are not all dates or timestamps).
std::optional<TypedRecord> temporal_record(ColumnTypes& types, py::handle reader, py::handle written,
                                           py::handle index, py::handle rec);

// The reader's predicate of such a record: ("temporal", type name, format, low,
// high); a null object for any other record.
py::object temporal_predicate_of(py::handle rec);

// _temporal_predicate(reader, written, index, rec) -> the predicate of rec on column
// index when it is one of dates or timestamps (temporal_record), else None.
py::object temporal_predicate(py::handle reader, py::handle written, py::handle index, py::handle rec);

}  // namespace qz7::py::sql
