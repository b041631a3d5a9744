// Equalities on the columns that a SQL engine reading the CSV types as BOOLEAN, DATE
// or TIMESTAMP (arrow_export::engine_type): the literal and the cells compare as
// values of that type, so "2024-01-05 07:37:00" finds a cell "2024-01-05T07:37:00".
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "interop/arrow/arrow_export.h"
#include "interop/arrow/json_columns.h"

namespace qz7::sql {

// Whether text reads as a boolean, a date or a timestamp (csv_values.h): only such a
// literal can name a value of those columns.
bool reads_as_engine_value(std::string_view text);

// Whether text may be meant as a value of a BOOLEAN, DATE, TIMESTAMP or TIME column:
// reads_as_engine_value, or a text that starts with a digit (which such a column
// refuses when it is none of its values, as '2024-02-30' on a DATE column).
bool may_name_engine_value(std::string_view text);

// The engine's name of a boolean, date32, timestamp, timestamp_tz or time64 column type
// ("BOOLEAN", "DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIME"); nullptr for any
// other type.
const char* engine_type_name(arrow_export::ValueType type);

// The name of the type a SQL engine (DuckDB) gives a column of these cells, as the
// exports type them, which a literal compared with the column is cast to:
//  - a table's cells (arrow_export::engine_type, values as there): "BIGINT",
//    "HUGEINT", "DOUBLE", "BOOLEAN", "DATE", "TIMESTAMP", "VARCHAR", and "BIGNUM" for
//    integers past 38 digits (which the exports keep as their text);
//  - NDJSON values (json, arrow_export::json_column_type): "BOOLEAN", "BIGINT",
//    "HUGEINT" (integers between the signed and the unsigned 64-bit limits), "DOUBLE",
//    "VARCHAR", "JSON", "DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE".
std::string_view sql_type_name(const arrow_export::CellColumn& cells, bool values, bool json);

// sql_type_name of a column whose cells come in parts (a column read a few row groups
// at a time): add() each part in turn; name() is sql_type_name of all of them at once.
class SqlTyping {
 public:
  SqlTyping(bool values, bool json) : json_(json), engine_(values) {}
  void add(const arrow_export::CellColumn& cells);
  std::string_view name() const;

 private:
  bool json_;
  arrow_export::EngineTyping engine_;
  arrow_export::JsonTyping json_typing_;
};

// The name sql_type_name gives a table's column of engine type type
// (arrow_export::EngineTyping::type) whose values are bare integers or not
// (EngineTyping::bare_integers).
std::string_view engine_sql_name(arrow_export::ValueType type, bool bare_integers);

// The value text reads as in a column of type, as one integer that orders as the
// engine orders the type's values (false before true; days; microseconds): a
// timestamp column takes a date as its midnight; a column of moments in a form
// (type.moments) reads text as pushdown::temporal_value. nullopt when text is no value
// of type (or type is none of these).
std::optional<int64_t> engine_value(arrow_export::ValueType type, std::string_view text);

// A literal cast to a value of a column of type, as the engine casts text to the type
// (pushdown::temporal_literal for a column of dates, timestamps or times read in their
// form; engine_value otherwise).
std::optional<int64_t> engine_literal(arrow_export::ValueType type, std::string_view text);

// One bound of a range (>, >=, <, <=, a side of BETWEEN) on a column of type, or the
// value of any comparison on a column of dates, timestamps or times, which the engine
// casts a quoted literal to: the literal's engine_literal, or the refusal said instead
// of an answer (naming the column as column_name) when the literal is a number
// (number: its text as the statement wrote it) or a text that is no value of the type;
// on a column of dates, timestamps or times, temporal_literal_value's value and
// refusal (temporal_bounds.h), as qz7 sql casts and refuses it. REQUIRES:
// engine_type_name(type).
std::variant<int64_t, std::string> range_bound(arrow_export::ValueType type, std::string_view literal, bool number,
                                               std::string_view column_name);

// The distinct cell values (one layer of double quotes removed; in order of first
// appearance) that equal literal as values of type, which the engine casts the
// literal to: a timestamp column takes a date literal as its midnight. nullopt when
// the literal does not read as that type. REQUIRES: engine_type_name(type).
std::optional<std::vector<std::string>> equal_cell_values(const arrow_export::CellColumn& cells,
                                                          arrow_export::ValueType type, std::string_view literal);

// equal_cell_values of a column whose cells come in parts: add() each part in turn;
// values() is equal_cell_values of all of them at once. REQUIRES: engine_type_name(type).
class EqualCellValues {
 public:
  EqualCellValues(arrow_export::ValueType type, std::string_view literal);
  // Whether the literal reads as a value of the type (else values() is nullopt).
  bool reads() const { return want_.has_value(); }
  arrow_export::ValueType type() const { return type_; }
  void add(const arrow_export::CellColumn& cells);
  std::optional<std::vector<std::string>> values() const;

 private:
  arrow_export::ValueType type_;
  std::optional<int64_t> want_;
  std::vector<std::string> found_;
};

// A column of JSON texts (NDJSON values of several kinds, which a SQL engine types
// JSON) compared with a number: the engine casts each value to a number and fails on
// one that is none. The first value (its JSON text as the engine writes it) that stops
// the comparison: a string that spells no number (the engine's cast of text, white
// space around allowed), an array, an object, or a boolean (which the engine casts to
// 1 or 0 and the readers' number tests do not); nullopt when every value other than
// null is a number or a string that spells one. REQUIRES: cells are NDJSON value texts.
std::optional<std::string> json_number_obstacle(const arrow_export::CellColumn& cells);

// An equality of a text column with literal, as a SQL engine reading the CSV compares
// it: the column typed by all its cells (arrow_export::engine_type, CSV values).
struct EngineEquality {
  // as_text: the column is no BOOLEAN, DATE or TIMESTAMP column, or the literal reads
  // as no such value: it compares as text. cells: the cell values of the literal's
  // value (none: no row matches). refused: what is said instead of an answer (the
  // literal is no value of the column's type, or the column writes the value in
  // several ways, which one text comparison cannot find).
  enum class Outcome { as_text, cells, refused };
  Outcome outcome = Outcome::as_text;
  std::vector<std::string> cells;
  std::string refusal;  // names the column as column_name
};

// REQUIRES: column holds every cell of the column (its values), in any order.
EngineEquality engine_equality(const arrow_export::CellColumn& column, std::string_view literal,
                               std::string_view column_name);

}  // namespace qz7::sql
