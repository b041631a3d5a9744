// Conditions on one column as a reader's predicates, as qz7 sql compares them: a
// literal compares as a value of the column's type, the type a SQL engine reading the
// file gives the column (pushdown/literal_values.h): numbers exactly on integer columns
// and as doubles on DOUBLE ones, a quoted literal cast to the type first ('05' is 5 on
// an integer column), text on VARCHAR columns; and an equality on a BOOLEAN, DATE or
// TIMESTAMP column as a value of that type. What qz7 sql, qz7 query, the desktop's
// query box and the cloud service's select share.
//
// Records are compile_sql's (py_sql.h record_of): "lo", "hi", "eq" literals (kind,
// text) and the "lo_excl", "hi_excl" flags. A column's engine type is read from the
// reader (reader._sql_type, one read of the column) only when a literal needs it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/pushdown/literal_values.h"
#include "readers/common/learned_columns.h"

namespace qz7::py::sql {

namespace py = pybind11;

// The types of one reader's columns, each learnt at most once: the storage type code
// (reader.coltype) and the engine's type (BIGINT for an integer column, else the type
// sql::sql_type_name gives the column's cells, read a window of row groups at a time
// through reader._column_windows).
class ColumnTypes {
 public:
  explicit ColumnTypes(py::handle reader) : reader_(reader) {}
  uint8_t storage(py::handle index);
  const pushdown::SqlType& engine(py::handle index);
  // Of a column of NDJSON values: what stops a comparison of its values with a number
  // (sql::json_number_obstacle), read a window at a time until one tells.
  const std::optional<std::string>& json_number_obstacle(py::handle index);

 private:
  struct Known {
    py::object index;
    uint8_t storage = 0;
    std::optional<pushdown::SqlType> engine;
    std::optional<std::optional<std::string>> json_obstacle;
  };
  Known& known(py::handle index);
  // The type of the column: learnt once per archive (read_column_type), a window at a time.
  std::string read_type(py::handle index);
  std::string read_column_type(py::handle index);

  py::handle reader_;
  std::vector<Known> known_;
  // The archive reader_ reads (reader_identity), once asked for.
  std::optional<std::optional<readers::ArchiveIdentity>> identity_;
};

// A condition record as its column's type makes it.
struct TypedRecord {
  py::object rec;
  // The number domain whose rules the predicate follows when the column's type decided
  // (the record's literals are then numbers of that domain); none where the storage
  // type's rules stand.
  std::optional<pushdown::Domain> domain;
  // Whether the column's type decided anything (the record as typed is then the one to
  // compare by, also where it is unchanged).
  bool typed = false;
};

// The record of one condition (or of several on one column) on column index of reader
// (written as the statement writes it): on a column of NDJSON dates or timestamps,
// temporal_record's (py_temporal.h); where a literal needs the column's type
// (pushdown::compares_by_sql_type), its literals become the numbers the type makes of
// them (number_bound: a record admitting nothing when an equality admits no value), a
// quoted bound of a range on a VARCHAR column is refused, and an equality with a text
// literal on a DATE or TIMESTAMP column finds the cell text of its value; on a column
// of truth values (reader._boolean_column, which DuckDB types BOOLEAN) every literal
// is cast as the engine casts it (pushdown::boolean_truths: 'y' and 1 are true, 'on'
// is refused), the record then the truth values it admits, 0 and 1, of the domain
// Domain::boolean;
// otherwise a range bound must read as a number (check_range_numbers). On a column of
// NDJSON values that mix kinds (reader._json_column), which DuckDB types JSON: an
// equality with a quoted literal compares the values' JSON texts with it (a "json"
// literal), one that is no JSON text is refused, and so are a quoted range bound and a
// number compared with a value that casts to none (json_number_obstacle); a column of
// a key holding objects and other values (reader._json_columns) is left to the reader,
// which refuses every condition on it. ValueError with the refusal, naming the column
// as written.
TypedRecord typed_record(ColumnTypes& types, py::handle reader, py::handle written, py::handle index, py::handle rec);

// The reader's predicate of one column's record: temporal_predicate_of's for a record
// of dates or timestamps; an equality ("=", value), or
// ("eq_text", text) for a text literal on a number column whose type did not decide, or
// ("eq_json", text) for a "json" literal (a column of JSON texts);
// a range (low, high) with None for an open side: integers for the integer domain (and
// an integer column), a strict bound moved by one; doubles for the real domain (and a
// decimal column), a strict bound the next double inward; on a text column the number
// each bound spells, a strict one the nearest value inward (text_column_bound); a
// bound that nothing passes (x < -inf) makes the range (1, 0). The boolean domain gives
// ("truth", low, high), the truth values 0 and 1 its record admits.
py::object record_predicate(py::handle rec, uint8_t storage, std::optional<pushdown::Domain> domain);

// _typed_predicate(reader, written, index, rec) -> the reader's predicate of rec on
// column index as qz7 sql compares it, where the column's type decides (typed_record);
// None where it does not, so the caller's own predicate stands.
py::object typed_predicate(py::handle reader, py::handle written, py::handle index, py::handle rec);

// The record of a predicate a client sent as JSON: ["=", value, ...] is the equality
// with value, [low, high] the inclusive range (null an open side); a JSON string is a
// quoted literal, a number a number literal, true and false the numbers 1 and 0 (as
// the engine compares a truth value with a number, and a BOOLEAN column takes them as
// its truths). A null object for any other list or value (the caller's own reading of
// it stands).
py::object json_record(py::handle items);

}  // namespace qz7::py::sql
